// Where a merge is written.
#include "merge/output.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "record/record.h"

FILE* OpenMergeOutput(const std::string& path, FILE* out, bool spooled, TemporaryFile& temporary, std::string& said) {
  // `temporary` is left untouched on this path: the records go straight to `out`, with nothing to
  // rename or copy afterwards.
  if (path.empty() && !spooled) return out;
  if (path.empty()) {
    // Cleared so that a failure that sets no errno is reported as EIO, not with a stale reason.
    errno = 0;
    temporary.file = OpenSpill();
    if (temporary.file != nullptr) return temporary.file;
    said += "model-inspect: cannot hold the merge in a temporary file in '" + TerminalText(SpillFolder()) +
            "' (TMPDIR): " + std::strerror(errno != 0 ? errno : EIO) + "\n";
    return nullptr;
  }
  // Asked before the temporary file is created, so a refusal leaves nothing new beside `path`.
  if (!MayReplace(path, RecordStart())) {
    said += "model-inspect: '" + TerminalText(path) +
            "' is not a file of this tool's records; refusing to write the merge over it\n";
    return nullptr;
  }
  if (CreateTemporaryBeside(path, temporary)) return temporary.file;
  said += "model-inspect: cannot write '" + TerminalText(path) + "': " + std::strerror(errno) + "\n";
  return nullptr;
}

int CopySpool(FILE* spool, FILE* out) {
  errno = 0;
  // Flushing first brings out a late write error, such as a full disk, before `out` receives a
  // byte.
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) return errno != 0 ? errno : EIO;
  std::vector<char> block(1 << 20);
  // A spool of 2.5 MiB goes as 1, 1 and 0.5 MiB; the next read gives 0 and ends the loop.
  for (size_t got; (got = std::fread(block.data(), 1, block.size(), spool)) > 0;)
    if (std::fwrite(block.data(), 1, got, out) != got) break;
  // A read of 0 means end or failure alike, so the streams' error flags decide.
  return std::ferror(spool) != 0 || std::ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
}
