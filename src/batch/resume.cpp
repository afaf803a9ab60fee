// Earlier runs' records: the paths a resumed run skips.
#include <cerrno>
#include <cstring>

#include "batch/batch.h"

bool ReadRecordedPaths(const std::string& file, std::unordered_map<std::string, std::string>& paths, FILE* err) {
  FILE* in = std::fopen(file.c_str(), "re");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  long long whole = 0;
  const bool ok = ScanRecords(
      in, file, "refusing to resume from it", true,
      [&paths](const Json& record) { paths[RecordedPath(record)] = TextMember(record, "status", ""); }, whole, err);
  std::fclose(in);
  return ok;
}
