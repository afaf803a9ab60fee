// Batch output as CSV: the record's scalar fields, one row a file.
#include <iterator>

#include "batch/batch.h"

namespace {

constexpr const char* kColumns[] = {"path",     "status",   "error", "size_bytes", "seconds",
                                    "nodes",    "meshes",   "materials", "vertices", "faces",
                                    "min_x",    "min_y",    "min_z", "max_x", "max_y",
                                    "max_z",    "warnings", "cached", "path_bytes"};

// RFC 4180: a field with a comma, a quote or a line break is quoted, and
// its quotes doubled.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// A JSON value as a field: strings as the NDJSON record shows them (bytes
// that are not UTF-8 as U+FFFD, whether the record came from a worker or
// was made here), numbers as JSON writes them, null and absent values empty.
std::string CsvValue(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string())
    return CsvField(Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>());
  return CsvField(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

const Json& Field(const Json& object, const char* key) {
  static const Json kNull;
  return object.is_object() && object.contains(key) ? object[key] : kNull;
}

}  // namespace

std::string CsvHeader() {
  std::string line;
  for (const char* column : kColumns) line += std::string(line.empty() ? "" : ",") + column;
  return line + "\r\n";
}

std::string CsvRow(const Json& record) {
  const Json& counts = Field(Field(record, "scene"), "counts");
  const Json& box = Field(Field(record, "scene"), "bounding_box");
  const Json& min = Field(box, "min");
  const Json& max = Field(box, "max");
  const Json values[] = {
      Field(Field(record, "input"), "path"),
      Field(record, "status"),
      Field(record, "error"),
      Field(Field(record, "input"), "size_bytes"),
      Field(Field(record, "seconds"), "total"),
      Field(counts, "nodes"),
      Field(counts, "meshes"),
      Field(counts, "materials"),
      Field(counts, "vertices"),
      Field(counts, "faces"),
      min.is_array() ? min[0] : Json(),
      min.is_array() ? min[1] : Json(),
      min.is_array() ? min[2] : Json(),
      max.is_array() ? max[0] : Json(),
      max.is_array() ? max[1] : Json(),
      max.is_array() ? max[2] : Json(),
      Field(record, "warnings").size(),
      Field(record, "cached"),
      Field(Field(record, "input"), "path_bytes"),
  };
  std::string line;
  for (size_t i = 0; i < std::size(values); ++i) line += (i == 0 ? "" : ",") + CsvValue(values[i]);
  return line + "\r\n";
}
