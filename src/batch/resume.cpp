// Earlier runs' records: the files a resumed run skips.
#include <cerrno>
#include <cstring>
#include <string>

#include "batch/batch.h"
#include "rules/rules.h"
#include "paths.h"
#include "rules/reports.h"

namespace {

// Notes the record's key and status, and what it breaks of `rules`: an ok
// stands over any other status, else the later record.
void NoteRecorded(const Json& record, ResumedRecord&& noted, ResumedRecords& records) {
  KeyedPath keyed;
  const bool hasKey = RecordedKeyedPath(record, keyed);
  auto& statuses = hasKey ? records.status : records.statusByPath;
  auto [at, added] = statuses.try_emplace(RecordedKey(record));
  if (added || at->second.status != "ok") at->second = std::move(noted);
  if (hasKey) records.keyed.try_emplace(keyed.path, keyed);
}

// The record as this run would have made it of its rules; false, with one
// line appended to `said`, when they cannot be read in it.
bool Checked(const Json& record, const Rules* rules, bool reported, ResumedRecord& noted, const std::string& file,
             unsigned long line, std::string& said) {
  noted.status = TextMember(record, "status", "");
  if (rules == nullptr) {
    if (reported) noted.reported = record;
    return true;
  }
  std::vector<std::string> broken;
  std::string fault;
  if (!CheckRules(*rules, record, broken, fault)) {
    said += "model-inspect: line " + std::to_string(line) + " of '" + TerminalText(file) +
            "' is no record of this tool (schema version " + std::to_string(kRecordSchemaVersion) + "): " + fault +
            "; refusing to resume from it\n";
    return false;
  }
  noted.brokenRules = BrokenRuleNames(broken);
  if (reported) {
    noted.reported = record;
    SetBrokenRules(noted.reported, broken);
  }
  return true;
}

// Whether `record` may be resumed by a run whose records carry `shard`
// (null: a run without --shard, which takes any): one made without --shard,
// or one split by the same scheme into as many shards. Records split
// another way skip files of other shards here and leave files of this one
// to the run that has those: the runs' outputs would hold some files
// twice. False with one line appended to `said`.
bool SplitAlike(const Json& record, const Json& shard, const std::string& file, unsigned long line,
                std::string& said) {
  const Json& recorded = Member(Member(record, "input"), "shard");
  if (shard.is_null() || recorded.is_null()) return true;
  const Json& scheme = Member(recorded, "scheme");
  const Json& count = Member(recorded, "count");
  if (scheme == shard["scheme"] && count.is_number_unsigned() && count == shard["count"]) return true;
  const std::string recordedCount = count.is_number_unsigned() ? count.dump() : "?";
  said += "model-inspect: line " + std::to_string(line) + " of '" + TerminalText(file) + "' was made with --shard K/" +
          recordedCount + " by shard scheme '" +
          TerminalText(scheme.is_string() ? scheme.get<std::string>() : scheme.dump()) + "', this run's --shard " +
          std::to_string(shard["index"].get<unsigned>()) + "/" + std::to_string(shard["count"].get<unsigned>()) +
          " is by '" + shard["scheme"].get<std::string>() +
          "': a run resumes with the shards it began with; refusing to resume from it\n";
  return false;
}

}  // namespace

bool ReadResumedRecords(const std::vector<std::string>& files, const Rules* rules, bool reported, const Json& shard,
                        ResumedRecords& records, std::string& said) {
  RecordParts parts = Json::object();
  if (rules != nullptr) parts = BothParts(parts, RuleParts(*rules));
  if (reported) parts = BothParts(parts, ReportParts());
  for (const std::string& file : files) {
    FILE* in = std::fopen(file.c_str(), "re");
    if (in == nullptr) {
      said += "model-inspect: cannot read '" + TerminalText(file) + "': " + std::strerror(errno) + "\n";
      return false;
    }
    long long whole = 0;
    unsigned long line = 0;
    bool refused = false;
    const bool ok = ScanRecords(
        in, file, "refusing to resume from it", CutLine::kNote, parts,
        [&](const Json& record, std::string_view) {
          ResumedRecord noted;
          ++line;
          refused = refused || !SplitAlike(record, shard, file, line, said) ||
                    !Checked(record, rules, reported, noted, file, line, said);
          if (!refused) NoteRecorded(record, std::move(noted), records);
        },
        whole, said);
    std::fclose(in);
    if (!ok || refused) return false;
  }
  return true;
}

bool KeyedApartFromResumed(const ResumedRecords& records, const std::string& path, const std::string& key) {
  const KeyedPath here = KeyedPathOf(path, key);
  const auto at = records.keyed.find(here.path);
  return at != records.keyed.end() && KeyedApart(here, at->second);
}
