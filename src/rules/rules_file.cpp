// The rules file: TOML (toml++) a person writes, each rule checked for a
// name the tool knows and a limit of its kind.
#include <sys/stat.h>

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>

#include "paths.h"
#include "rules/rule_table.h"

using namespace rules_internal;

namespace {


std::string Place(const std::string& path, const toml::source_region& region) {
  return TerminalText(path) + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column) + ": ";
}

// The limit as JSON, or null when the node is not of the rule's kind.
Json LimitOf(const RuleDef& def, const toml::node& node) {
  switch (def.kind) {
    case LimitKind::kCount:
      if (node.is_integer() && node.as_integer()->get() >= 0) return node.as_integer()->get();
      return nullptr;
    case LimitKind::kSize:
      if (node.is_integer() && node.as_integer()->get() >= 0) return static_cast<double>(node.as_integer()->get());
      if (node.is_floating_point() && node.as_floating_point()->get() >= 0) return node.as_floating_point()->get();
      return nullptr;
    case LimitKind::kFlag:
      return node.is_boolean() ? Json(node.as_boolean()->get()) : Json(nullptr);
    case LimitKind::kNames: {
      if (!node.is_array()) return nullptr;
      Json names = Json::array();
      for (const toml::node& name : *node.as_array()) {
        if (!name.is_string()) return nullptr;
        names.push_back(name.as_string()->get());
      }
      return names;
    }
  }
  return nullptr;
}

const char* KindText(LimitKind kind) {
  switch (kind) {
    case LimitKind::kCount: return "a whole number, 0 or more";
    case LimitKind::kSize: return "a number, 0 or more";
    case LimitKind::kFlag: return "true or false";
    case LimitKind::kNames: return "a list of names in quotes";
  }
  return "";
}

// A glob fnmatch can take: each '[' closed by a later ']'.
bool SoundGlob(const std::string& glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
    } else if (glob[i] == '[') {
      size_t close = i + 1;
      if (close < glob.size() && glob[close] == '!') ++close;
      if (close < glob.size() && glob[close] == ']') ++close;
      close = glob.find(']', close);
      if (close == std::string::npos) return false;
      i = close;
    }
  }
  return !glob.empty();
}

// The rules of one table; false, with `error`, at the first it cannot take.
bool ReadTable(const std::string& path, const toml::table& table, bool top, Budget& budget, std::string& error) {
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (top && name == "budget") continue;
    if (!top && name == "glob") {
      if (!node.is_string() || !SoundGlob(node.as_string()->get())) {
        error = Place(path, node.source()) + "glob must be a pattern in quotes, with each [ closed by a ]";
        return false;
      }
      budget.glob = node.as_string()->get();
      continue;
    }
    const RuleDef* def = FindRule(name);
    if (def == nullptr) {
      error = Place(path, key.source()) + "unknown rule '" + TerminalText(name) + "' (model-inspect(1) lists them)";
      return false;
    }
    Json limit = LimitOf(*def, node);
    if (limit.is_null()) {
      error = Place(path, node.source()) + TerminalText(name) + " takes " + KindText(def->kind);
      return false;
    }
    std::string limitText = limit.dump();
    budget.rules.push_back({name, std::move(limit), RuleIndex(*def), std::move(limitText)});
  }
  if (!top && budget.glob.empty()) {
    error = Place(path, table.source()) + "a [[budget]] needs a glob, the paths it holds for";
    return false;
  }
  return true;
}

// A rules file is a few lines: one past this is none (a device, a
// model given by mistake), refused before it is read into memory.
constexpr size_t kMostRulesBytes = 16 << 20;

// The bytes of the file `path`; false, with `error`, for one that cannot
// be read (a folder among them: it would read as an empty file), or that
// is no text of rules: a NUL byte (TOML has none; /dev/zero would be read
// without end) or more than kMostRulesBytes.
bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
  FILE* in = std::fopen(path.c_str(), "re");
  struct stat st;
  int fault = in == nullptr ? errno : fstat(fileno(in), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  const char* unlike = nullptr;
  char block[65536];
  for (size_t got; fault == 0 && unlike == nullptr && (got = std::fread(block, 1, sizeof block, in)) != 0;) {
    if (std::memchr(block, '\0', got) != nullptr) unlike = "it holds a NUL byte, which no rules file does";
    else if (text.size() + got > kMostRulesBytes) unlike = "it is longer than 16 MiB, which no rules file is";
    else text.append(block, got);
  }
  if (fault == 0 && unlike == nullptr && std::ferror(in) != 0) fault = errno != 0 ? errno : EIO;
  if (in != nullptr) std::fclose(in);
  if (fault != 0) error = "cannot read the rules file '" + TerminalText(path) + "': " + std::strerror(fault);
  if (unlike != nullptr) error = "'" + TerminalText(path) + "' is no rules file: " + unlike;
  return fault == 0 && unlike == nullptr;
}

}  // namespace

bool ReadRules(const std::string& path, Rules& rules, std::string& error) {
  rules = Rules{};
  std::string text;
  if (!ReadWhole(path, text, error)) return false;
  toml::table file;
  try {
    file = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    error = Place(path, e.source()) + TerminalText(std::string(e.description()));
    return false;
  }
  rules.budgets.emplace_back();
  if (!ReadTable(path, file, true, rules.budgets[0], error)) return false;
  if (const toml::node* budgets = file.get("budget")) {
    if (!budgets->is_array_of_tables()) {
      error = Place(path, budgets->source()) + "budget must be tables, each [[budget]]";
      return false;
    }
    for (const toml::node& table : *budgets->as_array()) {
      rules.budgets.emplace_back();
      if (!ReadTable(path, *table.as_table(), false, rules.budgets.back(), error)) return false;
    }
  }
  return true;
}
