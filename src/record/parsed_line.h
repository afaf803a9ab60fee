// One record line parsed: what the reader's loops and the members' tests
// share inside the record's room.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "record/record.h"

// Whether `text` is a status a record of this schema version has.
bool IsRecordStatus(std::string_view text);
// `parts` with the members that make a record one of this tool's.
RecordParts WithIdentity(const RecordParts& parts);

// How simdjson took a line.
enum class LineParse {
  kDocument,  // whole JSON, each object's names once
  kNotJson,   // not whole JSON, or an object names a member twice
  kLibrary,   // refused (deeper than it goes, a number past 64 bits): the JSON library's to judge
};
// Parses `line` into `document` (valid until the parser's next line).
// `padded`: simdjson::SIMDJSON_PADDING readable bytes follow the line, which is then
// parsed where it is rather than copied.
LineParse ParseDocument(simdjson::dom::parser& parser, std::string_view line, bool padded,
                        simdjson::dom::element& document);
// The line as the JSON library reads it, of `parts` (null: whole);
// discarded when it is not whole JSON or names a member twice.
Json LibraryParsed(std::string_view line, const RecordParts* parts);
// `value` of `parts` (see RecordParts; null: the whole value) as the JSON
// library's value: numbers as its own parser makes them.
Json Built(simdjson::dom::element value, const RecordParts* parts);
// IsToolRecord of a record's document, without making values of it.
bool IsToolDocument(simdjson::dom::element record);
