// The record's values as every record writes them: texts, paths and keys
// (with their bytes when they are not UTF-8), floats, hex, the line; and
// the edits that lay a record out as a run elsewhere makes it.
#include "record/record.h"

#include <nlohmann/json.hpp>
#include <assimp/version.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool IsUtf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

Json FileSection(const std::string& path, long long sizeBytes, bool found, const std::string& hash) {
  Json entry = PathSection(path);
  entry["size_bytes"] = sizeBytes >= 0 ? Json(sizeBytes) : Json(nullptr);
  entry["found"] = found;
  if (!hash.empty()) entry["hash"] = hash;
  return entry;
}

bool MoveRecord(Json& record, const std::string& path, const std::vector<MovedFile>& files) {
  Json& input = record["input"];
  Json section = {{"path", path}};
  for (const char* member : {"key", "key_bytes", "size_bytes", "from_stdin", "key_rooting"})
    if (input.contains(member)) section[member] = input[member];
  if (!IsUtf8(path)) section["path_bytes"] = HexBytes(path);
  if (input.contains("shard")) section["shard"] = input["shard"];
  const Json& was = Member(record, "files");
  Json list = Json::array();
  for (const MovedFile& file : files) {
    if (file.from < 0) {
      list.push_back(FileSection(file.path, -1, false, ""));
      continue;
    }
    if (!was.is_array() || static_cast<size_t>(file.from) >= was.size()) return false;
    const Json& entry = was[static_cast<size_t>(file.from)];
    const Json& size = Member(entry, "size_bytes");
    list.push_back(FileSection(file.path, size.is_number() ? size.get<long long>() : -1, Member(entry, "found") == true,
                             TextMember(entry, "hash", "")));
  }
  input = std::move(section);
  record["files"] = std::move(list);
  return true;
}

namespace {

// `name` as given, and `name`_bytes in hex when it is not UTF-8.
Json BytesSection(const char* name, const std::string& text) {
  Json section = {{name, text}};
  if (!IsUtf8(text)) section[std::string(name) + "_bytes"] = HexBytes(text);
  return section;
}

}  // namespace

Json PathSection(const std::string& path) { return BytesSection("path", path); }

bool SetInputShard(std::string& line, const Json& shard) {
  // The input section is the record's fourth member, of strings, numbers
  // and this one object, and ,"postprocess": follows it: a quote inside a
  // string is escaped, so that text is where it ends. The shard member is
  // its last.
  const size_t end = line.find(",\"postprocess\":");
  if (end == std::string::npos) return false;
  const std::string_view input(line.data(), end);
  const size_t at = input.find(",\"shard\":");
  if (shard.is_null() ? at == std::string_view::npos
                      : at != std::string_view::npos && input.substr(at) == ",\"shard\":" + shard.dump() + "}")
    return true;
  Json record = Json::parse(line, nullptr, false);
  if (!record.is_object() || !Member(record, "input").is_object()) return false;
  if (shard.is_null())
    record["input"].erase("shard");
  else
    record["input"]["shard"] = shard;
  line = DumpRecord(record);
  return true;
}

Json KeySection(const std::string& key) { return BytesSection("key", key); }

std::string ShownText(const std::string& text) {
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

std::string LibraryVersion() {
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u", aiGetVersionMajor(), aiGetVersionMinor(),
                aiGetVersionPatch());
  return text;
}

Json JsonFloat(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The fewest significant digits that, rounded to nearest as printf rounds,
  // read back as the same float (0.8f is 0.8, not 0.800000011920929). The
  // shortest text that reads back gives the count to start from; at a power
  // of two it may lie in the wider gap above, out of rounding's reach.
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const char* const mark = std::find(static_cast<const char*>(text), end, 'e');
  const int mantissa = static_cast<int>(mark - text) - (text[0] == '-');  // "d" or "d.dd..."
  int digits = mantissa > 1 ? mantissa - 1 : 1;
  for (;; ++digits) {
    end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digits - 1).ptr;
    float back = 0;
    if (digits >= 9 || (std::from_chars(text, end, back).ec == std::errc() && back == value)) break;
  }
  double wide = 0;
  std::from_chars(text, end, wide);
  return wide;
}

std::string HexBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string DumpRecord(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AppendJsonText(std::string_view text, std::string& out) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!plain) {
    out += DumpRecord(Json(std::string(text)));
    return;
  }
  out += '"';
  size_t plainFrom = 0;  // the bytes from here on are written as they are, a run at a time
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const char* escape = c == '"'    ? "\\\""
                         : c == '\\' ? "\\\\"
                         : c == '\b'  ? "\\b"
                         : c == '\f'  ? "\\f"
                         : c == '\n'  ? "\\n"
                         : c == '\r'  ? "\\r"
                         : c == '\t'  ? "\\t"
                                      : nullptr;
    if (escape == nullptr && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(text, plainFrom, at - plainFrom);
    plainFrom = at + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    }
  }
  out.append(text, plainFrom, std::string::npos);
  out += '"';
}

