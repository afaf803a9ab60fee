// How wide a merge pass may be: the descriptors the process may still open.
#include "merge/runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Descriptors the merge opens beside the runs it reads: a record file or
// list read, the run being written, the run a pass writes, the output (or
// its spool) and one to spare.
constexpr unsigned kReserve = 5;
constexpr unsigned kFewestRuns = 2, kMostRuns = 512;

// The descriptors open now below `limit` (those above it, as a shell may
// hold, take no number a new one could have): those /proc lists, else
// those found.
unsigned OpenDescriptors(rlim_t limit) {
  unsigned open = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const long fd = std::strtol(entry->d_name, nullptr, 10);
      if (fd != own && static_cast<rlim_t>(fd) < limit) ++open;
    }
    closedir(dir);
    return open;
  }
  for (rlim_t fd = 0; fd < limit && fd < 65536; ++fd)
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  return open;
}

}  // namespace

unsigned RunFanIn() {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMostRuns;
  const rlim_t held = OpenDescriptors(files.rlim_cur) + kReserve;
  if (files.rlim_cur <= held + kFewestRuns) return kFewestRuns;
  return static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur - held, kMostRuns));
}
