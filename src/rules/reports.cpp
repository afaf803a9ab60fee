// JUnit XML and SARIF 2.1.0 from records.
#include "rules/reports.h"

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

// XML's escapes; control characters XML 1.0 cannot hold as U+FFFD.
std::string Xml(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          escaped += "\xef\xbf\xbd";
        else
          escaped += c;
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

// A relative URI reference of a path: each byte outside the unreserved
// characters and '/' %-escaped.
std::string Uri(const std::string& path) {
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

bool WriteWhole(const std::string& path, const std::string& text, FILE* err) {
  TemporaryFile temporary;
  int error = CreateTemporaryBeside(path, temporary) ? 0 : errno;
  if (error == 0) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), temporary.file) != text.size()) error = errno != 0 ? errno : EIO;
    error = PutInPlace(temporary, path, error);
  }
  if (error == 0) return true;
  std::fprintf(err, "model-inspect: cannot write '%s': %s\n", path.c_str(), std::strerror(error));
  return false;
}

}  // namespace

bool ReportsAsked(const Reports& reports) { return !reports.junitFile.empty() || !reports.sarifFile.empty(); }

void AddToReports(Reports& reports, const Json& record) {
  ReportedFile file;
  file.path = Utf8(Member(Member(record, "input"), "path"));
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

std::string SarifText(const std::vector<ReportedFile>& files) {
  Json results = Json::array();
  Json rules = Json::array();
  std::vector<std::string> ruleIds;
  const auto result = [&](const std::string& id, const char* level, const std::string& text, const std::string& path) {
    if (std::find(ruleIds.begin(), ruleIds.end(), id) == ruleIds.end()) {
      ruleIds.push_back(id);
      rules.push_back({{"id", id}});
    }
    results.push_back({{"ruleId", id},
                       {"level", level},
                       {"message", {{"text", text}}},
                       {"locations", {{{"physicalLocation", {{"artifactLocation", {{"uri", Uri(path)}}}}}}}}});
  };
  for (const ReportedFile& file : files) {
    if (file.status != "ok") result("IMPORT_FAILED", "error", file.status + ": " + file.error, file.path);
    for (const ReportedFile::Finding& finding : file.findings)
      result(finding.code, SarifLevel(finding.severity), finding.message, file.path);
  }
  const Json sarif = {
      {"version", "2.1.0"},
      {"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
      {"runs",
       {{{"tool", {{"driver", {{"name", "model-inspect"}, {"version", MODEL_INSPECT_VERSION}, {"rules", rules}}}}},
         {"results", results}}}}};
  return sarif.dump(1) + "\n";
}

bool WriteReports(const Reports& reports, FILE* err) {
  // By path, however the files finished.
  std::vector<ReportedFile> files = reports.files;
  std::stable_sort(files.begin(), files.end(), [](const ReportedFile& a, const ReportedFile& b) { return a.path < b.path; });
  bool written = true;
  if (!reports.junitFile.empty()) written = WriteWhole(reports.junitFile, JunitText(files), err) && written;
  if (!reports.sarifFile.empty()) written = WriteWhole(reports.sarifFile, SarifText(files), err) && written;
  return written;
}
