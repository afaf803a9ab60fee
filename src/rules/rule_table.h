// The rules the tool knows: each rule's name, the kind of its limit, its
// check and the parts of a record it reads.
#pragma once

#include <string>
#include <vector>

#include "rules/rule_reads.h"
#include "rules/rules.h"

namespace rules_internal {

// What a rule's limit is.
enum class LimitKind { kCount, kSize, kFlag, kNames };

// Adds the warning of a broken rule; `fault` gets the first member a rule
// reads that is missing or of another type than this tool writes. `path`
// is the record's file's (RecordedPath).
using Broken = std::vector<std::string>;
using Check = void (*)(const Rule& rule, const TopLevel& record, const std::string& path, Broken& broken,
                       std::string& fault);

struct RuleDef {
  const char* name;
  LimitKind kind;
  Check check;
  const char* reads;  // the parts of a record it reads, as RecordParts' JSON
};

// The rule named `name`, or null.
const RuleDef* FindRule(const std::string& name);
// The rule at `known` (Rule::known), and the place of `def`.
const RuleDef& RuleDefAt(unsigned known);
unsigned RuleIndex(const RuleDef& def);

}  // namespace rules_internal
