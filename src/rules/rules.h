// A team's budgets for its models, read from a TOML file a person writes,
// and what a record breaks of them.
#pragma once

#include <nlohmann/json.hpp>  // Rule holds a limit by value

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"
#include "rules/reports.h"

// One rule as the file gives it: its name and its limit.
struct Rule {
  std::string name;
  Json limit;
  unsigned known = 0;     // its place among the rules the tool knows
  std::string limitText;  // the limit as JSON, as the text of a broken rule gives it
};

// The rules of the file's top level (every file: `glob` empty), or of one
// [[budget]] table, which holds for the files its glob matches and there
// takes the place of the top level's rules of the same names.
struct Budget {
  std::string glob;
  std::vector<Rule> rules;
};

struct Rules {
  std::vector<Budget> budgets;  // the top level first, then each [[budget]] in order
};

// Reads `path`; false, with one line in `error` naming the place in the
// file ("rules.toml:3:1: ..."), for a file that cannot be read or parsed,
// an unknown rule, a limit of the wrong type or a bad glob.
bool ReadRules(const std::string& path, Rules& rules, std::string& error);

// What the record's file breaks of the rules, in `broken`: for each such
// rule a text that names it, its limit and the value, in the order of the
// rules' names. The rules of a file that was not read whole (a status not
// ok) are not looked at, but for `extensions`. RULE_BROKEN warnings are
// not counted as warnings. False, with `fault` naming the member
// ("meshes[0].normals is missing or not true or false"), when a member a
// rule reads is missing or of another type than this tool writes: the
// record is none of this tool's.
bool CheckRules(const Rules& rules, const Json& record, std::vector<std::string>& broken, std::string& fault);
// The same of a record read back, as the reader parsed its line
// (ReadRecordDocuments), whose file's path (RecordedPath) is `path`.
bool CheckDocumentRules(const Rules& rules, const std::string& path, const simdjson::dom::element& record,
                        std::vector<std::string>& broken, std::string& fault);
// Whether the file holds no rule: a gate that checks nothing.
bool NoRules(const Rules& rules);
// The parts of a record (see RecordParts) the rules and BreaksRules read.
RecordParts RuleParts(const Rules& rules);
// Makes the record's RULE_BROKEN warnings (severity error) `broken`, in
// place of any it had.
void SetBrokenRules(Json& record, const std::vector<std::string>& broken);
// The names of the rules that `broken` (texts as CheckRules gives them)
// tells, each once, in order, joined by ", ": what a file breaks, for the
// console.
std::string BrokenRuleNames(const std::vector<std::string>& broken);
// The record line `line`, whose record (made of RuleParts at least) is
// `record`, with its RULE_BROKEN warnings made `broken`: for a line
// DumpRecord wrote, the very bytes SetBrokenRules and DumpRecord give,
// spliced into the line's own (a line without a list of warnings is made
// again whole).
// `out` gets it, keeping its room for the next.
void LineWithBrokenRules(std::string_view line, const Json& record, const std::vector<std::string>& broken,
                         std::string& out);
// The same of a line the reader parsed as `record` (ReadRecordDocuments):
// false, `out` untouched, when the line goes on as it is (it breaks no
// rule and says of none it broke).
bool DocumentLineWithBrokenRules(std::string_view line, const simdjson::dom::element& record,
                                 const std::vector<std::string>& broken, std::string& out);

// Whether the record holds a RULE_BROKEN.
bool BreaksRules(const Json& record);

// What the rules made of one record (CheckMarkReport).
struct RuleVerdict {
  std::vector<std::string> broken;  // the texts of the rules it breaks, as its RULE_BROKEN warnings give them
  std::string fault;                // the member at fault when the rules cannot be checked (then a rule broken too)
  bool marked = false;              // it breaks a rule or said it did: its RULE_BROKEN warnings are made anew
};
// One record through the step every command that checks shares: checked
// against `rules` (null: none asked), in `document` when the reader parsed
// its line so (`path` its file's), else in `record`; when marked,
// `marked` gets the record with its RULE_BROKEN warnings made `broken`
// (but for a record read in its document when no report is asked: the
// caller splices its line); and the record, marked when it was, added to
// `reports` when asked, located at `reportedKey` when that is not empty.
// `record` holds what the reports read, and what the rules read when
// there is no document.
RuleVerdict CheckMarkReport(const Rules* rules, const Json& record, const simdjson::dom::element* document,
                            const std::string& path, Reports& reports, Json& marked,
                            const std::string& reportedKey = "");

// check.cpp
// --check: the records of the files named (this tool's NDJSON) again on
// `out`, each checked against --rules, with the JUnit and SARIF reports
// asked for; 0, 1 when a file breaks a rule, 2 when the records cannot be
// read or the output written.
struct CheckRequest {
  std::vector<std::string> inputs;      // the record files, "-" for standard input
  RecordChecks checks;                  // its rules never null
  std::vector<std::string> namedFiles;  // every file the command line names, which no report may be
};
int RunCheck(const CheckRequest& request, FILE* out, FILE* err);
