// The lock under which runs set up a new cache.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// Runs that open one cache at once set it up one at a time: one could take
// it half set up by another for a foreign database, or set it aside. The lock
// is on its folder (closing a descriptor of the file would drop SQLite's locks
// on it), waited for a second at most, setting up taking milliseconds: a
// folder held longer (flock(1) on it) or without locks leaves the run unlocked.
class SetupLock {
 public:
  explicit SetupLock(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int tries = 0; fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0; ++tries) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || tries == kTries) {
        close(fd_);
        fd_ = -1;
        break;
      }
      usleep(kTryMicroseconds);
    }
  }
  ~SetupLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

 private:
  static constexpr int kTries = 100;
  static constexpr useconds_t kTryMicroseconds = 10'000;
  int fd_ = -1;
};
