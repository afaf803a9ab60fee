// Earlier runs' records: the files a resumed run skips.
#include <cerrno>
#include <cstring>

#include "batch/batch.h"

namespace {

// Notes the record's key and status: an ok stands over any other status,
// else the later record.
void NoteRecorded(const Json& record, std::unordered_map<std::string, std::string>& paths) {
  const std::string status = TextMember(record, "status", "");
  auto [at, added] = paths.try_emplace(RecordedKey(record), status);
  if (!added && at->second != "ok") at->second = status;
}

}  // namespace

bool ReadRecordedPaths(const std::vector<std::string>& files, std::unordered_map<std::string, std::string>& paths,
                       FILE* err) {
  for (const std::string& file : files) {
    FILE* in = std::fopen(file.c_str(), "re");
    if (in == nullptr) {
      std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
      return false;
    }
    long long whole = 0;
    const bool ok = ScanRecords(
        in, file, "refusing to resume from it", CutLine::kNote, [&paths](const Json& record, std::string_view) { NoteRecorded(record, paths); },
        whole, err);
    std::fclose(in);
    if (!ok) return false;
  }
  return true;
}
