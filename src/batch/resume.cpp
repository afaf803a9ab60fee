// Earlier runs' records: the files a resumed run skips.
#include <cerrno>
#include <cstring>

#include "batch/batch.h"

namespace {

// Notes the record's key and status: an ok stands over any other status,
// else the later record.
void NoteRecorded(const Json& record, ResumedRecords& records) {
  const std::string status = TextMember(record, "status", "");
  KeyedPath keyed;
  const bool hasKey = RecordedKeyedPath(record, keyed);
  auto& statuses = hasKey ? records.status : records.statusByPath;
  auto [at, added] = statuses.try_emplace(RecordedKey(record), status);
  if (!added && at->second != "ok") at->second = status;
  if (hasKey) records.keyed.try_emplace(keyed.path, keyed);
}

}  // namespace

bool ReadResumedRecords(const std::vector<std::string>& files, ResumedRecords& records, FILE* err) {
  for (const std::string& file : files) {
    FILE* in = std::fopen(file.c_str(), "re");
    if (in == nullptr) {
      std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
      return false;
    }
    long long whole = 0;
    const bool ok = ScanRecords(
        in, file, "refusing to resume from it", CutLine::kNote, Json::object(),
        [&records](const Json& record, std::string_view) { NoteRecorded(record, records); }, whole, err);
    std::fclose(in);
    if (!ok) return false;
  }
  return true;
}

bool KeyedApartFromResumed(const ResumedRecords& records, const std::string& path, const std::string& key) {
  const KeyedPath here = KeyedPathOf(path, key);
  const auto at = records.keyed.find(here.path);
  return at != records.keyed.end() && KeyedApart(here, at->second);
}
