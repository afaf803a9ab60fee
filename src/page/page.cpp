// The HTML report: rows made from records wait in spills until the end,
// then are counted into the summary and written into the page's data
// element, and the page is put in place.
#include "page/page.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <simdjson.h>

#include "import.h"
#include "page/rows.h"
#include "paths.h"

namespace {

// Writes and reads of the page and its spills go a block this large at a
// time (stdio's own is 4 KiB: a system call every few rows).
constexpr size_t kSpillBlock = size_t{256} << 10;

// `file` written through `buffer` (glibc takes a size only with the
// buffer itself), which must outlive it.
void Buffer(FILE* file, std::string& buffer) {
  buffer.resize(kSpillBlock);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
}

void Write(PageWriter& page, const std::string& text) {
  if (page.error == 0 && std::fwrite(text.data(), 1, text.size(), page.temporary.file) != text.size())
    page.error = errno != 0 ? errno : EIO;
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// The data's list of its rows' fields, by name: the page's script finds
// each field by it.
Json ColumnNames() {
  Json names = Json::array();
  for (const PageColumn column : kPageColumns) names.push_back(PageColumnName(column));
  return names;
}

// Removes what was written of a page that will not be finished.
void AbandonPage(PageWriter& page) {
  if (page.temporary.file != nullptr) PutInPlace(page.temporary, page.path, ECANCELED);
  for (FILE** file : {&page.spill, &page.entries})
    if (*file != nullptr) std::fclose(*file);
  page.spill = page.entries = nullptr;
  CloseSortedSpill(page.byKey);
}

// A write of the page itself failed.
void Failed(PageWriter& page) {
  if (page.error == 0) page.error = errno != 0 ? errno : EIO;
}

// A spill (in TMPDIR) could not be written or read back: `error`, or errno.
void SpillFault(PageWriter& page, int error = 0) {
  if (page.spillError == 0) page.spillError = error != 0 ? error : errno != 0 ? errno : EIO;
}

bool Going(const PageWriter& page) { return page.error == 0 && page.spillError == 0; }

// Keeps `text` in the rows' spill file.
void Spill(PageWriter& page, const std::string& text) {
  if (Going(page) && std::fwrite(text.data(), 1, text.size(), page.spill) != text.size()) SpillFault(page);
  page.spilled += static_cast<long long>(text.size());
}

void PutEntryInto(PageWriter& page, FILE* entries, const PageEntry& entry) {
  if (Going(page) && std::fwrite(&entry, sizeof entry, 1, entries) != 1) SpillFault(page);
}

void PutEntry(PageWriter& page, const PageEntry& entry) { PutEntryInto(page, page.entries, entry); }

// The records of one file as their keys sorted come (in order), and what
// becomes of each but the file's row: an item a record whose entry goes
// (its order), or whose entry takes another's (its order, the other's).
struct FileRecords {
  std::string key;
  uint64_t first = 0, kept = 0;
  bool any = false, ok = false;
};

void CloseFile(const FileRecords& file, SortedSpill& changes) {
  if (file.any && file.kept != file.first) SortAdd(changes, BigEndian(file.first) + BigEndian(file.kept));
}

// The records sorted by key (then order, then whether ok) give each
// file's row: an ok over any other, else the later, in the place of the
// file's first record. The changes that makes to the entries: the files'
// that repeat only.
bool NoteRepeats(PageWriter& page, SortedSpill& changes) {
  FileRecords file;
  const bool read = SortEach(page.byKey, [&](std::string_view item) {
    const std::string_view key = item.substr(0, item.size() - 9);
    const uint64_t order = FromBigEndian(item.substr(key.size(), 8));
    const bool ok = item.back() == '\1';
    if (!file.any || key != file.key) {
      CloseFile(file, changes);
      file = FileRecords{std::string(key), order, order, true, ok};
      return;
    }
    ++page.repeated;
    SortAdd(changes, BigEndian(order));
    if (file.ok && !ok) return;
    file.kept = order;
    file.ok = ok;
  });
  CloseFile(file, changes);
  if (!read) SpillFault(page, page.byKey.error);
  CloseSortedSpill(page.byKey);
  return read && changes.error == 0;
}

// Over record files: the entries with one a file (NoteRepeats), into a
// spill of their own in place of those of every record.
void KeepOnePerPath(PageWriter& page) {
  SortedSpill changes;
  FILE* kept = nullptr;
  if (!NoteRepeats(page, changes) || !Going(page) || std::fflush(page.entries) != 0 ||
      std::fseek(page.entries, 0, SEEK_SET) != 0 || (kept = OpenSpill()) == nullptr) {
    SpillFault(page, changes.error);
    return CloseSortedSpill(changes);
  }
  Buffer(kept, page.buffers[3]);
  uint64_t next = 0;  // the order of the entry read next
  PageEntry entry{};
  // Reads the entries up to `order`'s, copying those before it.
  const auto upTo = [&](uint64_t order) {
    for (; next <= order && next < page.records && std::fread(&entry, sizeof entry, 1, page.entries) == 1; ++next)
      if (next < order) PutEntryInto(page, kept, entry);
  };
  const bool read = SortEach(changes, [&](std::string_view change) {
    upTo(FromBigEndian(change));
    if (change.size() == 8) return;  // the record's entry goes
    PageEntry other{};  // the entry of the record kept, in the first's place
    const long long at = static_cast<long long>(FromBigEndian(change.substr(8)) * sizeof other);
    if (pread(fileno(page.entries), &other, sizeof other, at) != static_cast<ssize_t>(sizeof other)) return SpillFault(page, EIO);
    other.order = entry.order;
    PutEntryInto(page, kept, other);
  });
  upTo(page.records);
  if (next != page.records) SpillFault(page, std::ferror(page.entries) != 0 ? 0 : EIO);
  if (!read) SpillFault(page, changes.error);
  CloseSortedSpill(changes);
  std::fclose(page.entries);
  page.entries = kept;
}

// The entries from their start, each to `visit`; false when they cannot
// be read (the page's error set).
bool EachEntry(PageWriter& page, const std::function<void(const PageEntry&)>& visit) {
  if (Going(page) && (std::fflush(page.entries) != 0 || std::fseek(page.entries, 0, SEEK_SET) != 0)) SpillFault(page);
  if (!Going(page)) return false;
  PageEntry entry;
  while (std::fread(&entry, sizeof entry, 1, page.entries) == 1) visit(entry);
  if (std::ferror(page.entries) != 0) SpillFault(page);
  return Going(page);
}

// The rows and bytes of each need the table may list: past
// kPageTableRows, the failures first, then the files that break a rule,
// then those with warnings, each while there is room (a need that does not
// all fit takes what fits, in order, and the later needs get none).
struct TableRoom {
  unsigned long long rows[kRowNeeds] = {}, bytes[kRowNeeds] = {};
};

TableRoom RoomOf(const unsigned long long (&rows)[kRowNeeds], const unsigned long long (&bytes)[kRowNeeds], bool every) {
  TableRoom room;
  unsigned long long leftRows = every ? ~0ull : kPageTableRows, leftBytes = every ? ~0ull : kPageTableBytes;
  for (size_t need = 0; need < kRowNeeds; ++need) {
    if (!every && need == static_cast<size_t>(RowNeed::kRest)) break;
    room.rows[need] = leftRows;
    room.bytes[need] = leftBytes;
    const bool fits = rows[need] <= leftRows && bytes[need] <= leftBytes;
    leftRows = fits ? leftRows - rows[need] : 0;
    leftBytes = fits ? leftBytes - bytes[need] : 0;
  }
  return room;
}

// The room each need takes in the table, from what each holds (a first
// pass over the entries, which also bounds the distributions).
TableRoom MeasureRows(PageWriter& page, PageSummary& summary, unsigned long long (&rows)[kRowNeeds], bool& every) {
  unsigned long long bytes[kRowNeeds] = {}, files = 0;
  EachEntry(page, [&](const PageEntry& entry) {
    ++files;
    ++rows[static_cast<size_t>(entry.need)];
    bytes[static_cast<size_t>(entry.need)] += entry.rowSize;
    BoundDistributions(summary, entry);
  });
  every = files <= kPageTableRows;
  return RoomOf(rows, bytes, every);
}

// What the second pass over the rows counts besides the summary.
struct RowCounts {
  PageSummary summary;
  PageDuplicates duplicates;
  std::map<unsigned long long, unsigned long long> limits;  // MiB (none last) -> files
  simdjson::dom::parser parser;  // of the summaries' rows
};

// Counts the row whose texts are `text`, in the table at `written` (-1:
// not listed).
void CountRow(PageWriter& page, RowCounts& counts, const PageEntry& entry, std::string_view text, long long written) {
  const std::string_view summaryRow = text.substr(entry.rowSize, entry.summarySize);
  simdjson::dom::element row;
  if (counts.parser.parse(summaryRow.data(), summaryRow.size(), true).get(row) == simdjson::SUCCESS)
    AddToSummary(counts.summary, row, written, page.warningList);
  CountDistributions(counts.summary, entry);
  AddCopy(counts.duplicates, text.substr(entry.rowSize + entry.summarySize), written);
  ++counts.limits[entry.memoryLimit == 0 ? ~0ull : entry.memoryLimit];
}

// The spill read back a block at a time: rows come mostly in the order
// they were spilled, so one read serves many.
struct SpillReader {
  int fd;
  std::string block;
  long long start = 0;  // of `block` in the spill
};

// The `size` bytes at `offset` of the spill; false with errno set when
// they cannot be read.
bool ReadSpill(SpillReader& reader, long long offset, size_t size, std::string_view& out) {
  const long long end = reader.start + static_cast<long long>(reader.block.size());
  if (offset < reader.start || offset + static_cast<long long>(size) > end) {
    reader.block.resize(std::max(size, kSpillBlock));
    ssize_t got = 0;
    do got = pread(reader.fd, reader.block.data(), reader.block.size(), offset);
    while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(size)) {
      reader.block.clear();
      if (got >= 0) errno = EIO;
      return false;
    }
    reader.block.resize(static_cast<size_t>(got));
    reader.start = offset;
  }
  out = std::string_view(reader.block).substr(static_cast<size_t>(offset - reader.start), size);
  return true;
}

// Writes the rows into the page: every one, or, past kPageTableRows,
// those that need attention while there is room; each counted in the
// summary, which `meta` gets, with what the table leaves out.
void WriteRows(PageWriter& page, Json& meta) {
  RowCounts counts;
  unsigned long long rows[kRowNeeds] = {};
  bool every = true;
  TableRoom room = MeasureRows(page, counts.summary, rows, every);
  if (Going(page) && std::fflush(page.spill) != 0) SpillFault(page);
  SpillReader reader{fileno(page.spill), {}, 0};
  EachEntry(page, [&](const PageEntry& entry) {
    std::string_view text;
    if (Going(page) && !ReadSpill(reader, entry.offset, size_t{entry.rowSize} + entry.summarySize + entry.copySize, text))
      SpillFault(page);
    if (!Going(page)) return;
    const size_t need = static_cast<size_t>(entry.need);
    const bool listed = room.rows[need] > 0 && entry.rowSize <= room.bytes[need];
    if (listed) {
      --room.rows[need];
      room.bytes[need] -= entry.rowSize;
    }
    CountRow(page, counts, entry, text, listed ? static_cast<long long>(page.rows) : -1);
    if (!listed) return;
    if (page.rows++ != 0) Write(page, ",\n");
    if (page.error == 0 && std::fwrite(text.data(), 1, entry.rowSize, page.temporary.file) != entry.rowSize) Failed(page);
  });
  meta["summary"] = SummaryJson(counts.summary);
  meta["summary"]["duplicates"] = DuplicatesJson(counts.duplicates);
  if (counts.duplicates.byHash.error != 0) SpillFault(page, counts.duplicates.byHash.error);
  CloseSortedSpill(counts.duplicates.byHash);
  Json memoryLimits = Json::array();
  for (const auto& [limit, count] : counts.limits) memoryLimits.push_back({limit == ~0ull ? Json() : Json(limit), count});
  meta["memory_limits"] = std::move(memoryLimits);
  if (!every) meta["table"] = {{"attention", rows[0] + rows[1] + rows[2]}, {"sources", page.sources}};
}

// The data's end: what the page says of itself and of every record.
Json MetaOf(PageWriter& page, const std::string& previewDir, const std::string& stopped) {
  Json meta = {{"tool", page.tool.empty() ? std::string(MODEL_INSPECT_VERSION) : page.tool},
               {"library", page.library.empty() ? LibraryVersion() : page.library},
               {"generated", Now()}};
  if (!previewDir.empty()) meta["previews"] = SeenFromPage(previewDir, page.path);
  if (!stopped.empty()) meta["stopped"] = stopped;
  if (page.passedOver != 0) meta["passed_over"] = page.passedOver;
  return meta;
}

// The texts of a row as they wait in the spill: the row's, the summary's,
// the copy's (CopyText).
PageEntry EntryFor(PageWriter& page, const RowTexts& texts) {
  PageEntry entry{page.records++,
                  page.spilled,
                  static_cast<uint32_t>(texts.row.size()),
                  static_cast<uint32_t>(texts.summary.size()),
                  static_cast<uint32_t>(texts.copy.size()),
                  texts.need,
                  texts.ok,
                  texts.memoryLimit,
                  {}};
  std::copy(std::begin(texts.values), std::end(texts.values), entry.values);
  return entry;
}

}  // namespace

bool StartPage(PageWriter& page, const std::string& path, std::string& said) {
  page.path = path;
  if (!MayReplace(path, std::string(PageHead(), 15))) {
    said += "model-inspect: '" + TerminalText(path) + "' is not a page of this tool; refusing to write the page over it\n";
    return false;
  }
  if (!CreateTemporaryBeside(path, page.temporary)) {
    said += "model-inspect: cannot write '" + TerminalText(path) + "': " + std::strerror(errno) + "\n";
    return false;
  }
  Buffer(page.temporary.file, page.buffers[0]);
  page.spill = OpenSpill();
  page.entries = page.spill == nullptr ? nullptr : OpenSpill();
  if (page.entries != nullptr) {
    Buffer(page.spill, page.buffers[1]);
    Buffer(page.entries, page.buffers[2]);
  }
  if (page.entries == nullptr) {
    said += "model-inspect: cannot make a temporary file in '" + TerminalText(SpillFolder()) + "' (TMPDIR): " +
            std::strerror(errno) + "\n";
    AbandonPage(page);
    return false;
  }
  Write(page, PageHead());
  Write(page, "{\"columns\":" + ColumnNames().dump() + ",\"detail_keys\":" + Json(kDetailKeys).dump() +
                  ",\"geometry_figures\":" + Json(kGeometryFigures).dump() + ",\"rows\":[\n");
  return true;
}

void AddPageTexts(PageWriter& page, const RowTexts& texts) {
  const PageEntry entry = EntryFor(page, texts);
  Spill(page, texts.row);
  Spill(page, texts.summary);
  Spill(page, texts.copy);
  PutEntry(page, entry);
  if (!page.onePerPath) return;
  // As --merge keeps one record a file: sorted by key, then by order.
  SortAdd(page.byKey, SortKey(texts.key) + BigEndian(entry.order) + (texts.ok ? '\1' : '\0'));
  if (page.byKey.error != 0) SpillFault(page, page.byKey.error);
}

void AddPageRow(PageWriter& page, const Json& record) { AddPageTexts(page, RowOfRecord(page, record)); }

bool FinishPage(PageWriter& page, const std::string& previewDir, const std::string& stopped, std::string& said) {
  Json meta = MetaOf(page, previewDir, stopped);
  if (page.onePerPath && page.spillError == 0) KeepOnePerPath(page);
  if (page.repeated != 0) meta["repeated"] = page.repeated;
  if (page.repeated != 0 && page.spillError == 0)
    said += "model-inspect: " + std::to_string(page.repeated) + (page.repeated == 1 ? " record repeats" : " records repeat") +
            " a file recorded before; the page has one row a file (an ok record over any other, else the later)\n";
  if (Going(page)) WriteRows(page, meta);
  if (page.spillError != 0) {
    said += "model-inspect: cannot hold the page's rows in a temporary file in '" + TerminalText(SpillFolder()) +
            "' (TMPDIR): " + std::strerror(page.spillError) + "\n";
    AbandonPage(page);
    return false;
  }
  for (FILE** file : {&page.spill, &page.entries})
    if (*file != nullptr) std::fclose(*file);
  page.spill = page.entries = nullptr;
  meta["warnings"] = page.warningList;
  if (page.warningsOutside != 0) meta["warnings_outside"] = page.warningsOutside;
  Write(page, "\n],\"meta\":" + ScriptSafe(meta) + "}");
  Write(page, PageTail());
  page.error = PutInPlace(page.temporary, page.path, page.error);
  if (page.error == 0) return true;
  said += "model-inspect: cannot write '" + TerminalText(page.path) + "': " + std::strerror(page.error) + "\n";
  return false;
}

int RunHtmlReport(const PageRequest& request, FILE* err) {
  constexpr int kRefused = 2;  // records refused, temporary space that failed (as a usage error)
  PageWriter page;
  page.onePerPath = true;
  if (std::string said; !StartPage(page, request.page, said)) {
    std::fputs(said.c_str(), err);
    return kRefused;
  }
  const std::vector<std::string> inputs = request.inputs.empty() ? std::vector<std::string>{"-"} : request.inputs;
  for (const std::string& input : inputs) page.sources.push_back(input == "-" ? "standard input" : input);
  for (const std::string& input : inputs) {
    std::string said;
    const bool read = ReadRecords(input, page, said);
    std::fputs(said.c_str(), err);
    if (!read) {
      AbandonPage(page);
      return kRefused;
    }
  }
  std::string said;
  const bool finished = FinishPage(page, request.previewDir, "", said);
  std::fputs(said.c_str(), err);
  if (finished) return 0;
  return SpillFailed(page) ? kRefused : 1;
}
