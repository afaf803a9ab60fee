// Where a merge is written.
#include "merge/output.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "record/record.h"

FILE* OpenMergeOutput(const std::string& path, FILE* out, bool spooled, TemporaryFile& temporary, FILE* err) {
  if (path.empty() && !spooled) return out;
  if (path.empty()) {
    errno = 0;
    temporary.file = OpenSpill();
    if (temporary.file != nullptr) return temporary.file;
    std::fprintf(err, "model-inspect: cannot hold the merge in a temporary file in '%s' (TMPDIR): %s\n",
                 TerminalText(SpillFolder()).c_str(), std::strerror(errno != 0 ? errno : EIO));
    return nullptr;
  }
  if (!MayReplace(path, RecordStart())) {
    std::fprintf(err, "model-inspect: '%s' is not a file of this tool's records; refusing to write the merge over it\n",
                 TerminalText(path).c_str());
    return nullptr;
  }
  if (CreateTemporaryBeside(path, temporary)) return temporary.file;
  std::fprintf(err, "model-inspect: cannot write '%s': %s\n", TerminalText(path).c_str(), std::strerror(errno));
  return nullptr;
}

int CopySpool(FILE* spool, FILE* out) {
  errno = 0;
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) return errno != 0 ? errno : EIO;
  std::vector<char> block(1 << 20);
  for (size_t got; (got = std::fread(block.data(), 1, block.size(), spool)) > 0;)
    if (std::fwrite(block.data(), 1, got, out) != got) break;
  return std::ferror(spool) != 0 || std::ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
}
