// A team's budgets for its models, read from a TOML file a person writes,
// and what a record breaks of them.
#pragma once

#include <nlohmann/json.hpp>  // Rule holds a limit by value

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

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
// (ScanRecordDocuments), whose file's path (RecordedPath) is `path`.
bool CheckDocumentRules(const Rules& rules, const std::string& path, const simdjson::dom::element& record,
                        std::vector<std::string>& broken, std::string& fault);
// The same for a record the run made (or served from its cache), whose
// rules must be decided: a fault is a broken rule, "the rules cannot be
// checked: FAULT".
std::vector<std::string> BrokenRules(const Rules& rules, const Json& record);
// Whether the file holds no rule: a gate that checks nothing.
bool NoRules(const Rules& rules);
// The parts of a record (see RecordParts) the rules and BreaksRules read.
RecordParts RuleParts(const Rules& rules);
// Makes the record's RULE_BROKEN warnings (severity error) `broken`, in
// place of any it had.
void SetBrokenRules(Json& record, const std::vector<std::string>& broken);
// The record line `line`, whose record (made of RuleParts at least) is
// `record`, with its RULE_BROKEN warnings made `broken`: for a line
// DumpRecord wrote, the very bytes SetBrokenRules and DumpRecord give,
// spliced into the line's own (a line without a list of warnings is made
// again whole).
// `out` gets it, keeping its room for the next.
void LineWithBrokenRules(std::string_view line, const Json& record, const std::vector<std::string>& broken,
                         std::string& out);
// The same of a line the reader parsed as `record` (ScanRecordDocuments):
// false, `out` untouched, when the line goes on as it is (it breaks no
// rule and says of none it broke).
bool DocumentLineWithBrokenRules(std::string_view line, const simdjson::dom::element& record,
                                 const std::vector<std::string>& broken, std::string& out);
// Both: the record checked afresh.
void ApplyRules(const Rules& rules, Json& record);

// Whether the record holds a RULE_BROKEN.
bool BreaksRules(const Json& record);

struct Options;
// check.cpp
// --check: the records of the files named (this tool's NDJSON) again on
// `out`, each checked against --rules, with the JUnit and SARIF reports
// asked for; 0, 1 when a file breaks a rule, 2 when the records cannot be
// read or the output written.
int RunCheck(const Options& options, FILE* out, FILE* err);
