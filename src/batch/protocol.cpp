// What the parent and a worker say to each other: a request is a path and
// its key, each ended by a NUL; the worker answers with the record as one
// line, then, once it has freed the scene, a status line. Both ends read
// and write it here.
#include <unistd.h>

#include <cerrno>

#include "batch/batch.h"

std::string RequestOf(const std::string& path, const std::string& key) { return path + '\0' + key + '\0'; }

bool ReadRequest(int fd, std::string& buffer, std::string& path, std::string& key) {
  for (;;) {
    const size_t end = buffer.find('\0');
    const size_t keyEnd = end == std::string::npos ? end : buffer.find('\0', end + 1);
    if (keyEnd != std::string::npos) {
      path.assign(buffer, 0, end);
      key.assign(buffer, end + 1, keyEnd - end - 1);
      buffer.erase(0, keyEnd + 1);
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
