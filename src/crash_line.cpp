// The single-file run's last words on a crash: written with write(2) alone
// from the signal handler, which may run with the heap or stdio broken.
#include "crash_line.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

// What the handler reads; a handler has nowhere else to find it.
const char* gModel = "";
volatile sig_atomic_t gLogFd = -1;
// The handler's own stack: the overflowed one has no room left.
alignas(16) char gAlternateStack[1 << 16];

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

const char* Name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    default: return "SIGILL";
  }
}

void Say(const char* text) {
  for (size_t left = std::strlen(text); left > 0;) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

void OnCrash(int signal) {
  if (gLogFd >= 0 && ftruncate(gLogFd, 0) != 0) {
    // The listing stays as far as it got; the line below still says why.
  }
  Say("model-inspect: killed by ");
  Say(Name(signal));
  Say(" while inspecting '");
  Say(gModel);
  Say("'\n");
  // SA_RESETHAND has restored the default action: the signal, raised again
  // once this handler returns, ends the process as it would have.
  raise(signal);
}

}  // namespace

void SayCrashes(const char* model) {
  gModel = model;
  stack_t stack{};
  stack.ss_sp = gAlternateStack;
  stack.ss_size = sizeof gAlternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = OnCrash;
  action.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaction(signal, &action, nullptr);
}

void SetCrashLog(int fd) { gLogFd = fd; }
