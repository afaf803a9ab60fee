// Rules checked against a record's own fields, and the record marked with
// what it breaks: a record is all a rule looks at, so rules hold alike for
// a fresh run, a cached record and records read back.
#include "rules/rules.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "rules/reports.h"
#include "rules/rule_table.h"

using namespace rules_internal;

bool CheckRules(const Rules& rules, const Json& record, std::vector<std::string>& broken, std::string& fault) {
  // Read as a record read back is: one reading of the rules for both.
  const std::string line = DumpRecord(record);
  simdjson::dom::parser parser;
  Node document;
  if (const simdjson::error_code error = parser.parse(line).get(document); error != simdjson::SUCCESS) {
    broken.clear();
    fault = std::string("its JSON cannot be read again: ") + simdjson::error_message(error);
    return false;
  }
  return CheckDocumentRules(rules, RecordedPath(record), document, broken, fault);
}

bool NoRules(const Rules& rules) {
  return std::all_of(rules.budgets.begin(), rules.budgets.end(), [](const Budget& budget) { return budget.rules.empty(); });
}

RecordParts RuleParts(const Rules& rules) {
  RecordParts parts = {{"warnings", {{"code", true}}}};  // for BreaksRules
  for (const Budget& budget : rules.budgets)
    for (const Rule& rule : budget.rules) parts = BothParts(parts, Json::parse(RuleDefAt(rule.known).reads));
  return parts;
}

namespace {

// The array `key` of `object`, or an empty one.
const Json& Items(const Json& object, const char* key) {
  static const Json kNone = Json::array();
  const Json& items = Member(object, key);
  return items.is_array() ? items : kNone;
}

bool IsText(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

std::string BrokenRuleNames(const std::vector<std::string>& broken) {
  std::vector<std::string> names;
  for (const std::string& text : broken) {
    // Each text begins with its rule's name; a fault names none.
    std::string name = text.compare(0, 15, "the rules canno") == 0 ? "rules that cannot be checked"
                                                                  : text.substr(0, text.find(' '));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

void SetBrokenRules(Json& record, const std::vector<std::string>& broken) {
  // A record checked before is checked afresh.
  if (!record["warnings"].is_array()) record["warnings"] = Json::array();
  Json& warnings = record["warnings"];
  warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                [](const Json& warning) { return IsText(Member(warning, "code"), "RULE_BROKEN"); }),
                 warnings.end());
  for (const std::string& text : broken) warnings.push_back(Warning("RULE_BROKEN", "error", text));
}

namespace {

// A RULE_BROKEN warning as DumpRecord writes it: the text before its
// message and after, from Warning itself, so that only the message is
// written anew for each.
struct WarningFrame {
  std::string before, after;
};

WarningFrame BrokenFrame() {
  const std::string whole = DumpRecord(Warning("RULE_BROKEN", "error", ""));
  const size_t at = whole.find("\"message\":\"\"") + std::strlen("\"message\":");
  return {whole.substr(0, at), whole.substr(at + 2)};
}

// The line with the warnings `keep` says kept and `broken` after them, as
// LineWithBrokenRules, appended to `out`; made again whole from the line
// when it cannot be spliced (no list of warnings, or none that `keep` is
// of).
void SpliceBroken(std::string_view line, const std::vector<bool>* keep, const std::vector<std::string>& broken,
                  std::string& out) {
  if (keep != nullptr) {
    static const WarningFrame frame = BrokenFrame();  // a constant, made once
    std::string added;
    for (const std::string& text : broken) {
      if (!added.empty()) added += ',';
      added += frame.before;
      AppendJsonText(text, added);
      added += frame.after;
    }
    if (SpliceItems(line, "warnings", *keep, added, out)) return;
  }
  Json checked = ParseRecordLine(line, nullptr);
  SetBrokenRules(checked, broken);
  out += DumpRecord(checked);
}

}  // namespace

void LineWithBrokenRules(std::string_view line, const Json& record, const std::vector<std::string>& broken,
                         std::string& out) {
  const Json& warnings = Member(record, "warnings");
  std::vector<bool> keep;
  if (warnings.is_array()) {
    keep.reserve(warnings.size());
    for (const Json& warning : warnings) keep.push_back(!IsText(Member(warning, "code"), "RULE_BROKEN"));
  }
  out.clear();
  SpliceBroken(line, warnings.is_array() ? &keep : nullptr, broken, out);
}

bool DocumentLineWithBrokenRules(std::string_view line, const simdjson::dom::element& record,
                                 const std::vector<std::string>& broken, std::string& out) {
  const Found warnings = Get(record, "warnings");
  const bool list = warnings && warnings->type() == NodeType::ARRAY;
  std::vector<bool> keep;
  bool told = false;  // of a rule broken before
  if (list) {
    for (const Node warning : simdjson::dom::array(*warnings)) {
      const bool rule = IsText(Get(warning, "code"), "RULE_BROKEN");
      keep.push_back(!rule);
      told = told || rule;
    }
  }
  if (broken.empty() && !told) return false;
  SpliceBroken(line, list ? &keep : nullptr, broken, out);
  return true;
}

bool BreaksRules(const Json& record) {
  for (const Json& warning : Items(record, "warnings"))
    if (IsText(Member(warning, "code"), "RULE_BROKEN")) return true;
  return false;
}

namespace {

// Whether the record's document holds a RULE_BROKEN.
bool DocumentBreaksRules(const simdjson::dom::element& record) {
  const Found warnings = Get(record, "warnings");
  if (!warnings || warnings->type() != NodeType::ARRAY) return false;
  for (const Node warning : simdjson::dom::array(*warnings))
    if (rules_internal::IsText(Get(warning, "code"), "RULE_BROKEN")) return true;
  return false;
}

// The rules' verdict on the record, a fault among the rules it breaks.
RuleVerdict Verdict(const Rules& rules, const Json& record, const simdjson::dom::element* document,
                    const std::string& path) {
  RuleVerdict verdict;
  const bool checked = document != nullptr ? CheckDocumentRules(rules, path, *document, verdict.broken, verdict.fault)
                                           : CheckRules(rules, record, verdict.broken, verdict.fault);
  if (!checked) verdict.broken.push_back("the rules cannot be checked: " + verdict.fault);
  const bool told = document != nullptr ? DocumentBreaksRules(*document) : BreaksRules(record);
  verdict.marked = !verdict.broken.empty() || told;
  return verdict;
}

}  // namespace

RuleVerdict CheckMarkReport(const Rules* rules, const Json& record, const simdjson::dom::element* document,
                            const std::string& path, Reports& reports, Json& marked, const std::string& reportedKey) {
  const RuleVerdict verdict = rules != nullptr ? Verdict(*rules, record, document, path) : RuleVerdict{};
  const bool asked = ReportsAsked(reports);
  if (verdict.marked && (asked || document == nullptr)) {
    marked = record;
    SetBrokenRules(marked, verdict.broken);
  }
  if (!asked) return verdict;
  if (reportedKey.empty()) {
    AddToReports(reports, verdict.marked ? marked : record);
  } else {
    Json reported = verdict.marked ? marked : record;
    reported["input"]["key"] = reportedKey;
    AddToReports(reports, reported);
  }
  return verdict;
}
