// Records read back: the one loop over a file of them, each line judged
// as every reader judges it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "paths.h"
#include "record/parsed_line.h"
#include "record/record.h"

namespace {

// A records file read a block at a time, so that a line can be looked at
// as it comes: a NUL byte ends the reading at once (no record holds one,
// and /dev/zero would otherwise be read into memory without end). A line
// within the block is parsed where it is, simdjson's padding after it.
struct LineSource {
  FILE* in;
  static constexpr size_t kBlock = 256 * 1024;
  char block[kBlock + simdjson::SIMDJSON_PADDING];
  size_t at = 0, size = 0;
  std::string line;  // a line that the block does not hold whole
};

enum class LineRead { kLine, kEnd, kNul, kFailed, kNoMemory };

// The next block of `source`; kLine when there is one.
LineRead NextBlock(LineSource& source, int& error) {
  errno = 0;
  source.size = std::fread(source.block, 1, LineSource::kBlock, source.in);
  source.at = 0;
  if (source.size == 0 && std::ferror(source.in) != 0) {
    error = errno != 0 ? errno : EIO;
    return LineRead::kFailed;
  }
  return source.size == 0 ? LineRead::kEnd : LineRead::kLine;
}

// Appends `take` bytes at `start` to the line being put together, with
// room for simdjson's padding after it; false when the memory is out.
bool Gather(std::string& line, const char* start, size_t take) {
  try {
    line.reserve(line.size() + take + simdjson::SIMDJSON_PADDING);
    line.append(start, take);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// The next line of `source` in `text`, without its end (`ended`: it had
// one), its bytes followed by simdjson's padding: kFailed with `error` set
// when the file cannot be read, kNoMemory when the line is longer than the
// memory left (which glibc's getline would have told only by errno, as if
// the file ended there).
LineRead NextLine(LineSource& source, std::string_view& text, bool& ended, int& error) {
  source.line.clear();
  ended = false;
  for (bool gathering = false;;) {
    if (source.at == source.size) {
      const LineRead read = NextBlock(source, error);
      if (read == LineRead::kFailed) return read;
      if (read == LineRead::kEnd) {
        text = source.line;
        return gathering ? LineRead::kLine : LineRead::kEnd;
      }
    }
    const char* start = source.block + source.at;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', source.size - source.at));
    const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : source.size - source.at;
    if (std::memchr(start, '\0', take) != nullptr) return LineRead::kNul;
    source.at += take + (newline != nullptr ? 1 : 0);
    ended = newline != nullptr;
    if (ended && !gathering) {
      text = std::string_view(start, take);
      return LineRead::kLine;
    }
    if (!Gather(source.line, start, take)) return LineRead::kNoMemory;
    gathering = true;
    if (ended) {
      text = source.line;
      return LineRead::kLine;
    }
  }
}

// The record's text in `line`: without a byte order mark and the white
// space (a CR of a line end written on Windows) around it, as this tool
// writes records.
std::string_view RecordText(std::string_view line) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return line.substr(line.size());
  return line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
}

// How one file of records is read, and what it is read for.
struct RecordScan {
  FILE* in;
  const std::string& file;
  const char* refusal;
  CutLine cut;
  const RecordParts& parts;  // as asked
  const RecordParts& kept;   // with what makes a record
  const RecordVisitor* visit;
  const DocumentVisitor* visitDocument;  // in place of `visit`
  bool lean;                             // visitDocument's records are of `parts` only, without identity
  const OtherLine& other;
  simdjson::dom::parser parser;
  std::string& said;  // notes and the refusal, for the caller to print
};

// A line parsed: its value (of the parts the scan keeps), its document
// when simdjson parsed it, and whether it is one of this tool's records.
struct ParsedText {
  Json record;
  std::optional<simdjson::dom::element> document;
  bool isRecord = false;
};

// Parses `text` as the scan asks.
void ParseText(RecordScan& scan, std::string_view text, bool padded, ParsedText& out) {
  out.document.reset();
  out.isRecord = false;
  simdjson::dom::element document;
  const LineParse how = ParseDocument(scan.parser, text, padded, document);
  if (how == LineParse::kLibrary) {
    out.record = LibraryParsed(text, scan.kept.is_object() ? &scan.kept : nullptr);
    out.isRecord = IsToolRecord(out.record);
    return;
  }
  if (how == LineParse::kNotJson) {
    out.record = Json(Json::value_t::discarded);
    return;
  }
  if (scan.visitDocument != nullptr) out.document = document;
  // A lean reader's record is made of what it asks for alone; any other
  // line is made whole enough to be judged.
  out.isRecord = scan.lean ? IsToolDocument(document) : false;
  const bool lean = scan.lean && out.isRecord;
  const RecordParts& parts = lean ? scan.parts : scan.kept;
  if (lean && parts.is_object() && parts.empty()) out.record = Json::object();
  else out.record = Built(document, parts.is_object() ? &parts : nullptr);
  if (!scan.lean) out.isRecord = IsToolRecord(out.record);
}

// Hands the record on, or judges a line that is none: true when the
// reading goes on (a record, a line `other` took, a cut last line passed
// over), false with the refusal in `scan.said`. `size` of the line read,
// counted into `whole` for a record.
bool TakeLine(RecordScan& scan, const ParsedText& parsed, std::string_view text, size_t size, bool ended,
              unsigned long number, long long& whole) {
  if (parsed.isRecord) {
    const simdjson::dom::element* document = parsed.document ? &*parsed.document : nullptr;
    if (scan.visitDocument != nullptr) (*scan.visitDocument)(parsed.record, document, text);
    else if (*scan.visit) (*scan.visit)(parsed.record, text);
    whole += static_cast<long long>(size);
    return true;
  }
  if (scan.other && scan.other(parsed.record, text, number)) return true;
  const char* file = scan.file.c_str();
  if (!ended && !text.empty() && IsRecordStart(std::string(text))) {
    const bool refuse = scan.cut == CutLine::kRefuse;
    if (scan.cut != CutLine::kPassOver)
      scan.said += "model-inspect: '" + scan.file + "' ends in an unfinished line (a run stopped while writing it)" +
                   (refuse ? "; " + std::string(scan.refusal) : "") + "\n";
    return !refuse;
  }
  scan.said += "model-inspect: line " + std::to_string(number) + " of '" + file + "' is no record of this tool (schema version " +
               std::to_string(kRecordSchemaVersion) + "); " + scan.refusal + "\n";
  return false;
}

// The line that says why a line could not be read.
std::string ReadFailure(LineRead read, const RecordScan& scan, unsigned long number, int error) {
  const std::string file = TerminalText(scan.file), line = std::to_string(number);
  if (read == LineRead::kNul)
    return "model-inspect: line " + line + " of '" + file + "' holds a NUL byte, which no record does; " + scan.refusal + "\n";
  if (read == LineRead::kFailed) return "model-inspect: cannot read '" + file + "': " + std::strerror(error) + "\n";
  return "model-inspect: cannot read line " + line + " of '" + file + "': " + std::strerror(ENOMEM) + "\n";
}

// Reads the file of `scan` to its end or to the line that refuses it.
bool Scan(RecordScan& scan, long long& whole) {
  auto source = std::make_unique<LineSource>();
  source->in = scan.in;
  whole = 0;
  ParsedText parsed;
  for (unsigned long number = 1;; ++number) {
    int error = 0;
    bool ended = false;
    std::string_view line;
    LineRead read = NextLine(*source, line, ended, error);
    if (read == LineRead::kEnd) return true;
    if (read == LineRead::kLine) {
      const std::string_view text = RecordText(line);
      try {
        ParseText(scan, text, true, parsed);
      } catch (const std::bad_alloc&) {  // a record longer than its reading has memory for
        read = LineRead::kNoMemory;
      }
      // What the command does with the record is its own: out of memory
      // there is the run's (one line and status 1 at the top), not the file's.
      if (read == LineRead::kLine) {
        if (TakeLine(scan, parsed, text, line.size() + (ended ? 1 : 0), ended, number, whole)) continue;
        return false;
      }
    }
    scan.said += ReadFailure(read, scan, number, error);
    return false;
  }
}

// The file `name` opened ("-": standard input), or null with the line that
// says why appended to `said`.
FILE* OpenRecords(const std::string& name, std::string& said) {
  FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "re");
  if (in == nullptr) said += "model-inspect: cannot read '" + TerminalText(name) + "': " + std::strerror(errno) + "\n";
  return in;
}

// Reads the file `name` as `scan` asks, `scan.in` opened here.
bool ScanNamed(const std::string& name, RecordScan& scan) {
  scan.in = OpenRecords(name, scan.said);
  if (scan.in == nullptr) return false;
  long long whole = 0;
  const bool ok = Scan(scan, whole);
  if (scan.in != stdin) std::fclose(scan.in);
  return ok;
}

std::string FileName(const std::string& name) { return name == "-" ? "standard input" : name; }

}  // namespace

Json ParseRecordLine(std::string_view line, const RecordParts& parts) {
  simdjson::dom::parser parser;
  const RecordParts kept = WithIdentity(parts);
  simdjson::dom::element document;
  const LineParse how = ParseDocument(parser, line, false, document);
  if (how == LineParse::kLibrary) return LibraryParsed(line, kept.is_object() ? &kept : nullptr);
  if (how == LineParse::kNotJson) return Json(Json::value_t::discarded);
  return Built(document, kept.is_object() ? &kept : nullptr);
}

bool ScanRecords(FILE* in, const std::string& file, const char* refusal, CutLine cut, const RecordParts& parts,
                 const RecordVisitor& visit, long long& whole, std::string& said, const OtherLine& other) {
  const RecordParts kept = WithIdentity(parts);
  RecordScan scan{in, file, refusal, cut, parts, kept, &visit, nullptr, false, other, simdjson::dom::parser(), said};
  return Scan(scan, whole);
}

bool ScanRecordFile(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                    const RecordVisitor& visit, std::string& said, const OtherLine& other) {
  const RecordParts kept = WithIdentity(parts);
  const std::string file = FileName(name);
  RecordScan scan{nullptr, file, refusal, cut, parts, kept, &visit, nullptr, false, other, simdjson::dom::parser(), said};
  return ScanNamed(name, scan);
}

bool ReadRecordDocuments(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                         bool lean, const DocumentVisitor& visit, std::string& said, const OtherLine& other) {
  const RecordParts kept = WithIdentity(parts);
  const std::string file = FileName(name);
  RecordScan scan{nullptr, file, refusal, cut, parts, kept, nullptr, &visit, lean, other, simdjson::dom::parser(), said};
  return ScanNamed(name, scan);
}
