// The summary of one model's record: counts, the world box, units, texture
// memory and the warnings by severity, ending in a verdict.
#include "summary/summary.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <utility>

#include "paths.h"

namespace {

// The labels' column: the longest label and a space.
constexpr int kLabelWidth = 15;

// The severities in the order the summary groups them, with their headings.
struct Severity {
  const char* name;
  const char* heading;
};
constexpr Severity kSeverities[] = {{"error", "errors"}, {"warning", "warnings"}, {"info", "info"}};

// A count the record holds, or 0 where it holds none (a record of another
// shape).
unsigned long long CountMember(const Json& object, const char* key) {
  const Json& value = Member(object, key);
  if (value.is_number_unsigned()) return value.get<unsigned long long>();
  if (value.is_number_integer() && value.get<long long>() > 0) return static_cast<unsigned long long>(value.get<long long>());
  return 0;
}

// The array the record holds as `key`, or an empty one.
const Json& ArrayMember(const Json& object, const char* key) {
  static const Json kNone = Json::array();
  const Json& value = Member(object, key);
  return value.is_array() ? value : kNone;
}

// A number as %g prints it; "not finite" for a value the record could not
// give (null).
std::string NumberText(const Json& value) {
  if (!value.is_number()) return "not finite";
  char text[32];
  std::snprintf(text, sizeof text, "%g", value.get<double>());
  return text;
}

void AddLine(std::string& out, const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof head, "%-*s", kLabelWidth, label);
  out += head;
  out += value;
  out += '\n';
}

// A vector3 of the box: "(-1, 0, 2.5)".
std::string PointText(const Json& point) {
  std::string text = "(";
  for (size_t axis = 0; axis < 3; ++axis)
    text += (axis == 0 ? "" : ", ") + NumberText(point.is_array() && point.size() == 3 ? point[axis] : Json());
  return text + ")";
}

std::string BoxText(const Json& box) {
  if (!box.is_object()) return "none (no placed positions)";
  return PointText(Member(box, "min")) + " to " + PointText(Member(box, "max"));
}

// The box's extent: in metres where the units are known, else in the
// file's own units.
std::string SizeText(const Json& scene) {
  const Json& box = Member(scene, "bounding_box");
  if (!box.is_object()) return "none";
  const Json& metres = Member(scene, "size_metres");
  const Json &low = Member(box, "min"), &high = Member(box, "max");
  std::string text;
  for (size_t axis = 0; axis < 3; ++axis) {
    Json extent;
    if (metres.is_array() && metres.size() == 3)
      extent = metres[axis];
    else if (low.is_array() && high.is_array() && low.size() == 3 && high.size() == 3 && low[axis].is_number() &&
             high[axis].is_number())
      extent = high[axis].get<double>() - low[axis].get<double>();
    text += (axis == 0 ? "" : " x ") + NumberText(extent);
  }
  return text + (metres.is_array() ? " m" : " in the file's units (metres not known)");
}

std::string UnitsText(const Json& source) {
  const Json& units = Member(source, "units");
  if (!units.is_object()) return "not declared";
  return NumberText(Member(units, "metres_per_unit")) + " m a unit (declared by " +
         TerminalText(TextMember(units, "declared_by", "?")) + ")";
}

// The texture files the materials name, each once, and how many of them
// were not found; the embedded textures.
std::string TexturesText(const Json& record) {
  std::set<std::string> named, missing;
  for (const Json& material : ArrayMember(record, "materials")) {
    for (const Json& texture : ArrayMember(material, "textures")) {
      const Json& path = Member(texture, "path");
      // "*N" names an embedded texture, counted as one.
      if (!path.is_string() || path.get_ref<const std::string&>().rfind('*', 0) == 0) continue;
      named.insert(path.get<std::string>());
      if (Member(texture, "found") == false) missing.insert(path.get<std::string>());
    }
  }
  const unsigned long long embedded = CountMember(Member(Member(record, "scene"), "counts"), "embedded_textures");
  return CountText(named.size(), "file", "files") + " named (" + std::to_string(missing.size()) + " not found), " +
         std::to_string(embedded) + " embedded";
}

// Bytes, and in KiB, MiB or GiB past a KiB.
std::string BytesText(unsigned long long bytes) {
  std::string text = CountText(bytes, "byte", "bytes");
  const char* units[] = {"KiB", "MiB", "GiB"};
  double scaled = static_cast<double>(bytes);
  int unit = -1;
  while (scaled >= 1024 && unit < 2) {
    scaled /= 1024;
    ++unit;
  }
  if (unit < 0) return text;
  char shown[48];
  std::snprintf(shown, sizeof shown, " (%.1f %s)", scaled, units[unit]);
  return text + shown;
}

std::string TextureMemoryText(const Json& scene) {
  const Json& textures = Member(scene, "textures");
  return BytesText(CountMember(textures, "gpu_bytes")) + " in " + CountText(CountMember(textures, "count"), "image", "images") +
         " of " + CountText(CountMember(textures, "pixels"), "pixel", "pixels");
}

// The meshes' soundness, as the scene's topology counts them after
// welding: "1 of 2 meshes closed", then each kind of fault that any has.
std::string GeometryText(const Json& topology) {
  const unsigned long long meshes = CountMember(topology, "meshes");
  if (meshes == 0) return "no mesh with faces";
  std::string text = std::to_string(CountMember(topology, "closed_meshes")) + " of " +
                     CountText(meshes, "mesh", "meshes") + " closed";
  constexpr std::pair<const char*, const char*> kFaults[] = {{"non_manifold_meshes", "non-manifold"},
                                                             {"inside_out_meshes", "inside out"},
                                                             {"inconsistent_meshes", "wound inconsistently"}};
  for (const auto& [member, said] : kFaults)
    if (const unsigned long long count = CountMember(topology, member); count != 0)
      text += ", " + std::to_string(count) + " " + said;
  return text;
}

// What the scene holds, one fact a line.
void AddScene(std::string& out, const Json& record) {
  const Json& scene = Member(record, "scene");
  const Json& counts = Member(scene, "counts");
  const Json& source = Member(scene, "source");
  const Json& format = Member(source, "format");
  AddLine(out, "format", format.is_string() ? TerminalText(format.get<std::string>()) : "not named");
  for (const char* count : {"meshes", "vertices", "faces", "materials"})
    AddLine(out, count, std::to_string(CountMember(counts, count)));
  AddLine(out, "textures", TexturesText(record));
  for (const char* count : {"nodes", "animations"}) AddLine(out, count, std::to_string(CountMember(counts, count)));
  AddLine(out, "box", BoxText(Member(scene, "bounding_box")));
  AddLine(out, "size", SizeText(scene));
  AddLine(out, "units", UnitsText(source));
  const Json& up = Member(source, "up_axis");
  AddLine(out, "up axis", up.is_string() ? TerminalText(up.get<std::string>()) : "not declared");
  AddLine(out, "texture memory", TextureMemoryText(scene));
  // Records made without topology (--no-topology, or before it) say nothing of it.
  if (const Json& topology = Member(scene, "topology"); topology.is_object()) AddLine(out, "geometry", GeometryText(topology));
}

// A warning's count: 1 where the record gives none.
unsigned long long WarningCount(const Json& warning) {
  const unsigned long long count = CountMember(warning, "count");
  return count == 0 ? 1 : count;
}

// "  CODE (mesh 2) x3: message".
std::string WarningLine(const Json& warning) {
  std::string line = "  " + TerminalText(TextMember(warning, "code", "?"));
  for (const char* where : {"mesh", "material", "node"})
    if (Member(warning, where).is_number())
      line += std::string(" (") + where + " " + std::to_string(CountMember(warning, where)) + ")";
  const unsigned long long count = WarningCount(warning);
  if (count > 1) line += " x" + std::to_string(count);
  return line + ": " + TerminalText(TextMember(warning, "message", "")) + "\n";
}

// The warnings of one severity, their count summed; 0 when there are none.
unsigned long long SeverityCount(const Json& record, const char* severity, std::string* lines = nullptr) {
  unsigned long long total = 0;
  for (const Json& warning : ArrayMember(record, "warnings")) {
    if (TextMember(warning, "severity", "") != severity) continue;
    total += WarningCount(warning);
    if (lines != nullptr) *lines += WarningLine(warning);
  }
  return total;
}

// Each severity that has warnings: a heading with their count, then one
// line each, in the record's order.
void AddWarnings(std::string& out, const Json& record) {
  for (const Severity& severity : kSeverities) {
    std::string lines;
    const unsigned long long count = SeverityCount(record, severity.name, &lines);
    if (count == 0) continue;
    out += std::string("\n") + severity.heading + " (" + std::to_string(count) + ")\n" + lines;
  }
}

}  // namespace

std::string VerdictOf(const Json& record) {
  const unsigned long long errors = SeverityCount(record, "error"), others = SeverityCount(record, "warning");
  std::string counts;
  if (errors != 0) counts = CountText(errors, "error", "errors");
  if (others != 0) counts += (counts.empty() ? "" : ", ") + CountText(others, "warning", "warnings");
  const std::string status = TextMember(record, "status", "");
  if (status == "ok") return counts.empty() ? "no problems found" : counts;
  return "not imported (" + TerminalText(status.empty() ? "no status" : status) + ")" +
         (counts.empty() ? "" : ", " + counts);
}

std::string SummaryText(const Json& record) {
  std::string out;
  AddLine(out, "model", TerminalText(TextMember(Member(record, "input"), "path", "")));
  const std::string status = TextMember(record, "status", "");
  AddLine(out, "status", TerminalText(status));
  if (Member(record, "error").is_string()) AddLine(out, "error", TerminalText(TextMember(record, "error", "")));
  if (Member(record, "scene").is_object()) AddScene(out, record);
  AddWarnings(out, record);
  out += "\nverdict: " + VerdictOf(record) + "\n";
  return out;
}
