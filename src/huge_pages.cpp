// Huge pages for the import library's memory: most of a large import's time
// goes to faulting in fresh memory 4 KiB at a time, and glibc's malloc on
// transparent huge pages faults 2 MiB at a time.
#include "huge_pages.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb=";
// Present in the second start only, so that there is never a third.
constexpr const char* kStartedVariable = "MODEL_INSPECT_HUGE_PAGES_STARTED";

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// The tunable's value in GLIBC_TUNABLES, or null when it is not set there.
const char* TunableValue() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const char* found = tunables != nullptr ? std::strstr(tunables, kTunable) : nullptr;
  return found != nullptr ? found + std::strlen(kTunable) : nullptr;
}

bool KernelHasHugePages() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(setting, modes) && modes.find("[never]") == std::string::npos;
}

bool AddressSpaceLimited() {
  rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool WantHugePages() {
  const char* setting = std::getenv(kHugePagesVariable);
  if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
  return !kSanitized && !RUNNING_ON_VALGRIND && TunableValue() == nullptr && KernelHasHugePages() &&
         !AddressSpaceLimited();
}

}  // namespace

void StartOnHugePages(char** argv) {
  if (std::getenv(kStartedVariable) != nullptr) {
    unsetenv(kStartedVariable);  // not for anything this run starts
    return;
  }
  if (!WantHugePages()) return;
  const char* old = std::getenv("GLIBC_TUNABLES");
  const std::string saved = old != nullptr ? old : "";
  const std::string tunables = (saved.empty() ? "" : saved + ":") + kTunable + "1";
  setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  setenv(kStartedVariable, "1", 1);
  execv("/proc/self/exe", argv);
  // No exec (no /proc, say): the run goes on as it is.
  unsetenv(kStartedVariable);
  if (old != nullptr) {
    setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

bool OnHugePages() {
  const char* value = TunableValue();
  return value != nullptr && *value != '0' && *value != '\0' && !kSanitized && !RUNNING_ON_VALGRIND &&
         KernelHasHugePages();
}
