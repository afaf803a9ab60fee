// Huge pages for the import library's memory: most of a large import's time
// goes to faulting in fresh memory 4 KiB at a time, and glibc's malloc on
// transparent huge pages faults 2 MiB at a time. Plain C library calls only:
// the launcher that uses this loads nothing else.
#include "launcher/huge_pages.h"
#include "sanitized.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb=";

// The tunable's value in GLIBC_TUNABLES, or null when it is not set there.
const char* TunableValue() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const char* found = tunables != nullptr ? std::strstr(tunables, kTunable) : nullptr;
  return found != nullptr ? found + std::strlen(kTunable) : nullptr;
}

bool KernelHasHugePages() {
  FILE* setting = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (setting == nullptr) return false;
  char modes[128] = "";
  const bool read = std::fgets(modes, sizeof modes, setting) != nullptr;
  std::fclose(setting);
  return read && std::strstr(modes, "[never]") == nullptr;
}

bool AddressSpaceLimited() {
  rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool TurnedOff(int argc, char** argv) {
  const char* setting = std::getenv(kHugePagesVariable);
  if (setting != nullptr) {
    for (const char* off : {"0", "no", "false", "off"})
      if (strcasecmp(setting, off) == 0) return true;
  }
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--no-huge-pages") == 0) return true;
  }
  return false;
}

}  // namespace

bool WantHugePages(int argc, char** argv) {
  return !TurnedOff(argc, argv) && !kSanitized && !RUNNING_ON_VALGRIND && TunableValue() == nullptr &&
         KernelHasHugePages() && !AddressSpaceLimited();
}

void AddHugePagesTunable() {
  const char* old = std::getenv("GLIBC_TUNABLES");
  const size_t oldLength = old != nullptr ? std::strlen(old) : 0;
  char* tunables = static_cast<char*>(std::malloc(oldLength + std::strlen(kTunable) + 3));
  if (tunables == nullptr) return;
  std::sprintf(tunables, "%s%s%s1", old != nullptr ? old : "", oldLength != 0 ? ":" : "", kTunable);
  setenv("GLIBC_TUNABLES", tunables, 1);
  std::free(tunables);
}

bool OnHugePages() {
  const char* value = TunableValue();
  return value != nullptr && *value != '0' && *value != '\0' && !kSanitized && !RUNNING_ON_VALGRIND &&
         KernelHasHugePages();
}
