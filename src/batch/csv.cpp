// Batch output as CSV: the record's scalar fields, one row a file.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "batch/batch.h"

namespace {

constexpr const char* kColumns[] = {"path",     "status",   "error", "size_bytes", "seconds",
                                    "nodes",    "meshes",   "materials", "vertices", "faces",
                                    "min_x",    "min_y",    "min_z", "max_x", "max_y",
                                    "max_z",    "warnings", "model_hash", "set_hash", "geometry",
                                    "texture_pixels", "texture_gpu_bytes", "generator", "metres_per_unit", "up_axis",
                                    "cached",   "path_bytes",
                                    // The scene's topology, of its welded figures.
                                    "topology_meshes", "closed_meshes", "open_meshes", "non_manifold_meshes",
                                    "inconsistent_meshes", "inside_out_meshes", "boundary_edges", "non_manifold_edges",
                                    "non_manifold_vertices", "degenerate_faces", "duplicate_faces", "area", "volume"};

// RFC 4180: a field with a comma, a quote or a line break is quoted, and
// its quotes doubled.
std::string CsvMember(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// The columns of text from outside the tool: a file's path, the import's
// error (which quotes the file) and the model's generator. The others are
// numbers or the tool's own words ("ok", "+Y", hashes).
bool OutsideText(const char* column) {
  for (const char* text : {"path", "error", "generator"})
    if (std::strcmp(column, text) == 0) return true;
  return false;
}

// Text a spreadsheet would take for a formula (a leading =, +, -, @, tab
// or carriage return) begins with an apostrophe instead, as OWASP's advice
// on CSV injection has it: a spreadsheet shows the text, and a reader of
// the CSV takes off one apostrophe before one of those six.
std::string Neutralised(const std::string& text) {
  if (text.empty() || std::strchr("=+-@\t\r", text[0]) == nullptr) return text;
  return "'" + text;
}

// A JSON value as a field: strings as the NDJSON record shows them (bytes
// that are not UTF-8 as U+FFFD, whether the record came from a worker or
// was made here), neutralised when they come from outside; numbers as JSON
// writes them, null and absent values empty.
std::string CsvValue(const Json& value, bool outside) {
  if (value.is_null()) return "";
  if (value.is_string()) {
    const std::string text = ShownText(value.get<std::string>());
    return CsvMember(outside ? Neutralised(text) : text);
  }
  return CsvMember(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The scene's topology figures, the last columns, in their order.
constexpr const char* kTopologyFigures[] = {
    "meshes",         "closed_meshes",      "open_meshes",           "non_manifold_meshes", "inconsistent_meshes",
    "inside_out_meshes", "boundary_edges", "non_manifold_edges", "non_manifold_vertices", "degenerate_faces",
    "duplicate_faces", "area",               "volume"};

// The columns before the topology's.
using RecordValues = std::array<Json, std::size(kColumns) - std::size(kTopologyFigures)>;
using ColumnValues = std::array<Json, std::size(kColumns)>;

// The record's value for each column before the topology's, in the
// columns' order (a value too many does not compile).
RecordValues RecordValuesOf(const Json& record) {
  const Json& counts = Member(Member(record, "scene"), "counts");
  const Json& box = Member(Member(record, "scene"), "bounding_box");
  const Json& min = Member(box, "min");
  const Json& max = Member(box, "max");
  const Json& textures = Member(Member(record, "scene"), "textures");
  const Json& source = Member(Member(record, "scene"), "source");
  return {
      Member(Member(record, "input"), "path"), Member(record, "status"), Member(record, "error"),
      Member(Member(record, "input"), "size_bytes"), Member(Member(record, "seconds"), "total"),
      Member(counts, "nodes"), Member(counts, "meshes"), Member(counts, "materials"), Member(counts, "vertices"),
      Member(counts, "faces"),
      min.is_array() ? min[0] : Json(), min.is_array() ? min[1] : Json(), min.is_array() ? min[2] : Json(),
      max.is_array() ? max[0] : Json(), max.is_array() ? max[1] : Json(), max.is_array() ? max[2] : Json(),
      Member(record, "warnings").size(),
      Member(Member(record, "content"), "model_hash"), Member(Member(record, "content"), "set_hash"),
      Member(Member(record, "content"), "geometry"),
      Member(textures, "pixels"), Member(textures, "gpu_bytes"),
      Member(source, "generator"), Member(Member(source, "units"), "metres_per_unit"), Member(source, "up_axis"),
      Member(record, "cached"), Member(Member(record, "input"), "path_bytes"),
  };
}

// The record's value for each column, in the columns' order.
ColumnValues ValuesOf(const Json& record) {
  ColumnValues values;
  RecordValues front = RecordValuesOf(record);
  std::move(front.begin(), front.end(), values.begin());
  const Json& topology = Member(Member(record, "scene"), "topology");
  size_t at = front.size();
  for (const char* figure : kTopologyFigures) values[at++] = Member(topology, figure);
  return values;
}

}  // namespace

std::string CsvHeader() {
  std::string line;
  for (const char* column : kColumns) line += std::string(line.empty() ? "" : ",") + column;
  return line + "\r\n";
}

std::string CsvRow(const Json& record) {
  const ColumnValues values = ValuesOf(record);
  std::string line;
  for (size_t i = 0; i < values.size(); ++i)
    line += (i == 0 ? "" : ",") + CsvValue(values[i], OutsideText(kColumns[i]));
  return line + "\r\n";
}
