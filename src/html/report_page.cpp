// The HTML report: rows made from records, written into the page's data
// element, escaped for the script element they sit in.
#include "report_page.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// Lists in a row's details stop at this many entries; the rest are counted.
constexpr size_t kDetailItems = 16;
// Counted in bytes, so a cut may split a UTF-8 character; the replacing dump in ScriptSafe copes
// with the broken end.
constexpr size_t kMessageBytes = 300;

// The JSON text, safe inside <script>: no "<" at all, so neither
// "</script>" nor "<!--" can end or change the element.
std::string ScriptSafe(const Json& value) {
  // With `replace`, bytes that are not UTF-8 become the replacement character; the default handler
  // would throw on them.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  return safe;
}

// The first failure stays in page.error and turns later writes into nothing, so callers need not
// check each one; FinishPage reports it.
void Write(PageWriter& page, const std::string& text) {
  if (page.error == 0 && std::fwrite(text.data(), 1, text.size(), page.file) != text.size())
    page.error = errno != 0 ? errno : EIO;
}

// The extension in lower case without its dot: "x/Model.FBX" gives "fbx". A dot before the last
// slash belongs to a folder, so "a.b/c" gives "".
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Null for a missing member or a parent that is no object, so lookups can be nested without
// checks. The result is a copy.
Json At(const Json& object, const char* a, const char* b = nullptr) {
  if (!object.is_object() || !object.contains(a)) return nullptr;
  const Json& inner = object[a];
  if (b == nullptr) return inner;
  return inner.is_object() && inner.contains(b) ? inner[b] : Json(nullptr);
}

// The first kDetailItems of `list`, each made by `item`; the rest counted under `moreKey`.
template <typename Item>
void Capped(const Json& list, const char* key, const char* moreKey, Json& details, Item item) {
  // No list, no key. Of 20 entries, 16 are kept and 4 go under `moreKey`, which is left out when
  // nothing was dropped.
  if (!list.is_array()) return;
  Json kept = Json::array();
  for (size_t i = 0; i < list.size() && i < kDetailItems; ++i) kept.push_back(item(list[i]));
  details[key] = std::move(kept);
  if (list.size() > kDetailItems) details[moreKey] = list.size() - kDetailItems;
}

std::string Shortened(const Json& text) {
  std::string s = text.is_string() ? text.get<std::string>() : "";
  if (s.size() > kMessageBytes) s = s.substr(0, kMessageBytes) + "...";
  return s;
}

// Sections the record lacks leave their keys out, which keeps the rows of failed or sparse records
// short.
Json Details(const Json& record) {
  Json details = Json::object();
  if (record.contains("error")) details["e"] = Shortened(record["error"]);
  const Json counts = At(record, "scene", "counts");
  if (counts.is_object()) {
    Json c = Json::object();
    for (const char* key : {"nodes", "meshes", "materials", "embedded_textures", "vertices", "faces"})
      if (counts.contains(key)) c[key] = counts[key];
    details["c"] = c;
  }
  const Json box = At(record, "scene", "bounding_box");
  // Braces make an array here, [min, max]; the JSON library makes an object only when every
  // element is a pair that starts with a string.
  if (box.is_object()) details["b"] = {At(box, "min"), At(box, "max")};
  Capped(At(record, "materials"), "m", "mm", details, [](const Json& material) {
    Json textures = Json::array();
    for (const Json& t : At(material, "textures").is_array() ? material["textures"] : Json::array())
      textures.push_back({At(t, "type"), At(t, "path"), At(t, "found")});
    return Json{At(material, "name"), textures};
  });
  Capped(At(record, "meshes"), "h", "hm", details, [](const Json& mesh) {
    return Json{At(mesh, "name"), At(mesh, "vertices"), At(mesh, "faces"),
                At(mesh, "primitives").is_array() ? mesh["primitives"] : Json::array()};
  });
  Capped(At(record, "warnings"), "w", "wm", details, [](const Json& warning) {
    return Json{At(warning, "code"), At(warning, "severity"), Shortened(At(warning, "message"))};
  });
  if (record.value("cached", false)) details["cached"] = true;
  return details;
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// Where the previews are, seen from the page's folder.
std::string RelativeFolder(const std::string& folder, const std::string& page) {
  namespace fs = std::filesystem;
  // The overloads that take an error code do not throw for a file system error, such as a folder
  // that cannot be read.
  std::error_code error;
  const fs::path from = fs::weakly_canonical(fs::absolute(page, error).parent_path(), error);
  const fs::path to = fs::weakly_canonical(fs::absolute(folder, error), error);
  // From a page in /out/site, the folder /out/shots becomes "../shots". The result is empty when
  // no relative path exists, and then the absolute one is used.
  const fs::path relative = to.lexically_relative(from);
  return relative.empty() ? to.string() : relative.string();
}

// Reads `name` (standard input for "-"), a record a line, into the page;
// false after one line on `err`.
bool ReadRecords(const std::string& name, PageWriter& page, FILE* err) {
  FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "re");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  bool ok = true;
  unsigned long number = 0;
  // getline grows one buffer for all lines, freed once after the loop. It returns -1 both at the
  // end and on failure, which ferror tells apart below.
  for (ssize_t length; ok && (length = getline(&line, &capacity, in)) >= 0;) {
    ++number;
    const bool whole = length > 0 && line[length - 1] == '\n';
    // Without exceptions, a line that does not parse gives a discarded value, which is no object.
    // That test must come first below, as value() throws on anything else.
    const Json record = Json::parse(line, line + length, nullptr, false);
    if (record.is_object() && record.value("schema_version", 0) == kRecordSchemaVersion &&
        At(record, "tool", "name") == "model-inspect") {
      AddPageRow(page, record);
    } else if (!whole) {
      // Only the last line can lack its newline. It is still taken if it parses as a record;
      // otherwise it is passed over and the read goes on.
      std::fprintf(err, "model-inspect: '%s' line %lu is cut short (a killed run?); passed over\n", name.c_str(), number);
    } else if (length > 1) {
      // A line of length 1 is a bare newline and is skipped silently; any other foreign line
      // refuses the input.
      std::fprintf(err, "model-inspect: '%s' line %lu is not one of this tool's records\n", name.c_str(), number);
      ok = false;
    }
  }
  if (ok && std::ferror(in)) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", name.c_str(), std::strerror(errno));
    ok = false;
  }
  std::free(line);
  if (in != stdin) std::fclose(in);
  return ok;
}

}  // namespace

// Rows go to a temporary file beside `path`, so the rename in FinishPage stays within one folder;
// the process number keeps two runs apart. After success, add rows, then call FinishPage or
// AbandonPage.
bool StartPage(PageWriter& page, const std::string& path, FILE* err) {
  page.path = path;
  page.temporary = path + ".tmp-" + std::to_string(getpid());
  page.file = std::fopen(page.temporary.c_str(), "we");
  if (page.file == nullptr) {
    std::fprintf(err, "model-inspect: cannot write '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  Write(page, PageHead());
  Write(page, "{\"rows\":[\n");
  return true;
}

// A row is an array without names: each value is known by its place alone, so one that the record
// lacks stays as null and does not shift the others.
Json PageRow(const Json& record) {
  const std::string path = At(record, "input", "path").is_string() ? record["input"]["path"].get<std::string>() : "";
  Json codes = Json::array();
  for (const Json& warning : At(record, "warnings").is_array() ? record["warnings"] : Json::array()) {
    const Json code = At(warning, "code");
    // Each code is listed once, in order of first appearance: A, B, A gives [A, B].
    if (code.is_string() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return Json{path,
              At(record, "status"),
              Extension(path),
              At(record, "input", "size_bytes"),
              At(record, "seconds", "total"),
              At(At(record, "scene", "counts"), "vertices"),
              At(At(record, "scene", "counts"), "faces"),
              codes,
              At(record, "preview"),
              Details(record)};
}

void AddPageRow(PageWriter& page, const Json& record) {
  // The first record alone names the versions; this must be tested before the count goes up below.
  if (page.rows == 0) {
    page.tool = At(record, "tool", "version").is_string() ? record["tool"]["version"].get<std::string>() : "";
    page.library = At(record, "library", "version").is_string() ? record["library"]["version"].get<std::string>() : "";
  }
  // The comma goes before every row but the first, since JSON allows none after the last.
  Write(page, (page.rows++ == 0 ? "" : ",\n") + ScriptSafe(PageRow(record)));
}

bool FinishPage(PageWriter& page, const std::string& previewDir, const std::string& stopped, FILE* err) {
  // Without rows, or when the first record gave no version, this program's own versions stand in.
  Json meta = {{"tool", page.tool.empty() ? std::string(MODEL_INSPECT_VERSION) : page.tool},
               {"library", page.library.empty() ? LibraryVersion() : page.library},
               {"generated", Now()}};
  if (!previewDir.empty()) meta["previews"] = RelativeFolder(previewDir, page.path);
  if (!stopped.empty()) meta["stopped"] = stopped;
  Write(page, "\n],\"meta\":" + ScriptSafe(meta) + "}");
  Write(page, PageTail());
  // Cleared so that an old errno is not taken for the cause of a failed flush; a failure that sets
  // none counts as EIO.
  errno = 0;
  if (std::fflush(page.file) != 0 && page.error == 0) page.error = errno != 0 ? errno : EIO;
  // Closed even after an error, as closing can report a late write failure too; the first error is
  // the one kept.
  if (std::fclose(page.file) != 0 && page.error == 0) page.error = errno != 0 ? errno : EIO;
  page.file = nullptr;
  // Only a page written in full takes the final name, so after a failure an earlier page at that
  // path is still there.
  if (page.error == 0 && std::rename(page.temporary.c_str(), page.path.c_str()) != 0) page.error = errno;
  if (page.error == 0) return true;
  std::fprintf(err, "model-inspect: cannot write '%s': %s\n", page.path.c_str(), std::strerror(page.error));
  std::remove(page.temporary.c_str());
  return false;
}

// Also works when StartPage could not open the file: there is then nothing to close, and removing
// a missing file does no harm.
void AbandonPage(PageWriter& page) {
  if (page.file != nullptr) std::fclose(page.file);
  page.file = nullptr;
  if (!page.temporary.empty()) std::remove(page.temporary.c_str());
}

// Returns 2 when the page cannot be opened or an input is refused, 1 when finishing it fails, else
// 0. One refused input drops the whole page, rows already added included.
int RunHtmlReport(const Options& options, FILE* err) {
  PageWriter page;
  if (!StartPage(page, options.htmlReport, err)) return kExitUsage;
  const std::vector<std::string> inputs = options.htmlInputs.empty() ? std::vector<std::string>{"-"} : options.htmlInputs;
  for (const std::string& input : inputs) {
    if (!ReadRecords(input, page, err)) {
      AbandonPage(page);
      return kExitUsage;
    }
  }
  return FinishPage(page, options.batch.previewDir, "", err) ? 0 : 1;
}
