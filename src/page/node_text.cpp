// Values of a record's document written as the page writes them (the
// JSON library's way, DumpRecord's), and read as the page reads them.
#include <charconv>
#include <cmath>
#include <string>

#include <simdjson.h>

#include "page/document.h"
#include "page/page.h"  // the JSON library, whose number writing the page shares

namespace {

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;

}  // namespace

// The null and type tests come first because the pointer is dereferenced and the conversion to an
// object throws on another type. On false `out` holds nothing to use, so callers test the result
// before reading it.
bool PageMember(const Node* object, std::string_view key, Node& out) {
  return object != nullptr && object->type() == NodeType::OBJECT &&
         simdjson::dom::object(*object).at_key(key).get(out) == simdjson::SUCCESS;
}

// JSON has no text for NaN or infinity, and the library's to_chars takes finite values only, hence
// the early null. A whole double keeps its fraction: 3.0 is written "3.0", unlike the integer 3.
void AppendDouble(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[64];
  out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, value));
}

// Recurses into objects and arrays, appending without spaces and in the document's own order, so
// the same document gives the same bytes each time.
void AppendNode(const Node* value, std::string& out) {
  if (value == nullptr) {
    out += "null";
    return;
  }
  // Room for the longest 64-bit integer, 20 characters with its sign, so the to_chars results
  // below need no error check.
  char text[32];
  switch (value->type()) {
    case NodeType::OBJECT: {
      out += '{';
      bool first = true;
      for (const simdjson::dom::key_value_pair member : simdjson::dom::object(*value)) {
        if (!first) out += ',';
        first = false;
        AppendJsonText(member.key, out);
        out += ':';
        AppendNode(&member.value, out);
      }
      out += '}';
      return;
    }
    case NodeType::ARRAY: {
      out += '[';
      bool first = true;
      for (const Node item : simdjson::dom::array(*value)) {
        if (!first) out += ',';
        first = false;
        AppendNode(&item, out);
      }
      out += ']';
      return;
    }
    // Integers are written from their own type, not through a double, which would change
    // 9007199254740993 to 9007199254740992.
    case NodeType::INT64: out.append(text, std::to_chars(text, text + sizeof text, int64_t(*value)).ptr); return;
    case NodeType::UINT64: out.append(text, std::to_chars(text, text + sizeof text, uint64_t(*value)).ptr); return;
    case NodeType::DOUBLE: return AppendDouble(double(*value), out);
    case NodeType::STRING: return AppendJsonText(std::string_view(*value), out);
    case NodeType::BOOL: out += bool(*value) ? "true" : "false"; return;
    case NodeType::NULL_VALUE: break;
  }
  out += "null";
}

// A missing member and one that is null give the same text.
void AppendMember(const Node* object, std::string_view key, std::string& out) {
  Node member;
  AppendNode(PageMember(object, key, member) ? &member : nullptr, out);
}

bool IsNumberNode(const Node* value) {
  if (value == nullptr) return false;
  const NodeType type = value->type();
  return type == NodeType::INT64 || type == NodeType::UINT64 || type == NodeType::DOUBLE;
}

// Integers beyond 2^53 may lose their last digits here. NaN can stand for "no number" because JSON
// text cannot hold one.
double DoubleOf(const Node& value) {
  switch (value.type()) {
    case NodeType::INT64: return static_cast<double>(int64_t(value));
    case NodeType::UINT64: return static_cast<double>(uint64_t(value));
    case NodeType::DOUBLE: return double(value);
    default: return NAN;
  }
}

bool IsTextNode(const Node* value, std::string_view text) {
  return value != nullptr && value->type() == NodeType::STRING && std::string_view(*value) == text;
}

bool SameNode(const Node* a, const Node* b) {
  // A missing value equals a null one, and differs from anything else.
  if (a == nullptr || b == nullptr) return (a == nullptr || a->type() == NodeType::NULL_VALUE) &&
                                           (b == nullptr || b->type() == NodeType::NULL_VALUE);
  if (IsNumberNode(a) && IsNumberNode(b)) {
    // One double is enough to compare both as doubles, so 1 equals 1.0.
    if (a->type() == NodeType::DOUBLE || b->type() == NodeType::DOUBLE) return DoubleOf(*a) == DoubleOf(*b);
    // Signs are settled before values: reading a negative number as uint64_t would throw, and -1
    // must not equal a large unsigned number. After this both fit one type.
    const bool aNegative = a->type() == NodeType::INT64 && int64_t(*a) < 0, bNegative = b->type() == NodeType::INT64 && int64_t(*b) < 0;
    if (aNegative != bNegative) return false;
    return aNegative ? int64_t(*a) == int64_t(*b) : uint64_t(*a) == uint64_t(*b);
  }
  // Must follow the number branch, or 1 and 1.0 would differ by type.
  if (a->type() != b->type()) return false;
  switch (a->type()) {
    case NodeType::STRING: return std::string_view(*a) == std::string_view(*b);
    case NodeType::BOOL: return bool(*a) == bool(*b);
    case NodeType::NULL_VALUE: return true;
    case NodeType::ARRAY: {
      const simdjson::dom::array x(*a), y(*b);
      // The loop ends on x alone, so it relies on this test to keep j within y.
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        const Node p = *i, q = *j;
        if (!SameNode(&p, &q)) return false;
      }
      return true;
    }
    case NodeType::OBJECT: {
      const simdjson::dom::object x(*a), y(*b);
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        const Node p = i.value(), q = j.value();
        // Keys are compared by position: {"a":1,"b":2} and {"b":2,"a":1} differ.
        if (i.key() != j.key() || !SameNode(&p, &q)) return false;
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// A finite or infinite number rounded as AppendRounded rounds it, written.
double AppendRoundedNumber(double read, std::string& out) {
  // As "%.4g" and strtod, without the locale's and the format's costs (a
  // whole number of four digits or fewer is itself).
  char text[32];
  // An infinite number skips the rounding and keeps this value, so AppendDouble writes null for it
  // while infinity is returned.
  double number = read;
  if (std::fabs(read) < 1e4 && read == std::floor(read)) {
    out.append(text, std::to_chars(text, text + sizeof text, static_cast<long long>(read)).ptr);
    // Going through the integer turns -0.0 into 0, matching the text written.
    return static_cast<double>(static_cast<long long>(read));
  }
  char rounded[32];
  const char* end = rounded;
  if (std::isfinite(read)) {
    // Rounds in decimal, then reads the text back: 12345.6 becomes "1.235e+04", then 12350.
    end = std::to_chars(rounded, rounded + sizeof rounded, read, std::chars_format::general, 4).ptr;
    std::from_chars(rounded, end, number);
  }
  // Tested again because rounding can make a number whole: 9999.6 becomes 10000, written without
  // exponent or fraction. The bound also keeps the cast within long long.
  if (std::fabs(number) < 1e15 && number == std::floor(number)) {
    out.append(text, std::to_chars(text, text + sizeof text, static_cast<long long>(number)).ptr);
    return static_cast<double>(static_cast<long long>(number));
  }
  // Between 0.1 and 10,000 the JSON library writes the number read back
  // as the rounding wrote it (every four-digit number there tried; outside,
  // its shortest digits are not always the rounding's).
  if (std::fabs(number) >= 0.1 && std::fabs(number) < 1e4)
    out.append(rounded, static_cast<size_t>(end - rounded));
  else
    AppendDouble(number, out);
  return number;
}

}  // namespace

// Items that are no number become null in their place, so positions hold: [1.23456,"x"] gives
// [1.235,null]. The items' own results are dropped.
double AppendRounded(const Node* value, std::string& out) {
  if (value != nullptr && value->type() == NodeType::ARRAY) {
    out += '[';
    bool first = true;
    for (const Node item : simdjson::dom::array(*value)) {
      if (!first) out += ',';
      first = false;
      AppendRounded(&item, out);
    }
    out += ']';
    return NAN;
  }
  if (IsNumberNode(value)) return AppendRoundedNumber(DoubleOf(*value), out);
  out += "null";
  return NAN;
}

void AppendCount(size_t count, std::string& out) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, count).ptr);
}
