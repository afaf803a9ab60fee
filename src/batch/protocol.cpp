// What the parent and a worker say to each other: a request is a path and a
// NUL; the worker answers with the record as one line, then, once it has
// freed the scene, a status line. Both ends read and write it here.
#include <unistd.h>

#include <cerrno>

#include "batch/batch.h"

std::string RequestOf(const std::string& path) { return path + '\0'; }

bool ReadRequest(int fd, std::string& buffer, std::string& path) {
  for (;;) {
    const size_t end = buffer.find('\0');
    if (end != std::string::npos) {
      path.assign(buffer, 0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

std::string StatusLine(const std::string& status, bool retire) { return status + (retire ? " retire\n" : "\n"); }

void ReadStatusLine(const std::string& line, std::string& status, bool& retire) {
  const size_t space = line.find(' ');
  status = line.substr(0, space);
  retire = space != std::string::npos;
}
