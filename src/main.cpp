// Entry of model-inspect: arguments, one run, the exit status.
#include <assimp/version.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "inspect.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = "usage: model-inspect MODEL-FILE\n";

void PrintHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Imports MODEL-FILE with the Open Asset Import Library and prints its\n"
      "materials, embedded textures, nodes and meshes. Every referenced mesh's\n"
      "vertices and faces are written to assimp_log.txt in the current directory.\n"
      "\n"
      "  -h, --help     print this help and exit\n"
      "      --version  print the version and exit\n"
      "\n"
      "Exit status: 0 success, 1 import or output failure, 2 usage error.\n",
      stdout);
}

void PrintVersion() {
  std::printf("model-inspect %s\n", MODEL_INSPECT_VERSION);
  std::printf("Open Asset Import Library %u.%u.%u\n", aiGetVersionMajor(),
              aiGetVersionMinor(), aiGetVersionPatch());
}

// Standard output is buffered: a failure may only show at the final flush.
bool FinishStandardOutput() {
  errno = 0;
  const bool flushFailed = std::fflush(stdout) != 0;
  if (!flushFailed && std::ferror(stdout) == 0) return true;
  std::fprintf(stderr, "model-inspect: error writing standard output: %s\n",
               std::strerror(errno != 0 ? errno : EIO));
  return false;
}

// A closed standard descriptor would be given to the next file the tool
// opens, the log, and the report or an error line would land in it. Each
// closed one is opened on /dev/null the wrong way round (read-only for
// output), so that writing to a closed standard output still fails.
bool OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open, so this one is the lowest free.
    if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenClosedStandardDescriptors()) return kExitFailure;
  // A closed pipe or a file size limit is a write error like any other:
  // reported in one line, and the log is still completed.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char* argument = argv[1];
  bool ok = true;
  if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
    PrintHelp();
  } else if (std::strcmp(argument, "--version") == 0) {
    PrintVersion();
  } else {
    ok = InspectModel(argument);
  }
  if (!FinishStandardOutput()) return kExitFailure;
  return ok ? 0 : kExitFailure;
}
