#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

uint64_t PathHash(std::string_view path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CanonicalPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool InsideFolder(const std::string& path, const std::string& folder) {
  const std::string real = CanonicalPath(path);
  return !real.empty() && !folder.empty() && real.size() > folder.size() &&
         real.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || real[folder.size()] == '/');
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return a == b;
}

bool MayReplace(const std::string& path, const std::string& signature) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string start(signature.size(), '\0');
  const ssize_t got = fd >= 0 ? read(fd, start.data(), start.size()) : -1;
  if (fd >= 0) close(fd);
  return got == static_cast<ssize_t>(signature.size()) && start == signature;
}

FILE* CreateTemporaryBeside(const std::string& path, std::string& temporary) {
  temporary = path + ".tmp-XXXXXX";
  // O_CREAT | O_EXCL: a planted file or link of that name fails the call.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  const mode_t mask = umask(0);
  umask(mask);
  FILE* file = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = error;
  }
  return file;
}

std::string PreviewFileName(uint64_t pathHash) {
  char name[24];
  std::snprintf(name, sizeof name, "%016llx.png", static_cast<unsigned long long>(pathHash));
  return name;
}

int PutInPlace(FILE* file, const std::string& temporary, const std::string& path, int error) {
  errno = 0;
  if ((std::fflush(file) != 0 || std::ferror(file) != 0) && error == 0) error = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) std::remove(temporary.c_str());
  return error;
}

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}
