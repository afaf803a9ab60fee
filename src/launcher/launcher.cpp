// Entry of model-inspect: starts the tool's program, model-inspect-run, with
// glibc's malloc on transparent huge pages. glibc reads its malloc tunables
// only when a process starts, so they are set here, in a small program that
// loads nothing but the C library: one exec of about a millisecond, where
// the tool starting itself again would load the import library twice.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "launcher/huge_pages.h"

namespace {

constexpr const char* kProgram = "model-inspect-run";
// The program's stack may grow this far, as far as the hard limit allows.
// The library's readers, the report's walk and the freeing of a scene
// recurse once per level of a scene's nesting: a default 8 MiB stack ends
// near 7,000 Collada levels, 1 GiB near 600,000, and a million levels need
// about 2 GiB. The kernel places a new program's mappings below the room
// its stack limit asks for, so it is set here, before the program starts:
// address space only, touched as deep as a scene goes, at no cost to a
// shallow one (a thread with a stack of its own cost a one-triangle run
// a tenth of its time). Not unlimited: that changes the program's memory
// layout, and glibc gives each thread a stack of the soft limit's size.
constexpr rlim_t kDeepStackBytes = rlim_t{4} << 30;

// The tool's program: beside this one (the build tree), or where it is
// installed, ../libexec/model-inspect/ from this one's folder.
bool FindProgram(char (&path)[PATH_MAX]) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return false;
  self[length] = '\0';
  char* slash = std::strrchr(self, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  for (const char* place : {"/", "/../libexec/model-inspect/"}) {
    if (std::snprintf(path, sizeof path, "%s%s%s", self, place, kProgram) < int{sizeof path} &&
        access(path, X_OK) == 0)
      return true;
  }
  return false;
}

// Raises the soft stack limit to kDeepStackBytes, or as far as the hard
// one allows; a larger or unlimited one stays.
void RaiseStackLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= kDeepStackBytes)
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kDeepStackBytes : std::min(kDeepStackBytes, limit.rlim_max);
  setrlimit(RLIMIT_STACK, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  char program[PATH_MAX];
  if (!FindProgram(program)) {
    std::fprintf(stderr, "model-inspect: cannot find %s beside this program or in ../libexec/model-inspect\n",
                 kProgram);
    return 1;
  }
  if (WantHugePages(argc, argv)) AddHugePagesTunable();
  RaiseStackLimit();
  execv(program, argv);
  std::fprintf(stderr, "model-inspect: cannot start '%s': %s\n", program, std::strerror(errno));
  return 1;
}
