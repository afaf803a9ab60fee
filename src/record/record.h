// The JSON record of one model: what the import made of it and what is
// wrong with it. Field names are those of record.schema.json.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import.h"

struct aiMesh;
struct aiScene;
namespace simdjson::dom {
class element;
}

// Keys keep the order they were added in, so a record is the same bytes
// for the same input.
using Json = nlohmann::ordered_json;

constexpr int kRecordSchemaVersion = 3;

// A message the import library logged during the import.
struct LibraryMessage {
  bool error;  // an error rather than a warning
  std::string text;
};

// What the run knows about the model besides the scene.
struct RecordInput {
  std::string path;                       // as given; "-" for standard input
  std::string key;                        // batch mode: the file's key; empty: none
  bool keyBelowRoot = false;              // the key is measured from --root (input.key_rooting "root")
  long long sizeBytes = -1;               // -1: not known
  std::string stdinHash;                  // a model from standard input: its bytes' content hash
  std::string stdinHead;                  // and its first kModelHeadBytes bytes
  bool hashContent = true;                // false: no file is read to hash it (a record made without a worker)
  std::string preset = "default";         // the --pp choice
  unsigned flags = 0;                     // the post-processing applied
  std::string error;                      // why the import failed; empty when it did not
  std::vector<LibraryMessage> messages;   // the library's warnings and errors
  std::vector<std::string> refusedPaths;  // files the confinement kept from the library
  std::string confineDir;                 // empty: no confinement
  unsigned long long memoryBytes = 0;     // the scene's size, as the importer counts it
  std::vector<FileRead> filesRead;        // what the library asked for, in order
  unsigned long long maxMemoryMiB = 0;    // the worker's address space limit; 0: none
  std::string shard;                      // the run's --shard as input.shard gives it, as JSON; empty: none
  bool topology = true;                   // the meshes' and the scene's "topology" (--no-topology: none)
};

// record.cpp: the values every part of a record is written with (it calls
// nothing of the room's but the reader's accessors).
// Whether `text` is valid UTF-8, as the JSON library reads it.
bool IsUtf8(const std::string& text);
// One entry of "files": the path as the record gives paths, its size
// (-1: not known, null), whether it was there to be had, and the hash of
// its content when not empty.
Json FileSection(const std::string& path, long long sizeBytes, bool found, const std::string& hash);
// A file's key as the record gives it: "key", and "key_bytes" when it is
// not UTF-8.
Json KeySection(const std::string& key);
// A path as records give paths: "path", and "path_bytes" when it is not
// UTF-8.
Json PathSection(const std::string& path);
// A text as the NDJSON record shows it: bytes that are not UTF-8 as U+FFFD.
std::string ShownText(const std::string& text);
// One entry of a moved record's "files": the entry `from` of its own list
// under the path `path`, or (`from` -1) a file looked for and not found.
struct MovedFile {
  std::string path;
  int from;
};
// The record of the same files reached by other paths: its input's path
// `path` and its "files" list `files`, each laid out as a record made
// there lays it out; false when an entry it names is not in its list.
bool MoveRecord(Json& record, const std::string& path, const std::vector<MovedFile>& files);
// `line`, a record line as DumpRecord writes it, with its input's "shard"
// made `shard` (null: none), as a run with that --shard makes it; the line
// is parsed and written again only when its member differs. False when it
// is not a record.
bool SetInputShard(std::string& line, const Json& shard);
// The import library's version, "major.minor.patch".
std::string LibraryVersion();
// A float as JSON: the shortest decimal that reads back as the same float,
// or null when it is not finite.
Json JsonFloat(float value);
// A path that is not UTF-8 keeps its exact bytes beside the readable form,
// in lower-case hex, so that two such paths never read as one.
std::string HexBytes(const std::string& bytes);
// The record as one line of JSON, with every byte that is not valid UTF-8
// (names and paths are the file's bytes) replaced by U+FFFD.
std::string DumpRecord(const Json& record);
// `text` as DumpRecord writes a string, appended to `out`: text of
// printable ASCII and the escapes JSON has written here, as the JSON
// library writes it; any other through the library (its bytes past ASCII,
// valid UTF-8 or not).
void AppendJsonText(std::string_view text, std::string& out);

// members.cpp
// The value of a hex digit of either case, or -1.
int HexDigit(char c);
// Appends the bytes that HexBytes wrote to `bytes`; false at a character
// that is no hex digit or an odd count of them.
bool BytesFromHex(const std::string& hex, std::string& bytes);
// The member `key` of `object`, or null when `object` is no object or has
// no such member: a record read back may be of any shape.
const Json& Member(const Json& object, const char* key);
// The same when it is text, else `otherwise`.
std::string TextMember(const Json& object, const char* key, const std::string& otherwise);
// The exact bytes of the path that an input section or a "files" entry
// names: its "path_bytes" when there, else its "path"; empty when it has
// neither.
std::string PathBytes(const Json& entry);
// The same of the record's input.
std::string RecordedPath(const Json& record);
// What identifies the record's file across runs: the exact bytes of its
// key, or, in a record that has none, of its path.
std::string RecordedKey(const Json& record);
// A file's path and key as one run recorded them, kept small (hashes) so
// that millions fit, to find runs that named one collection's root
// differently: they key the same path apart, and their records of it
// would neither match on resume nor fold into one on merge.
struct KeyedPath {
  uint64_t path = 0;
  uint64_t key = 0;
  bool pathAbsolute = false;
  bool keyBelowRoot = false;  // a file named alone is keyed by its absolute path
};
KeyedPath KeyedPathOf(const std::string& path, const std::string& key);
// The same of a record; false when it has no key (an older run's).
bool RecordedKeyedPath(const Json& record, KeyedPath& out);
// Whether two records of one path show runs that named its root apart:
// their keys differ, and the path names one file wherever the run was
// started (it is absolute) or both keys are below a root. A relative path
// named alone is keyed by where its run started, and two runs started in
// different folders may well have named different files so.
bool KeyedApart(const KeyedPath& a, const KeyedPath& b);
// Where `part` last begins in `text`; npos when it is not there.
size_t LastOf(std::string_view text, std::string_view part);
// Whether a record line holds `text`, such as a member "code":"X": a quote
// in a string is escaped, so such a text is the member it looks like.
// Faster than std::string::find, which compares at every quote of a line
// that is mostly quotes.
bool RecordLineHas(const std::string& line, std::string_view text);
// What a record says it depends on, from its end: each file its import
// read or looked for, and the picture it names.
struct RecordDependencies {
  struct File {
    std::string path;      // its exact bytes
    long long sizeBytes;   // -1: not known
    bool found;
    std::string hash;      // of its content when the record gives it
  };
  std::vector<File> files;
  std::optional<std::string> preview;
};
// Read from the record line's members (as DumpRecord writes them) from
// "files" on ("files", then "preview", "cached" and "seconds" when there),
// without the sections before them, which make most of a record's bytes,
// and without making JSON values of them. A quote in a string is escaped,
// so the text ,"files":[ is that member's start. False when "files" is not
// there, is empty or holds an entry that is no object, or the end is not
// whole JSON.
bool ReadDependencies(const std::string& line, RecordDependencies& out);
// The bytes every record of this schema version begins with, as DumpRecord
// writes it.
std::string RecordStart();
// Whether `text` could be the start of one of this tool's records: those
// bytes, or a part of them.
bool IsRecordStart(const std::string& text);
// Whether `record` is one of this tool's records of this schema version,
// with the path it was made of and its status (fields of another type, as
// a hand-edited file may have, make it none).
bool IsToolRecord(const Json& record);
// reader.cpp, parsed_line.cpp
using RecordVisitor = std::function<void(const Json& record, std::string_view line)>;
// Which members of a record a reader builds, beside those that make it one
// of this tool's records ("schema_version", "tool", "status", "input"),
// which are always built: an object naming members, each `true` for the
// whole member or an object naming its own members (of an object, or of
// each object of an array); null for the whole record. A member a reader
// does not build costs only its validation.
using RecordParts = Json;
// The parts of `a` and of `b`.
RecordParts BothParts(const RecordParts& a, const RecordParts& b);
// The record a line of a record file holds, made of `parts`; discarded
// when the line is not whole JSON.
Json ParseRecordLine(std::string_view line, const RecordParts& parts);
// What a last line without its line end that begins as a record does (what
// a killed run leaves) makes of a file of records.
enum class CutLine { kPassOver, kNote, kRefuse };
// A line that is no record of this tool, offered (parsed, discarded when
// it is not whole JSON; its text; its number) to a reader that takes more
// than records (the page): true when it took the line, false to have it
// judged as every reader judges it.
using OtherLine = std::function<bool(const Json& parsed, std::string_view text, unsigned long number)>;
// Reads `in`, NDJSON records, line by line, handing each to `visit` (when
// given), parsed and as its record's text (without the line end, a byte
// order mark or white space around it). `whole` gets the bytes up to the
// end of the last record (its line end included when it has one: a last
// record may lack only that). A cut last line is passed over, with a note
// for kNote, or refuses the file for kRefuse. Any other line that is no
// record of this tool (`other` declining it), a NUL byte, a line longer
// than the memory left or a failed read refuses the file with one line,
// ending in `refusal`. Each record handed on holds `parts` only.
// The reader says what it has to say (the refusal, the note of a cut last
// line) by appending lines, each with its line end, to `said`: the caller
// prints them.
// ScanRecords of the file `name` ("-": standard input); false with one line
// in `said` when it cannot be opened, or when ScanRecords refuses it.
bool ScanRecordFile(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                    const RecordVisitor& visit, std::string& said, const OtherLine& other = nullptr);
bool ScanRecords(FILE* in, const std::string& file, const char* refusal, CutLine cut, const RecordParts& parts,
                 const RecordVisitor& visit, long long& whole, std::string& said, const OtherLine& other = nullptr);
// A record as the reader parsed its line: `document` is the whole line as
// simdjson's DOM (valid only during the call), or null for a line that
// only the JSON library reads (a number past 64 bits, say).
using DocumentVisitor =
    std::function<void(const Json& record, const simdjson::dom::element* document, std::string_view line)>;
// ScanRecordFile handing each record on with its document too: a reader
// that reads most of a record (the rules, the page) reads it there,
// without making values of it. `lean`: a record with a document holds
// `parts` alone (an empty object for none), what makes it one of this
// tool's read in its document.
bool ReadRecordDocuments(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                         bool lean, const DocumentVisitor& visit, std::string& said, const OtherLine& other = nullptr);
// RecordedPath of a record's document.
std::string RecordedDocumentPath(const simdjson::dom::element& record);

// splice.cpp
// The record line `line` with the items of its top-level array `key` kept
// where `keep` says (by index) and `added` (items as DumpRecord writes
// them, a comma between two) after them, appended to `out`: for a line
// DumpRecord wrote, the bytes that parsing it, so editing the array and
// DumpRecord would give, without making or writing the rest of the record
// again. A line with `key` twice at its top level has the last edited,
// whose value a reader keeps. False, `out` as it was, when the line has no
// such array of keep.size() items.
bool SpliceItems(std::string_view line, const char* key, const std::vector<bool>& keep, std::string_view added,
                 std::string& out);
// The cache reads and edits the lines it keeps through these, as DumpRecord
// writes them (a quote in a string is escaped, so a member's text is the
// member it looks like).
// Whether the line ends in its seconds (the "seconds" member, last).
bool HasRecordSeconds(std::string_view line);
// The record line `record` as a cache serves it, into `line`: "cached":true
// after its members, and when `timed` before its seconds, which then end
// with "lookup": `lookupSeconds`. False, `line` as it was, when it is no
// record line or, timed, has no seconds.
bool CachedRecordLine(std::string_view record, bool timed, double lookupSeconds, std::string& line);
// Whether the line's input names the file by `path` and `key` (none when
// empty), as a run that keyed it so writes them.
bool RecordNamesFile(const std::string& line, const std::string& path, const std::string& key);
// Whether the line has a warning of `code`; an "error" of `error`.
bool RecordLineHasWarning(const std::string& line, std::string_view code);
bool RecordLineHasError(const std::string& line, std::string_view error);

// source.cpp
// Where the scene comes from, as the library's metadata says: its reader
// ("format"), the format's version, the generator and the copyright, each
// null when absent; and its units (metres a unit, and who declared them)
// and up and front axes ("+Y") where the format declares them: glTF by its
// definition, Collada as the import applied its unit, FBX by its
// UnitScaleFactor and axes; null for formats that declare none. A Collada
// or FBX scene's "declared" says what the file states (ColladaDeclared, of
// the model's first bytes; FBX's global settings) and whether the import
// "applied" it to the scene.
Json SourceSection(const aiScene& scene, const RecordInput& input);
// Largest sides in metres past which a scene is thought implausible in its
// declared units (a chair 2 km across; a building 0.2 mm).
constexpr double kLargestPlausibleMetres = 1000, kSmallestPlausibleMetres = 0.001;
// With units known, the scene's bounding box size in metres
// ("size_metres"), and SIZE_IMPLAUSIBLE when its largest side is outside
// those bounds.
void CheckSize(const Json& source, const Json& box, Json& scene, Json& warnings);

// declared.cpp
// What a Collada file's <asset> header, at the start of `head` (the file's
// first bytes), declares: "metres_per_unit" (its <unit meter>), "unit_name"
// (<unit name>) and "up_axis" (<up_axis>, as "+Z"), each null when the
// header does not say it; null when `head` is not such a header, or ends
// before its </asset>.
Json ColladaDeclared(std::string_view head);
// The first kModelHeadBytes bytes of the model (of standard input, as the
// import kept them); fewer when it is shorter, none when it cannot be read.
std::string ModelHead(const RecordInput& input);

// checks.cpp
// One entry of "warnings"; `where` names the mesh, material or node it
// applies to ("mesh", index), or is null.
Json Warning(const char* code, const char* severity, const std::string& message, unsigned count = 1);
Json Warning(const char* code, const char* severity, const std::string& message, const char* where,
             unsigned index, unsigned count = 1);
// Mesh `m` by its name, or by its index when it has none: "mesh 'wheel'",
// "mesh 2".
std::string MeshText(const aiMesh& mesh, unsigned m);
// Faces with an index outside the mesh, faces that repeat an index,
// non-finite positions and normals, meshes without vertices.
void CheckMeshes(const aiScene& scene, Json& warnings);
// The tangent step's complaint that a mesh lacks the data tangents are made
// from ("Failed to compute tangents; need normals", "...; need UV data in
// channel0"), which the library logs as an error: the file's lack, not a
// fault of the import.
bool IsTangentComplaint(const LibraryMessage& message);
// TANGENTS_NOT_COMPUTED, of severity info, for each mesh of `scene` with
// faces that has no tangents for want of normals or texture coordinates;
// one without a mesh, of the `complaints` logged, when no mesh can be told
// (no scene).
void TangentWarnings(const aiScene* scene, unsigned complaints, Json& warnings);

// textures.cpp
// Where a material's texture paths are looked for.
struct TextureLookup {
  std::string modelDir;    // the model's folder; empty for standard input
  std::string modelExt;    // the model's extension, lower case
  std::string confineDir;  // canonical; empty: any file counts
  std::string confineGiven;  // --confine as given, for messages
  std::vector<FileRead>* looked = nullptr;  // the files looked for are noted here
  // Each texture file found, by the path it was read at: its image facts,
  // null when its header cannot be read.
  std::map<std::string, Json>* images = nullptr;
};
TextureLookup LookupFor(const RecordInput& input);
// true or false when the texture `path` names exists: an embedded "*N"
// texture, an embedded texture of that file name, or a readable file found
// the way the importers look for it (`file` gets the path it was looked
// for at; `keptOut` says a file is there, but outside --confine, so false);
// null when it cannot be told.
Json ResolveTexturePath(const aiScene& scene, const std::string& path, const TextureLookup& lookup,
                        std::string& file, bool& keptOut);

// materials.cpp
// The "materials" section: each material's name, colours, scalars and
// textures, with whether each texture file is there (`lookup`) and, when it
// is, its image facts from its header; a texture file that is not there, or
// whose header cannot be read, is a warning.
Json MaterialsSection(const aiScene& scene, const TextureLookup& lookup, Json& warnings);
// The "embedded_textures" section: each texture's bytes and image facts; a
// texture larger than the file it came from (`fileBytes`, -1: unknown)
// cannot be, and is a warning, as is a header that cannot be read.
Json EmbeddedTexturesSection(const aiScene& scene, long long fileBytes, Json& warnings);
// The scene's texture totals: the texture files (`images`) and embedded
// textures whose facts are known, their pixels and GPU memory estimates.
Json TextureTotals(const std::map<std::string, Json>& images, const Json& embedded);

// topology.cpp
// Where a node places a mesh: the linear part of its world transform,
// row major (a translation moves no area or volume).
struct MeshPlacement {
  unsigned mesh;
  float linear[3][3];
};
// Each mesh's "topology", after its other members (`meshes` as the record
// lists them, each with its "index"), the scene's totals over the meshes
// and, in world space, over `placements`, and the warnings of the meshes'
// welded figures.
void TopologySections(const aiScene& scene, const std::vector<MeshPlacement>& placements, Json& meshes,
                      Json& sceneSection, Json& warnings);

// build.cpp: the record made of its sections (it calls the files above).
// The whole record; `scene` is null when the import failed.
Json BuildRecord(const aiScene* scene, const RecordInput& input);

// schema.cpp (generated from record.schema.json)
// The JSON Schema every record follows.
const char* RecordSchema();
