// What the page says of every record (counts, formats, distributions, the
// slowest and largest, failures and warnings, missing textures), worked
// out here from the rows, one at a time, so that it holds for every record
// however few of them the table can list.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <simdjson.h>

#include "page/document.h"
#include "page/rows.h"
#include "paths.h"

namespace {

// As the page's script reads a row: its fields by position, its details
// by their keys' positions.
constexpr size_t Field(PageColumn column) { return static_cast<size_t>(column); }
constexpr size_t kPath = Field(PageColumn::kPath), kStatus = Field(PageColumn::kStatus), kSize = Field(PageColumn::kSize),
                 kSeconds = Field(PageColumn::kSeconds), kCodes = Field(PageColumn::kCodes),
                 kDetails = Field(PageColumn::kDetails);
constexpr size_t kSource = DetailIndex("g"), kGeometry = DetailIndex("t");
// Up to 100 generators are written out, each with the first five different unit texts met. A sixth
// kind still counts in the generator's files but gets no entry of its own.
constexpr size_t kGenerators = 100, kGeneratorUnits = 5;
constexpr size_t kError = DetailIndex("e"), kWarnings = DetailIndex("w"), kCached = DetailIndex("cached"),
                 kMissing = DetailIndex("x"), kMissingMore = DetailIndex("xm");
constexpr size_t kTopFiles = 10;
constexpr size_t kCodeFiles = 50;
// Far fewer groups are written than are tracked (100 of up to 10000), since which ones have the
// most files is known only after the last row.
constexpr size_t kGroups = 100, kGroupFiles = 10;
// Groups, codes and generators told apart; a file's past them is counted
// apart (groups) or left out (the others), so memory stays bounded.
constexpr size_t kTrackedGroups = 10000, kTrackedNames = 10000;
// The limit cuts between files, not inside one: AddMissing lists a file's textures together or
// leaves them all out.
constexpr size_t kMissingRows = 1000;
constexpr int kBins = 24;

// Keeps the ten largest values, the earlier file first among equals (the
// path copied only for a file that is kept).
void Rank(std::vector<PageSummary::Ranked>& top, double value, unsigned long long order, const std::string& path,
          long long row) {
  // `order` is the running number of the file, different for each row, so equal values still have
  // one fixed order and the result doesn't depend on how the sort breaks ties.
  const auto before = [](const PageSummary::Ranked& a, const PageSummary::Ranked& b) {
    return a.value != b.value ? a.value > b.value : a.order < b.order;
  };
  PageSummary::Ranked entry{value, order, std::string(), row};
  // The list is kept sorted, so its last entry is the weakest. With ten kept and 3.0 last, a later
  // file with 3.0 is refused here and one with 3.1 goes on.
  if (top.size() == kTopFiles && !before(entry, top.back())) return;
  entry.path = path;
  // Inserting in sorted place keeps the last entry the weakest, which the test above relies on.
  top.insert(std::upper_bound(top.begin(), top.end(), entry, before), std::move(entry));
  if (top.size() > kTopFiles) top.pop_back();
}

// The sorted value at the p-th fraction, as the page always took it, of
// the values counted in `counts`.
Json Percentile(const std::map<double, unsigned long long>& counts, double p) {
  // The map stands for a sorted list with repeats: each key is a value and its count says how
  // often it occurred, so equal values take one entry.
  unsigned long long values = 0;
  for (const auto& [value, count] : counts) values += count;
  if (values == 0) return nullptr;
  // A position from 0. Of 4 values the median is at ceil(2) - 1 = 1, the lower of the middle two;
  // of 10 values the 95th percentile is at ceil(9.5) - 1 = 9, the last. `p` must be above 0, since
  // the subtraction is unsigned.
  const unsigned long long at =
      std::min(values - 1, static_cast<unsigned long long>(std::ceil(p * static_cast<double>(values))) - 1);
  unsigned long long seen = 0;
  // `seen` covers the positions up to and including this key. With counts {1: 3, 2: 2} and `at` 2,
  // the first key brings it to 3, so the answer is 1.
  for (const auto& [value, count] : counts)
    if ((seen += count) > at) return value;
  return nullptr;
}

// A histogram on a log axis: how many values, how many zeros, the log10 of
// the smallest and largest positive value and kBins counts between them.
Json Histogram(const PageSummary::Distribution& d) {
  // True also when there are no values at all (0 == 0). No positive value means BoundDistributions
  // never set the low and high ends, so they are given as null.
  if (d.zeros == d.values) return {d.values, d.zeros, nullptr, nullptr, Json::array()};
  return {d.values, d.zeros, d.low, d.high, d.bins};
}

Json RankedJson(const std::vector<PageSummary::Ranked>& top) {
  // Begun as an array rather than a default Json, so that an empty list is written as [] and not
  // as null. The other lists here do the same.
  Json list = Json::array();
  for (const PageSummary::Ranked& entry : top) list.push_back({entry.path, entry.value, entry.row});
  return list;
}

void AddToGroup(PageSummary& summary, const std::string& key, const std::string& title, bool failure,
                const std::string& path, long long row) {
  const auto found = summary.groupAt.find(key);
  // Only a key not seen before is refused at the limit; groups already tracked go on counting.
  if (found == summary.groupAt.end() && summary.groups.size() >= kTrackedGroups) {
    ++summary.untracked;
    return;
  }
  // The map holds a position, not a pointer, because the vector moves its entries as it grows. The
  // position is the size before the push_back below, so the two must stay together.
  auto [at, added] = summary.groupAt.try_emplace(key, summary.groups.size());
  if (added) summary.groups.push_back({title, failure, 0, Json::array(), 0});
  PageSummary::Group& group = summary.groups[at->second];
  // Rows come one at a time, so a file that gives the same warning twice does so before the next
  // file begins. Remembering the last file's number is enough, with no set of files for each
  // group.
  if (!added && group.lastFile == summary.files) return;  // once a file
  group.lastFile = summary.files;
  ++group.files;
  if (group.first.size() < kGroupFiles) group.first.push_back({path, row});
}

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;

// Number gives 0 both for a real 0 and for a value that is no number; callers that must tell them
// apart ask here first.
bool IsNumber(const Node& value) {
  const NodeType type = value.type();
  return type == NodeType::INT64 || type == NodeType::UINT64 || type == NodeType::DOUBLE;
}

// The number (0 when none), as the JSON library's get<double> gives it.
double Number(const Node& value) {
  // The type is tested before the cast because simdjson throws when a value can't be converted.
  // Whole numbers beyond 2^53 may be rounded in the double.
  switch (value.type()) {
    case NodeType::INT64: return static_cast<double>(int64_t(value));
    case NodeType::UINT64: return static_cast<double>(uint64_t(value));
    case NodeType::DOUBLE: return double(value);
    default: return 0;
  }
}

// The view points into the parsed document, so it must be copied to be kept past it. Empty text
// and a value that is not text look the same to the caller.
std::string_view TextOf(const Node& value) {
  return value.type() == NodeType::STRING ? std::string_view(value) : std::string_view();
}

// The value as the JSON library parses its text (a whole number not below
// zero unsigned).
Json NodeJson(const Node& value) {
  // Calls itself for each element and member, as deep as the value nests.
  switch (value.type()) {
    case NodeType::ARRAY: {
      Json array = Json::array();
      for (const Node item : simdjson::dom::array(value)) array.push_back(NodeJson(item));
      return array;
    }
    case NodeType::OBJECT: {
      Json object = Json::object();
      // Members are assigned by name, so of two with the same name the last one stands.
      for (const simdjson::dom::key_value_pair member : simdjson::dom::object(value))
        object[std::string(member.key)] = NodeJson(member.value);
      return object;
    }
    case NodeType::INT64: {
      const int64_t number(value);
      return number < 0 ? Json(number) : Json(static_cast<uint64_t>(number));
    }
    case NodeType::UINT64: return uint64_t(value);
    case NodeType::DOUBLE: return double(value);
    case NodeType::STRING: return std::string(std::string_view(value));
    case NodeType::BOOL: return bool(value);
    case NodeType::NULL_VALUE: break;
  }
  return nullptr;
}

// A row as the summary reads it: its fields, and its details (null past
// their end).
struct SummaryFields {
  Node fields[kDetails + 1];
  Node details[std::size(kDetailKeys)];
  // Stays 0 when the row's details are no array, and Detail then gives nullptr for each key.
  size_t detailCount = 0;
  // A null in the row and a position past the end both come back as nullptr, so callers need one
  // test for "not given". The pointer is into this struct and lives as long as it does.
  const Node* Detail(size_t key) const { return key < detailCount && details[key].type() != NodeType::NULL_VALUE ? &details[key] : nullptr; }
};

// Expects a fresh `out`, since details are appended from its detailCount. False means the row is
// no array or too short, and the caller then counts nothing of it.
bool ReadFields(const Node& row, SummaryFields& out) {
  if (row.type() != NodeType::ARRAY) return false;
  const simdjson::dom::array fields(row);
  // Details are the last field read: a row must reach that far, and fields after it are passed
  // over.
  if (fields.size() <= kDetails) return false;
  size_t at = 0;
  for (const Node field : fields) {
    if (at <= kDetails) out.fields[at] = field;
    ++at;
  }
  const Node& details = out.fields[kDetails];
  if (details.type() != NodeType::ARRAY) return true;
  // Details beyond the known keys are dropped, which keeps the writes inside the array.
  for (const Node detail : simdjson::dom::array(details))
    if (out.detailCount < std::size(out.details)) out.details[out.detailCount++] = detail;
  return true;
}

// A warning's group: its key and title (none for a warning that is not
// code, severity and message).
std::pair<std::string, std::string> WarningGroup(const Json& warning) {
  // An empty key is the sign for "no group"; AddProblems skips such a warning.
  if (!warning.is_array() || warning.size() < 3) return {};
  const auto text = [](const Json& part) { return part.is_string() ? part.get<std::string>() : part.dump(); };
  // The leading "w" keeps warnings apart from the failures, whose keys begin with "s". The key is
  // the whole warning, so two that differ only in a fourth element share a title but not a group.
  // Bytes that are not UTF-8 are replaced, where a plain dump would throw. A warning ["A", "low",
  // "text"] is titled "A (low): text".
  return {"w" + warning.dump(-1, ' ', false, Json::error_handler_t::replace),
          text(warning[0]) + " (" + text(warning[1]) + "): " + text(warning[2])};
}

void AddProblems(PageSummary& summary, const SummaryFields& row, const std::string& path, long long written,
                 const Json& warningTable) {
  const std::string status(TextOf(row.fields[kStatus]));
  if (status != "ok") {
    const std::string text(row.Detail(kError) != nullptr ? TextOf(*row.Detail(kError)) : std::string_view());
    AddToGroup(summary, "s" + Json::array({status, text}).dump(), status + ": " + (text.empty() ? "(no error given)" : text),
               true, path, written);
  }
  // Not limited to failures: a file that is ok and one that failed both have their warnings
  // grouped.
  const Node* warnings = row.Detail(kWarnings);
  if (warnings == nullptr || warnings->type() != NodeType::ARRAY) return;
  // The table's keys and titles are made once and shared by all rows, and made again when its size
  // changes. Only the size is compared, so the caller must pass the same table throughout, or one
  // that has grown.
  if (summary.tableGroups.size() != warningTable.size()) {
    summary.tableGroups.clear();
    for (const Json& warning : warningTable) summary.tableGroups.push_back(WarningGroup(warning));
  }
  for (const Node reference : simdjson::dom::array(*warnings)) {
    const double number = Number(reference);
    // A reference is either a position in the table or a warning written out in the row. IsNumber
    // is needed because Number gives 0 for the latter, which would read as the table's first
    // entry.
    const bool listed = IsNumber(reference) && number >= 0 && number < static_cast<double>(warningTable.size());
    // A number outside the table comes here too; it is no array, so WarningGroup returns an empty
    // key and it is left out below.
    const std::pair<std::string, std::string> own = listed ? std::pair<std::string, std::string>() : WarningGroup(NodeJson(reference));
    const auto& [key, title] = listed ? summary.tableGroups[static_cast<size_t>(number)] : own;
    if (!key.empty()) AddToGroup(summary, key, title, false, path, written);
  }
}

void AddMissing(PageSummary& summary, const SummaryFields& row, const std::string& path) {
  const Node* missing = row.Detail(kMissing);
  if (missing == nullptr || missing->type() != NodeType::ARRAY) return;
  const simdjson::dom::array textures(*missing);
  const unsigned long long more =
      row.Detail(kMissingMore) != nullptr ? static_cast<unsigned long long>(Number(*row.Detail(kMissingMore))) : 0;
  ++summary.missingFiles;
  // The total takes in the textures the row names and the ones it only counts, while the latter
  // are also kept by themselves.
  summary.missingTotal += textures.size() + more;
  summary.missingUnlisted += more;
  // With 995 rows held, a file with 10 textures is left out whole, and a later one with 5 still
  // fits. The totals above already include the file either way.
  if (summary.missingRows.size() + textures.size() > kMissingRows) {
    ++summary.missingFilesLeft;
    return;
  }
  for (const Node texture : textures) {
    const Json item = NodeJson(texture);
    summary.missingRows.push_back({path, item[0], item[1]});
  }
}

// The files by the tool that wrote them, each generator with its units
// and axes ("0.0254 m a unit, +Z up"; the first few kinds).
void AddGenerator(PageSummary& summary, const Node* given) {
  if (given == nullptr || given->type() != NodeType::ARRAY || simdjson::dom::array(*given).size() < 4) return;
  Node source[4];
  size_t count = 0;
  for (const Node item : simdjson::dom::array(*given))
    if (count < 4) source[count++] = item;
  // Told apart as the values are: a name by its text, anything else by
  // how it is written.
  const bool named = source[0].type() == NodeType::STRING;
  // The first letter keeps a generator named "null" (key "snull") apart from a null value (key
  // "vnull").
  std::string name(1, named ? 's' : 'v');
  if (named)
    name += std::string_view(source[0]);
  else
    AppendNode(&source[0], name);
  // The size is tested first, so the extra lookup is made only once the limit is reached.
  if (summary.generators.size() >= kTrackedNames && summary.generatorAt.count(name) == 0) return;
  auto [at, added] = summary.generatorAt.try_emplace(name, summary.generators.size());
  // A name that is not text is shown as null, though its key still tells such values apart.
  if (added) summary.generators.push_back({named ? Json(std::string(std::string_view(source[0]))) : Json(nullptr), 0, {}});
  PageSummary::Generator& generator = summary.generators[at->second];
  ++generator.files;
  std::string units;
  AppendNode(&source[1], units);
  units = IsNumber(source[1]) ? units + " m a unit" : "no units";
  if (source[2].type() == NodeType::STRING) units.append(", ").append(std::string_view(source[2])).append(" up");
  if (source[3].type() == NodeType::STRING) units.append(", ").append(std::string_view(source[3])).append(" front");
  // A plain search will do, with no more than kGeneratorUnits entries to go through.
  for (auto& [text, files] : generator.units) {
    if (text != units) continue;
    ++files;
    return;
  }
  if (generator.units.size() < kGeneratorUnits) generator.units.emplace_back(units, 1);
}

// The file's codes, each counted with its first files.
void AddCodes(PageSummary& summary, const Node& codes, const std::string& path) {
  if (codes.type() != NodeType::ARRAY) return;
  for (const Node code : simdjson::dom::array(codes)) {
    if (code.type() != NodeType::STRING) continue;
    const std::string name{std::string_view(code)};
    if (summary.codes.size() >= kTrackedNames && summary.codeAt.count(name) == 0) continue;
    auto [at, added] = summary.codeAt.try_emplace(name, summary.codes.size());
    if (added) summary.codes.push_back({name, 0, Json::array()});
    PageSummary::Code& entry = summary.codes[at->second];
    // Counts each entry in the row's list. Unlike AddToGroup, this relies on a row listing a code
    // once.
    ++entry.files;
    if (entry.first.size() < kCodeFiles) entry.first.push_back(path);
  }
}

// The file in its format's counts, and the slowest and largest.
void AddFormat(PageSummary& summary, const SummaryFields& row, const std::string& path, const std::string& status,
               long long written) {
  const Node& size = row.fields[kSize];
  const Node& seconds = row.fields[kSeconds];
  const std::string format = ExtensionOf(path);
  // Files without an extension are gathered under the empty name.
  auto [format_at, newFormat] = summary.formatAt.try_emplace(format, summary.formats.size());
  if (newFormat) summary.formats.push_back({format, 0, 0, 0, {}});
  PageSummary::Format& f = summary.formats[format_at->second];
  ++f.files;
  f.ok += status == "ok" ? 1 : 0;
  f.size += Number(size);
  // Each different time is a key with its count, the form Percentile reads.
  if (IsNumber(seconds)) ++f.seconds[Number(seconds)];
  if (IsNumber(seconds)) Rank(summary.slowest, Number(seconds), summary.files, path, written);
  // Only a real number is ranked, so a file without a size does not enter the list as 0, though it
  // adds 0 to the sums.
  if (IsNumber(size)) Rank(summary.largest, Number(size), summary.files, path, written);
}

Json GeneratorsJson(PageSummary& summary) {
  std::stable_sort(summary.generators.begin(), summary.generators.end(),
                   [](const PageSummary::Generator& a, const PageSummary::Generator& b) { return a.files > b.files; });
  Json generators = Json::array();
  // The cut comes after the sort, so the generators left out are those with the fewest files.
  for (size_t i = 0; i < summary.generators.size() && i < kGenerators; ++i) {
    const PageSummary::Generator& generator = summary.generators[i];
    Json units = Json::array();
    for (const auto& [text, files] : generator.units) units.push_back({text, files});
    generators.push_back({generator.name, generator.files, std::move(units)});
  }
  return generators;
}

}  // namespace

// The tests go from strongest to weakest: a row that is not ok is a failure whatever its codes,
// and codes matter only for the rest.
RowNeed NeedOf(const Json& row) {
  if (row.size() <= kCodes) return RowNeed::kRest;
  if (row[kStatus] != "ok") return RowNeed::kFailure;
  if (!row[kCodes].is_array() || row[kCodes].empty()) return RowNeed::kRest;
  // The whole list is searched, so RULE_BROKEN decides wherever it stands; any other codes alone
  // give kWarnings.
  for (const Json& code : row[kCodes])
    if (code == "RULE_BROKEN") return RowNeed::kRuleBroken;
  return RowNeed::kWarnings;
}

// The first of two passes: it must have seen every entry before CountDistributions sees one,
// because the bins are laid between the final low and high.
void BoundDistributions(PageSummary& summary, const PageEntry& entry) {
  for (size_t i = 0; i < std::size(summary.distributions); ++i) {
    PageSummary::Distribution& d = summary.distributions[i];
    const double v = entry.values[i];
    if (std::isnan(v)) continue;
    ++d.values;
    // A value not above 0 has no place on a log axis and is counted in `zeros` instead, so
    // positive values exist just when `zeros` is below `values`.
    if (v > 0) {
      d.low = std::min(d.low, std::log10(v));
      d.high = std::max(d.high, std::log10(v));
    } else {
      ++d.zeros;
    }
  }
}

// The second pass, over the same entries as BoundDistributions. A value below the low found there
// would give a negative bin.
void CountDistributions(PageSummary& summary, const PageEntry& entry) {
  for (size_t i = 0; i < std::size(summary.distributions); ++i) {
    PageSummary::Distribution& d = summary.distributions[i];
    const double v = entry.values[i];
    if (std::isnan(v) || !(v > 0)) continue;
    if (d.bins.empty()) d.bins.assign(kBins, 0);
    // When all positive values are equal the span would be 0; the small floor avoids dividing by
    // it and puts them in the first bin.
    const double span = std::max(d.high - d.low, 1e-9);
    // With values from 1 to 100, low is 0 and high 2: 10 falls in bin 1 / 2 * 24 = 12. The
    // largest, 100, comes out as 24, one past the end, and the min brings it back to 23.
    ++d.bins[static_cast<size_t>(std::min(kBins - 1, static_cast<int>(std::floor((std::log10(v) - d.low) / span * kBins))))];
  }
}

void AddToSummary(PageSummary& summary, const simdjson::dom::element& row, long long written, const Json& warningTable) {
  SummaryFields fields;
  if (!ReadFields(row, fields)) return;
  const std::string path(TextOf(fields.fields[kPath]));
  const std::string status(TextOf(fields.fields[kStatus]));
  // Raised before the calls below, which use it as this file's number: for ties in Rank, for once
  // a file in AddToGroup, and in AddGeometry.
  ++summary.files;
  summary.size += Number(fields.fields[kSize]);
  summary.seconds += Number(fields.fields[kSeconds]);
  // That the detail is there marks the file as cached, even when its value is 0; the value itself
  // is added to the lookups.
  if (const Node* lookup = fields.Detail(kCached); lookup != nullptr) {
    ++summary.cached;
    summary.lookups += Number(*lookup);
  }
  auto [status_at, newStatus] = summary.statusAt.try_emplace(status, summary.statuses.size());
  if (newStatus) summary.statuses.emplace_back(status, 0);
  ++summary.statuses[status_at->second].second;
  AddFormat(summary, fields, path, status, written);
  AddCodes(summary, fields.fields[kCodes], path);
  AddProblems(summary, fields, path, written, warningTable);
  AddMissing(summary, fields, path);
  AddGenerator(summary, fields.Detail(kSource));
  AddGeometry(summary.geometry, fields.Detail(kGeometry), status == "ok", path, written, summary.files);
}

namespace {

Json StatusesJson(const PageSummary& summary) {
  Json statuses = Json::array();
  for (const auto& [status, count] : summary.statuses) statuses.push_back({status, count});
  return statuses;
}

// Each format: files, ok, median and 95th percentile seconds, bytes; the
// most files first.
Json FormatsJson(PageSummary& summary) {
  std::stable_sort(summary.formats.begin(), summary.formats.end(),
                   [](const PageSummary::Format& a, const PageSummary::Format& b) { return a.files > b.files; });
  Json formats = Json::array();
  // Percentile gives null for a format in which no file has a time.
  for (PageSummary::Format& f : summary.formats)
    formats.push_back({f.name, f.files, f.ok, Percentile(f.seconds, 0.5), Percentile(f.seconds, 0.95), f.size});
  return formats;
}

Json CodesJson(PageSummary& summary) {
  std::stable_sort(summary.codes.begin(), summary.codes.end(),
                   [](const PageSummary::Code& a, const PageSummary::Code& b) { return a.files > b.files; });
  Json codes = Json::array();
  // Every tracked code is written, with no shorter limit as groups and generators have.
  for (const PageSummary::Code& code : summary.codes) codes.push_back({code.name, code.files, code.first});
  return codes;
}

// The first kGroups groups: failures first, then the most files.
Json GroupsJson(PageSummary& summary) {
  // Because failures sort first, a hundred failure groups would leave no room for warnings in the
  // list.
  std::stable_sort(summary.groups.begin(), summary.groups.end(), [](const PageSummary::Group& a, const PageSummary::Group& b) {
    return a.failure != b.failure ? a.failure : a.files > b.files;
  });
  Json groups = Json::array();
  for (size_t i = 0; i < summary.groups.size() && i < kGroups; ++i) {
    const PageSummary::Group& group = summary.groups[i];
    groups.push_back({group.title, group.failure ? "failure" : "warning", group.files, group.first});
  }
  return groups;
}

}  // namespace

// Call it after the last AddToSummary. The sorts reorder formats, codes, groups and generators in
// place, so the positions kept in formatAt, codeAt, groupAt and generatorAt no longer match, and a
// row added later would be counted in the wrong entries.
Json SummaryJson(PageSummary& summary) {
  const PageSummary::Distribution* d = summary.distributions;
  // "problem_groups" counts all tracked groups, so it can be more than the number listed under
  // "problems".
  return {{"files", summary.files},
          {"size", summary.size},
          {"seconds", summary.seconds},
          {"cached", summary.cached},
          {"lookups", summary.lookups},
          {"statuses", StatusesJson(summary)},
          {"formats", FormatsJson(summary)},
          {"histograms", {Histogram(d[0]), Histogram(d[1]), Histogram(d[2]), Histogram(d[3]), Histogram(d[4])}},
          {"slowest", RankedJson(summary.slowest)},
          {"largest", RankedJson(summary.largest)},
          {"codes", CodesJson(summary)},
          {"problems", GroupsJson(summary)},
          {"problem_groups", summary.groups.size()},
          {"problem_files_untold", summary.untracked},
          {"generators", GeneratorsJson(summary)},
          {"geometry", GeometryJson(summary.geometry)},
          {"missing",
           {{"rows", summary.missingRows},
            {"total", summary.missingTotal},
            {"files", summary.missingFiles},
            {"files_left", summary.missingFilesLeft},
            {"unlisted", summary.missingUnlisted}}}};
}
