// What a Collada file's own <asset> header declares of its unit and up
// axis, which the import applies to the scene and does not keep: read from
// the first bytes of the file, never past them, by a scan of the few
// elements it needs (the header is cut where the bytes end, so no
// document parser would take it whole).
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "record/record.h"

namespace {

constexpr size_t npos = std::string_view::npos;
// Deeper than any header's <asset> goes: a file nested past it says nothing.
constexpr size_t kDeepestElement = 16;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Past a comment, processing instruction, CDATA section or declaration
// that begins at `at` (a '<'): where it ends, `at` when it is an element's
// tag, npos when the bytes end inside it.
size_t PastOtherMarkup(std::string_view text, size_t at) {
  static constexpr std::string_view kMarkup[][2] = {{"<!--", "-->"}, {"<?", "?>"}, {"<![CDATA[", "]]>"}, {"<!", ">"}};
  for (const auto& [open, close] : kMarkup) {
    if (text.substr(at, open.size()) != open) continue;
    const size_t end = text.find(close, at + open.size());
    return end == npos ? npos : end + close.size();
  }
  return at;
}

struct Tag {
  std::string_view name;        // without a namespace prefix
  std::string_view attributes;  // the text between the name and the end
  bool closing = false;         // </name>
  bool empty = false;           // <name/>
};

// The tag that begins at `at` (a '<'): where it ends, npos when the bytes
// end inside it. A '>' inside a quoted attribute value does not end it.
size_t ReadTag(std::string_view text, size_t at, Tag& tag) {
  size_t i = at + 1;
  tag.closing = i < text.size() && text[i] == '/';
  if (tag.closing) ++i;
  const size_t start = i;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  tag.name = text.substr(start, i - start);
  if (const size_t colon = tag.name.rfind(':'); colon != npos) tag.name.remove_prefix(colon + 1);
  const size_t attributes = i;
  for (char quote = 0; i < text.size(); ++i) {
    if (quote != 0) {
      if (text[i] == quote) quote = 0;
    } else if (text[i] == '"' || text[i] == '\'') {
      quote = text[i];
    } else if (text[i] == '>') {
      tag.empty = i > attributes && text[i - 1] == '/';
      tag.attributes = text.substr(attributes, i - attributes - (tag.empty ? 1 : 0));
      return i + 1;
    }
  }
  return npos;
}

// `text` with XML's five named entities read as the characters they stand
// for; any other left as it is.
std::string ReadEntities(std::string_view text) {
  static constexpr std::string_view kEntities[][2] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool named = false;
    for (const auto& [entity, character] : kEntities) {
      if (text.substr(i, entity.size()) != entity) continue;
      out += character;
      i += entity.size() - 1;
      named = true;
      break;
    }
    if (!named) out += text[i];
  }
  return out;
}

// The value of the attribute `name` among `attributes`, with XML's five
// named entities read; none when it is not there or not well formed.
std::optional<std::string> Attribute(std::string_view attributes, std::string_view name) {
  size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && IsSpace(attributes[i])) ++i;
    const size_t start = i;
    while (i < attributes.size() && attributes[i] != '=' && !IsSpace(attributes[i])) ++i;
    const std::string_view key = attributes.substr(start, i - start);
    while (i < attributes.size() && IsSpace(attributes[i])) ++i;
    if (i >= attributes.size() || attributes[i] != '=') return std::nullopt;
    ++i;
    while (i < attributes.size() && IsSpace(attributes[i])) ++i;
    if (i >= attributes.size() || (attributes[i] != '"' && attributes[i] != '\'')) return std::nullopt;
    const size_t end = attributes.find(attributes[i], i + 1);
    if (end == npos) return std::nullopt;
    if (key == name) return ReadEntities(attributes.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return std::nullopt;
}

// A length of metres: a finite, positive decimal number and nothing else.
Json Metres(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  const std::string_view digits = Trimmed(*text);
  double metres = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), metres);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(metres) || metres <= 0)
    return nullptr;
  return metres;
}

// X_UP, Y_UP, Z_UP as the record writes axes; null for any other text.
Json UpAxis(std::string_view text) {
  text = Trimmed(text);
  if (text.size() != 4 || text.substr(1) != "_UP" || text[0] < 'X' || text[0] > 'Z') return nullptr;
  return std::string("+") + text[0];
}

// Where the element opened at the depth `depth` (0 the root) must be for
// the scan to go on: the root is COLLADA, and <asset> its first child.
bool InPlace(size_t depth, std::string_view name) {
  return depth == 0 ? name == "COLLADA" : depth == 1 ? name == "asset" : depth < kDeepestElement;
}

}  // namespace

Json ColladaDeclared(std::string_view head) {
  Json declared = {{"metres_per_unit", nullptr}, {"unit_name", nullptr}, {"up_axis", nullptr}};
  std::vector<std::string_view> open;
  size_t upAxisText = npos;
  for (size_t at = head.find('<'); at != npos; at = head.find('<', at)) {
    const size_t past = PastOtherMarkup(head, at);
    if (past == npos) return nullptr;
    if (past != at) {
      at = past;
      continue;
    }
    Tag tag;
    const size_t next = ReadTag(head, at, tag);
    if (next == npos) return nullptr;
    if (tag.closing) {
      if (open.empty() || open.back() != tag.name) return nullptr;  // not well formed
      if (open.size() == 3 && tag.name == "up_axis" && upAxisText != npos)
        declared["up_axis"] = UpAxis(head.substr(upAxisText, at - upAxisText));
      open.pop_back();
      if (open.size() == 1) return declared;  // </asset>
    } else {
      if (!InPlace(open.size(), tag.name)) return nullptr;
      if (open.size() == 2 && tag.name == "unit") {
        declared["metres_per_unit"] = Metres(Attribute(tag.attributes, "meter"));
        const std::optional<std::string> name = Attribute(tag.attributes, "name");
        declared["unit_name"] = name ? Json(*name) : Json(nullptr);
      }
      if (open.size() == 2 && tag.name == "up_axis") upAxisText = next;
      if (!tag.empty) open.push_back(tag.name);
    }
    at = next;
  }
  return nullptr;  // the bytes end inside the header
}

std::string ModelHead(const RecordInput& input) {
  if (input.path == "-") return input.stdinHead;
  const int fd = open(input.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string head(kModelHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read(fd, head.data() + got, head.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // a failed read leaves what came before it, which a cut header makes nothing of
    }
  }
  close(fd);
  head.resize(got);
  return head;
}
