// JUnit XML and SARIF 2.1.0 from records.
#include "rules/reports.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "paths.h"

namespace {

// A value from a record as text, valid UTF-8 as the record shows it.
std::string Utf8(const Json& value) {
  if (!value.is_string()) return value.is_null() ? "" : value.dump();
  return ShownText(value.get<std::string>());
}

// Text (valid UTF-8) for an XML attribute or element: XML's escapes; tab,
// line feed and carriage return as character references, which a reader
// keeps as they are (an attribute's literal ones become spaces, and a
// literal CR becomes LF anywhere); every character XML 1.0 cannot hold
// (C0 controls, U+FFFE, U+FFFF) as U+FFFD.
std::string Xml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      case '\t': escaped += "&#9;"; break;
      case '\n': escaped += "&#10;"; break;
      case '\r': escaped += "&#13;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          escaped += "\xef\xbf\xbd";
        } else if (text.compare(at, 2, "\xef\xbf") == 0 && at + 2 < text.size() &&
                   (text[at + 2] == '\xbe' || text[at + 2] == '\xbf')) {
          escaped += "\xef\xbf\xbd";  // U+FFFE, U+FFFF
          at += 2;
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// What fails a file's test case: its import, and each rule it breaks.
bool Fails(const ReportedFile::Finding& finding) { return finding.code == "RULE_BROKEN"; }

size_t Failures(const ReportedFile& file) {
  size_t failures = file.status == "ok" ? 0 : 1;
  for (const ReportedFile::Finding& finding : file.findings) failures += Fails(finding) ? 1 : 0;
  return failures;
}

// A path as a URI path: each byte outside the unreserved characters and
// '/' %-escaped (RFC 3986), so any bytes of a file name go through.
std::string UriPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri;
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

const char* SarifLevel(const std::string& severity) {
  return severity == "error" ? "error" : severity == "warning" ? "warning" : "note";
}

int LevelRank(const std::string& level) { return level == "error" ? 2 : level == "warning" ? 1 : 0; }

// A file's artifact location: a key below the collection's root (every
// key of a walk or of --root) as a relative URI on the base
// kSarifRootBase; an absolute key (a file named alone) as a file: URI.
Json ArtifactLocation(const std::string& key) {
  if (!key.empty() && key[0] == '/') return {{"uri", "file://" + UriPath(key)}};
  return {{"uri", UriPath(key)}, {"uriBaseId", kSarifRootBase}};
}

// What each code means, for its rule's shortDescription (code-scanning
// views need one): the README's table of warnings, a line each.
constexpr std::pair<const char*, const char*> kDescriptions[] = {
    {"IMPORT_FAILED", "The file could not be imported"},
    {"RULE_BROKEN", "The file breaks a rule of the rules file"},
    {"IMPORTER_WARNING", "The import library logged a warning while it read the file"},
    {"IMPORTER_ERROR", "The import library logged an error while it read the file"},
    {"TANGENTS_NOT_COMPUTED", "A mesh has no tangents: it has no normals or no texture coordinates"},
    {"TEXTURE_FILE_MISSING", "A texture path resolves to no readable file"},
    {"FACE_INDEX_OUT_OF_RANGE", "A face refers to a vertex its mesh does not have"},
    {"FACE_REPEATED_INDEX", "A face repeats a vertex"},
    {"NON_FINITE_POSITION", "A vertex position is NaN or infinite"},
    {"NON_FINITE_NORMAL", "A normal is NaN or infinite"},
    {"MESH_UNREFERENCED", "A mesh that no node refers to"},
    {"MESH_WITHOUT_VERTICES", "A mesh without vertices"},
    {"MESH_WINDING_INCONSISTENT", "A closed mesh whose faces do not all wind the same way"},
    {"MESH_NON_MANIFOLD", "A mesh has edges of more than two faces or vertices where sheets meet at a point"},
    {"MESH_DEGENERATE_FACES", "A mesh has faces of zero area or with a vertex twice"},
    {"MESH_DUPLICATE_FACES", "A mesh has faces on the same vertices as another face"},
    {"MESH_INSIDE_OUT", "A closed mesh whose faces point inwards: its volume is negative"},
    {"MESH_OPEN_AT_SEAMS", "A mesh open only where its vertices are split at equal positions"},
    {"NODE_MESH_MISSING", "A node refers to a mesh the scene does not have"},
    {"NO_ROOT_NODE", "The scene has no root node"},
    {"PATH_OUTSIDE_CONFINE", "A file that --confine kept from the import library"},
    {"REFERENCE_NOT_READ", "A file the import library tried to open for a model from standard input"},
    {"REFERENCES_UNRESOLVED", "The model came from standard input: the files it refers to are not looked for"},
    {"PRIMITIVE_FLAGS_MISMATCH", "A mesh's primitive flags disagree with its faces"},
    {"PREVIEW_EMPTY", "The preview shows only its background"},
    {"PREVIEW_NON_FINITE", "The preview shows only its background: a coordinate is not finite"},
    {"PREVIEW_EXTREME_SIZE", "The preview shows only its background: the scene reaches past 1e15 units"},
    {"PREVIEW_INCOMPLETE", "The preview shows only the faces drawn before its budget ran out"},
    {"PREVIEW_NOT_WRITTEN", "The preview file could not be written"},
    {"SIZE_IMPLAUSIBLE", "The scene's largest side is over 1 km or under 1 mm"},
    {"EMBEDDED_TEXTURE_IMPOSSIBLE", "An embedded texture claims more bytes than its file could hold"},
    {"TEXTURE_UNREADABLE", "A texture is no image of a format read here, or its header is cut short"},
    {"WORKER_CRASHED_AFTER_RECORD", "The worker process crashed after it wrote the file's record"},
    {"WORKER_STDERR", "The worker process wrote to standard error while it read the file"},
};

// The description of `code`, or the code itself for one not in the table.
std::string CodeDescription(const std::string& code) {
  for (const auto& [known, text] : kDescriptions)
    if (code == known) return text;
  return code;
}

// The start of every report of this kind the tool writes, up to its name:
// what an existing file must begin with to be replaced.
std::string Signature(const std::string& report) {
  const std::string name = "\"model-inspect\"";
  return report.substr(0, report.find(name) + name.size());
}

// Whether the report `what` may be written at `path`; false with the
// line that says why appended to `said`.
bool MayWriteReport(const std::string& path, const char* what, const std::string& signature,
                    const std::vector<std::string>& others, std::string& said) {
  for (const std::string& other : others) {
    if (other.empty() || !SameFile(path, other)) continue;
    said += "model-inspect: '" + TerminalText(path) + "' is a file this run reads or writes; refusing to write the " +
            what + " report over it\n";
    return false;
  }
  if (!MayReplace(path, signature)) {
    said += "model-inspect: '" + TerminalText(path) + "' is not a " + what +
            " report of this tool; refusing to write the report over it\n";
    return false;
  }
  // A report that could not be written at the end (a folder that is not
  // there, or not to be written in) is said before the run: its folder
  // takes a temporary file now, removed as it goes out of scope.
  TemporaryFile probe;
  if (CreateTemporaryBeside(path, probe)) return true;
  said += "model-inspect: cannot write '" + TerminalText(path) + "': " + std::strerror(errno) + "\n";
  return false;
}

// Writes `text` whole at `path`; false with the line that says why in
// `said`.
bool WriteWhole(const std::string& path, const std::string& text, std::string& said) {
  TemporaryFile temporary;
  int error = CreateTemporaryBeside(path, temporary) ? 0 : errno;
  if (error == 0) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), temporary.file) != text.size()) error = errno != 0 ? errno : EIO;
    error = PutInPlace(temporary, path, error);
  }
  if (error == 0) return true;
  said += "model-inspect: cannot write '" + TerminalText(path) + "': " + std::strerror(error) + "\n";
  return false;
}

}  // namespace

bool ReportsAsked(const Reports& reports) { return !reports.junitFile.empty() || !reports.sarifFile.empty(); }

bool ReportsMayBeWritten(const Reports& reports, const std::vector<std::string>& others, std::string& said) {
  if (!reports.junitFile.empty() && !reports.sarifFile.empty() && SameFile(reports.junitFile, reports.sarifFile)) {
    said += "model-inspect: --junit and --sarif name one file, '" + TerminalText(reports.sarifFile) + "'\n";
    return false;
  }
  return (reports.junitFile.empty() || MayWriteReport(reports.junitFile, "JUnit", Signature(JunitText({})), others, said)) &&
         (reports.sarifFile.empty() || MayWriteReport(reports.sarifFile, "SARIF", Signature(SarifText({})), others, said));
}

void AddToReports(Reports& reports, const Json& record) {
  ReportedFile file;
  file.path = Utf8(Member(Member(record, "input"), "path"));
  file.key = RecordedKey(record);
  file.status = Utf8(Member(record, "status"));
  file.error = Utf8(Member(record, "error"));
  const Json& seconds = Member(Member(record, "seconds"), "total");
  file.seconds = seconds.is_number() ? seconds.get<double>() : 0;
  const Json& warnings = Member(record, "warnings");
  for (const Json& warning : warnings.is_array() ? warnings : Json::array())
    file.findings.push_back(
        {Utf8(Member(warning, "code")), Utf8(Member(warning, "severity")), Utf8(Member(warning, "message"))});
  reports.files.push_back(std::move(file));
}

RecordParts ReportParts() {
  return {{"error", true}, {"seconds", {{"total", true}}}, {"warnings", {{"code", true}, {"severity", true}, {"message", true}}}};
}

std::string JunitText(const std::vector<ReportedFile>& files) {
  size_t failures = 0;
  double seconds = 0;
  for (const ReportedFile& file : files) {
    failures += Failures(file) != 0 ? 1 : 0;
    seconds += file.seconds;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", seconds);
  const std::string counts = " tests=\"" + std::to_string(files.size()) + "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"0\" time=\"" + time + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"model-inspect\"" + counts +
                    ">\n  <testsuite name=\"model-inspect\"" + counts + ">\n";
  for (const ReportedFile& file : files) {
    std::snprintf(time, sizeof time, "%.3f", file.seconds);
    xml += "    <testcase classname=\"model-inspect\" name=\"" + Xml(file.path) + "\" time=\"" + time + "\"";
    if (Failures(file) == 0) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (file.status != "ok")
      xml += "      <failure type=\"" + Xml(file.status) + "\" message=\"" + Xml(file.error) + "\">" +
             Xml(file.status + ": " + file.error) + "</failure>\n";
    for (const ReportedFile::Finding& finding : file.findings)
      if (Fails(finding))
        xml += "      <failure type=\"" + Xml(finding.code) + "\" message=\"" + Xml(finding.message) + "\">" +
               Xml(finding.message) + "</failure>\n";
    xml += "    </testcase>\n";
  }
  return xml + "  </testsuite>\n</testsuites>\n";
}

std::string SarifText(const std::vector<ReportedFile>& files, const std::string& leastLevel, const std::string& root) {
  Json results = Json::array();
  Json rules = Json::array();
  std::vector<std::string> ruleIds;
  const auto result = [&](const std::string& id, const char* level, const std::string& text, const std::string& key) {
    if (LevelRank(level) < LevelRank(leastLevel)) return;
    if (std::find(ruleIds.begin(), ruleIds.end(), id) == ruleIds.end()) {
      ruleIds.push_back(id);
      rules.push_back({{"id", id}, {"shortDescription", {{"text", CodeDescription(id)}}}});
    }
    results.push_back({{"ruleId", id},
                       {"level", level},
                       {"message", {{"text", text}}},
                       {"locations", {{{"physicalLocation", {{"artifactLocation", ArtifactLocation(key)}}}}}}});
  };
  for (const ReportedFile& file : files) {
    if (file.status != "ok") result("IMPORT_FAILED", "error", file.status + ": " + file.error, file.key);
    for (const ReportedFile::Finding& finding : file.findings)
      result(finding.code, SarifLevel(finding.severity), finding.message, file.key);
  }
  Json sarif = {
      {"version", "2.1.0"},
      {"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
      {"runs",
       {{{"tool", {{"driver", {{"name", "model-inspect"}, {"version", MODEL_INSPECT_VERSION}, {"rules", rules}}}}},
         {"results", results}}}}};
  if (!root.empty())
    sarif["runs"][0]["originalUriBaseIds"] = {
        {kSarifRootBase, {{"uri", "file://" + UriPath(root.back() == '/' ? root : root + "/")}}}};
  return sarif.dump(1) + "\n";
}

bool WriteReports(const Reports& reports, std::string& said) {
  // By path, however the files finished.
  std::vector<ReportedFile> files = reports.files;
  std::stable_sort(files.begin(), files.end(), [](const ReportedFile& a, const ReportedFile& b) { return a.path < b.path; });
  // Both made before either is written, so that running out of memory
  // in the second leaves neither.
  const std::string junit = reports.junitFile.empty() ? "" : JunitText(files);
  const std::string sarif = reports.sarifFile.empty() ? "" : SarifText(files, reports.sarifLevel, reports.root);
  bool written = true;
  if (!reports.junitFile.empty()) written = WriteWhole(reports.junitFile, junit, said) && written;
  if (!reports.sarifFile.empty()) written = WriteWhole(reports.sarifFile, sarif, said) && written;
  return written;
}
