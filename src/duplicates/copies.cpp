// A file's copies as its record tells them.
#include "duplicates/copies.h"

#include <nlohmann/json.hpp>
#include <cstring>

namespace {

bool ReadHash(const Json& value, DuplicateCopy::Hash& hash) {
  // Two digits a byte: 32 characters make the 16 bytes of a Hash, the size the memcpy below counts
  // on.
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 32) return false;
  std::string bytes;
  if (!BytesFromHex(value.get<std::string>(), bytes)) return false;
  std::memcpy(hash.data(), bytes.data(), hash.size());
  return true;
}

}  // namespace

DuplicateCopy DuplicateCopyOf(const Json& record) {
  DuplicateCopy copy;
  copy.path = RecordedPath(record);
  const Json& content = Member(record, "content");
  // In the order of kDuplicateKinds, as `kind` indexes this list, `has` and `hashes` alike.
  const char* members[] = {"model_hash", "set_hash", "geometry"};
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind)
    copy.has[kind] = ReadHash(Member(content, members[kind]), copy.hashes[kind]);
  const Json& size = Member(Member(record, "input"), "size_bytes");
  // A size that is missing or no integer counts as 0, so the copy is still listed by its hashes.
  copy.modelBytes = size.is_number_integer() ? size.get<long long>() : 0;
  for (const Json& file : Member(record, "files")) {
    const Json& bytes = Member(file, "size_bytes");
    // Only files marked found with an integer size add to the sum.
    if (Member(file, "found") == true && bytes.is_number_integer()) copy.setBytes += bytes.get<long long>();
  }
  return copy;
}

std::string DuplicateHashText(const DuplicateCopy::Hash& hash) {
  return HexBytes(std::string(hash.begin(), hash.end()));
}
