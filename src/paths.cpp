/*
 * Answers questions about paths (what they resolve to, whether two are one file, whether one may
 * be overwritten) and makes output files that appear under their name only when complete.
 * CreateTemporaryBeside opens a file next to its target, the caller writes it, and PutInPlace
 * renames or removes it. Names not yet settled stand in one process-wide list, which the
 * destructor and PutInPlace shorten and UndoUnfinishedOutputs walks at an abnormal end. The rest
 * turns names into text: hashes, extensions and forms fit for a terminal.
 */
#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

uint64_t PathHash(std::string_view path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : path) {
    // Without the cast, a byte above 0x7f would be sign-extended where char is signed, and the
    // hash would differ between machines.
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
  // Given nullptr, realpath allocates the result itself, so it has to be freed here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool InsideFolder(const std::string& path, const std::string& folder) {
  const std::string real = CanonicalPath(path);
  // The folder itself is not inside: the path must be longer. The character after the prefix must
  // be a slash, or "/data/ab" would pass for "/data/a"; a folder that ends in a slash, as "/"
  // does, needs no such test.
  return !real.empty() && !folder.empty() && real.size() > folder.size() &&
         real.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || real[folder.size()] == '/');
}

namespace {

// Where `path` would be made: its folder's canonical form and its name
// ("./x" and "x" are one place before either is made); the path itself when
// its folder does not resolve.
std::string PlaceToBe(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "x" is in ".", "/x" in "/", and "a/b" in "a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string canonical = CanonicalPath(folder);
  // A path ending in a slash, "." or ".." names no new entry in the folder, so it is compared as
  // written.
  if (canonical.empty() || name.empty() || name == "." || name == "..") return path;
  return canonical + (canonical == "/" ? "" : "/") + name;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  // Device and inode also match for two hard links to one file.
  if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return a == b || PlaceToBe(a) == PlaceToBe(b);
}

std::string SpillFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

FILE* OpenSpill() {
  const std::string folder = SpillFolder();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {  // a file system without unnamed files
    std::string name = folder + "/model-inspect-spill.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    // Unlinked at once: the open descriptor keeps the data until it is closed.
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w+");
  if (file == nullptr) {
    // close may change errno, and the caller is to see why fdopen failed.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

bool MayReplace(const std::string& path, const std::string& signature) {
  struct stat st;
  // lstat looks at a link itself, so a link is refused below whatever it points to. Errors other
  // than ENOENT leave it unknown what is there, and count as no.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string start(signature.size(), '\0');
  const ssize_t got = fd >= 0 ? read(fd, start.data(), start.size()) : -1;
  if (fd >= 0) close(fd);
  // A file shorter than the signature, or one that can't be opened (-1), fails on the length.
  return got == static_cast<ssize_t>(signature.size()) && start == signature;
}

namespace {

// The names of the temporary files not yet in place or removed. Process
// state, the one kind the tool keeps: the end on an uncaught exception
// (out of memory in a destructor, say) reaches nothing else.
std::vector<std::string>& LiveTemporaries() {
  static std::vector<std::string> names;
  return names;
}

void Forget(const std::string& name) {
  std::vector<std::string>& names = LiveTemporaries();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found != names.end()) names.erase(found);
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  if (file != nullptr) std::fclose(file);
  // PutInPlace empties the name, so a finished file is not removed here.
  if (name.empty()) return;
  std::remove(name.c_str());
  Forget(name);
}

namespace {

// The file UndoUnfinishedOutputs cuts back, and to what size.
struct CutBack {
  int fd = -1;
  off_t size = 0;
};

CutBack& PendingCutBack() {
  static CutBack cut;
  return cut;
}

}  // namespace

void CutBackAtUncaughtEnd(int fd, off_t size) { PendingCutBack() = CutBack{fd, size}; }

void UndoUnfinishedOutputs() {
  // The list is left as it is, with nothing erased or allocated.
  for (const std::string& name : LiveTemporaries()) std::remove(name.c_str());
  const CutBack& cut = PendingCutBack();
  if (cut.fd >= 0 && ftruncate(cut.fd, cut.size) != 0) return;  // nothing more to be done on the way out
}

bool CreateTemporaryBeside(const std::string& path, TemporaryFile& temporary) {
  std::vector<std::string>& names = LiveTemporaries();
  // Known before it exists: an allocation that fails after leaves no file
  // that UndoUnfinishedOutputs cannot find.
  names.push_back(path + ".tmp-XXXXXX");
  // O_CREAT | O_EXCL: a planted file or link of that name fails the call.
  const int fd = mkostemp(names.back().data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    names.pop_back();
    errno = error;
    return false;
  }
  std::string& name = names.back();
  // The mask can be read only by setting it, hence the two calls. mkostemp makes the file 0600;
  // with a mask of 022 it becomes 0644.
  const mode_t mask = umask(0);
  umask(mask);
  FILE* file = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(name.c_str());
    names.pop_back();
    errno = error;
    return false;
  }
  temporary.file = file;
  temporary.name = name;
  return true;
}

std::string PreviewFileName(uint64_t pathHash) {
  // Sixteen digits, ".png" and the final zero take 21 bytes. Short hashes are padded with zeros: 1
  // gives "0000000000000001.png".
  char name[24];
  std::snprintf(name, sizeof name, "%016llx.png", static_cast<unsigned long long>(pathHash));
  return name;
}

int PutInPlace(TemporaryFile& temporary, const std::string& path, int error) {
  // Cleared so that a failure that sets no errno is reported as EIO and not as some older error.
  errno = 0;
  FILE* file = temporary.file;
  // Taken from `temporary` first, so that its destructor cannot close the file a second time.
  temporary.file = nullptr;
  // ferror also catches a write that failed earlier. An error already in hand is kept, here and in
  // the steps below.
  if ((std::fflush(file) != 0 || std::ferror(file) != 0) && error == 0) error = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  // The temporary is in the same folder, so the rename stays on one file system and replaces the
  // old file in a single step.
  if (error == 0 && std::rename(temporary.name.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) std::remove(temporary.name.c_str());
  Forget(temporary.name);
  temporary.name.clear();
  return error;
}

namespace {

// The length of the UTF-8 sequence at `at` in `text`, 0 when the bytes
// there are none (overlong forms, surrogates and values past U+10FFFF
// included).
size_t Utf8Length(const std::string& text, size_t at) {
  // Past the end a byte reads as 0, which is no continuation byte, so a sequence cut off by the
  // end fails without further tests.
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned first = byte(at);
  const auto follows = [&](size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
  if (first < 0x80) return 1;
  if (first >= 0xc2 && first <= 0xdf) return follows(at + 1, 0x80, 0xbf) ? 2 : 0;
  if (first >= 0xe0 && first <= 0xef) {
    // The second byte's range is narrowed to refuse overlong forms (e0 80 80) and surrogates (ed
    // a0 80).
    const unsigned low = first == 0xe0 ? 0xa0 : 0x80, high = first == 0xed ? 0x9f : 0xbf;
    return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xbf) ? 3 : 0;
  }
  if (first >= 0xf0 && first <= 0xf4) {
    const unsigned low = first == 0xf0 ? 0x90 : 0x80, high = first == 0xf4 ? 0x8f : 0xbf;
    return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xbf) && follows(at + 3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string CountText(unsigned long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string TerminalText(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  char code[8];
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8Length(text, at);
    if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[at + 1]));
    } else if (length == 0 || byte < 0x20 || byte == 0x7f) {
      std::snprintf(code, sizeof code, "\\x%02x", byte);
    } else if (byte == '\\') {
      // Doubled, so that a name holding the characters \x1b can be told from an escaped control
      // byte.
      std::snprintf(code, sizeof code, "\\\\");
    } else {
      shown.append(text, at, length);
      at += length;
      continue;
    }
    shown += code;
    // After a byte that is not UTF-8 only that byte is passed, and the next one gets its own try.
    at += length == 0 ? 1 : length;
  }
  return shown;
}

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension, while "x.tar.GZ"
  // gives "gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}
