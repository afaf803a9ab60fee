// Batch mode: a collection of models, each inspected by the record run in a
// worker process of its own, one record a file on standard output.
#pragma once

#include <nlohmann/json.hpp>  // ResumedRecord holds a record by value

#include <chrono>
#include <cstdint>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exit_status.h"
#include "record/record.h"
#include "rules/reports.h"
#include "settings.h"

// What the records are written as.
enum class OutputFormat { kText, kJson, kCsv, kSummary };

// How --batch goes through a collection.
struct BatchOptions {
  std::vector<std::string> paths;  // files and folders, in the order given
  std::string filesFrom;           // a list of paths, "-" for standard input; empty: none
  bool nulSeparated = false;       // the list is NUL-separated (-0)
  unsigned jobs = 0;               // workers at once; 0: one per CPU this process may use
  unsigned long long maxFileSizeMiB = 0;  // larger files are skipped; 0: no limit
  unsigned shard = 1;              // this run takes shard `shard` of `shards`
  unsigned shards = 1;
  std::string root;                // --root: what the files' keys are measured from; empty: none
  std::vector<std::string> resumeFiles;  // earlier runs' records, each as named
  std::string outputFile;          // records appended here instead of standard output; empty: none
  bool failOnError = true;         // exit 1 when a file is not ok
  bool failOnRule = false;         // exit 1 also when a file breaks a rule
  bool failOnUnreadable = false;   // exit 1 when a file could not be read (--fail-on unreadable)
  std::vector<std::string> retry;  // --retry: statuses of resumed records inspected again
  bool progress = false;           // the progress line even when stderr is no terminal
  bool quiet = false;              // no progress line, no line a file in the summary
  unsigned filesPerWorker = 200;   // files a worker inspects before a fresh one takes over
  std::string cacheFile;           // records kept and served again; empty: none
};

// What a batch run is asked for: the records' settings, the walk, and what
// is written besides the records.
struct BatchRun {
  RecordSettings settings;
  BatchOptions batch;
  OutputFormat format = OutputFormat::kJson;  // json or csv
  std::string htmlReport;        // the page over the records; empty: none
  RecordChecks checks;
  std::vector<std::string> namedFiles;  // every file the command line names: no report is written over one
};

// The statuses --retry may name: every one but ok.
constexpr const char* kRetryStatuses[] = {"timeout", "crashed", "memory_limit", "unreadable", "import_error", "skipped"};

// inputs.cpp
// A list of paths read without ever blocking: whatever has arrived is split
// into entries, and the rest waits until poll says the descriptor is ready.
struct ListReader {
  std::string name;       // as given; "-" for standard input
  int fd = -1;            // -1 once read to its end
  bool ownFd = false;     // opened here, closed here
  bool regular = false;   // a regular file never blocks: no need to poll it
  bool ready = true;      // poll said it has data (or its end) to read
  char separator = '\n';  // '\0' with -0
  std::string buffer;     // read but not yet taken
  size_t taken = 0;       // how much of `buffer` is taken
  int error = 0;          // errno of a failed read; the list ends there
};

// What the walk gives next.
enum class InputKind {
  kFile,        // a path for a worker
  kUnreadable,  // a folder, entry or list that could not be read: `error` says why
  kOutsideRoot,  // a listed path that is not below --root: the run stops
  kKeyClash,    // a listed path that keys files as another input does: the run stops
  kWait,        // the list has nothing yet: poll its descriptor, then ask again
  kEnd,
};

struct Input {
  InputKind kind = InputKind::kEnd;
  std::string path;
  std::string key;  // keys.cpp
  std::string error;
};

// keys.cpp
// What keys are measured from: --root, when given, and the working
// folder, read once, for relative paths.
struct KeyRoot {
  bool given = false;
  std::string spelled;    // as given
  std::string lexical;    // its absolute path, made normal without links followed
  std::string canonical;  // its absolute path, links followed
  std::string workingFolder;
};
// `path` made absolute against `workingFolder` and normal ("." and ".."
// taken away) without a look at the file system; no trailing "/".
std::string LexicalAbsolute(const std::string& path, const std::string& workingFolder);
// Keys from the working folder and `rootFolder` (--root; none when empty);
// false, with errno set (ENOTDIR for a file), when that is no folder.
bool StartKeys(const std::string& rootFolder, KeyRoot& root);
// The key of `path`, a folder to be walked or a file named alone: under
// --root, its path below the root (false when it is not below it);
// without, a folder's own name, or a file's absolute path.
bool KeyOf(const KeyRoot& root, const std::string& path, bool folder, std::string& key);
// The path a list entry names. Under --root, a relative entry that, read
// from the working folder, is below the root means that (as lists made
// before entries were read from the root had to); any other is read from
// the root, so that each node gives its own --root and the same list, when
// it names a path below it by plain names (no ".."). Any other entry is as
// it is (one outside the root stays so). Judged by names alone, as keys are.
// Under --root, `below` and `key` are what KeyOf says of the path (made
// here, at the cost of comparing names); without, `below` is false.
std::string ListedPath(const KeyRoot& root, const std::string& entry, bool& below, std::string& key);
// The key of the entry `name` of the folder keyed `folderKey`.
std::string KeyBelow(const std::string& folderKey, const std::string& name);
// Whether the file keyed `key` falls into shard `shard` of `shards`.
bool InShard(const std::string& key, unsigned shard, unsigned shards);

// The folders a run walks, by key, so that two inputs that would give two
// files one key are found before the run: files of one folder walk never
// share a key, so only a folder's key, or one below it, claimed by another
// input at another place can. A lookup costs one probe a level of the key.
struct KeyClaims {
  struct Folder {
    std::string key;
    std::string path;
  };
  std::unordered_multimap<uint64_t, Folder> folders;  // by PathHash of the key
};
// Takes the folder `path`, keyed `key`, into `claims` (once a key).
void ClaimFolder(KeyClaims& claims, const std::string& path, const std::string& key);
// Whether the input `path` keyed `key` (a folder or a file) lies where
// every folder of `claims` whose key is `key` or above it would reach it:
// false, with that folder's path in `other`, when such a walk would give
// another file (or none at all) that key. The same place is told by the
// names first, and by links followed only when they differ.
bool KeyClaimedAlike(const KeyRoot& root, const KeyClaims& claims, const std::string& path, const std::string& key, std::string& other);

// Where the next path comes from: the command line's files and folders
// (folders walked depth first, entries in bytewise order, links to folders
// not followed), then the list of --files-from as it streams in; a folder
// in the list is walked like one on the command line.
struct InputWalk {
  struct Entry {
    std::string name;
    unsigned char type;  // the d_type readdir gave
  };
  struct Folder {
    std::string path;
    std::string key;
    std::vector<Entry> entries;  // sorted by name
    size_t next = 0;
  };
  std::vector<std::string> arguments;
  size_t nextArgument = 0;
  std::vector<Folder> folders;  // the walk's stack
  ListReader list;
  std::vector<std::string> extensions;  // ".obj", ... : what a walk takes
  KeyRoot root;
  unsigned shard = 1, shards = 1;       // files of other shards are passed over unseen
  KeyClaims claims;  // every folder named or listed
  bool listReadAhead = false;  // the list, a regular file, was checked ahead of the walk
  std::string clashWith;  // with kKeyClash: the folder that keys files alike
};

// The count of what a walk will give, made ahead of it in small steps
// (readdir only, the same rules) so that progress can show a total.
struct InputCount {
  std::vector<std::string> arguments;
  size_t nextArgument = 0;
  std::vector<std::pair<std::string, std::string>> folders;  // still to read: path, key
  ListReader list;  // a second reading of a list that is a regular file
  std::vector<std::string> extensions;
  KeyRoot root;
  bool streamed = false;  // the list is a stream: its length shows only at its end
  bool done = false;
  long long total = 0;
};

// Which files the run takes, by key (its shard, not done by the run resumed).
using InputFilter = std::function<bool(const std::string&)>;

// Opens what `batch` names; false with the line that says why in `why`
// (without "model-inspect: " and the newline): a root that is no folder,
// an input outside it, a list that cannot be read, or two inputs that
// would give two files one key (a list that streams in is checked as it
// comes: NextInput says kKeyClash).
bool StartInputs(const BatchOptions& batch, InputWalk& walk, std::string& why);
// The next input, or whether to wait or stop.
InputKind NextInput(InputWalk& walk, Input& input);
void CloseInputs(InputWalk& walk);
// "'EARLIER' and 'LATER' would give two files one key ...", as shown on a
// terminal: why a run was refused for keys alike, `key` being the later input's.
std::string KeyClashText(const std::string& earlier, const std::string& later, const std::string& key);
void StartCount(const BatchOptions& batch, InputCount& count);
// Counts up to about `budget` entries; true once the count is done.
bool CountStep(InputCount& count, const InputFilter& wanted, size_t budget);
void CloseCount(InputCount& count);

// resume.cpp
// What earlier runs recorded: each file's status by key (by path in a
// record without one, from an older run), a file recorded twice keeping an
// ok over any other status, else the later record; and each path's key,
// to find a run that names the collection's root differently.
// With --rules, each record is checked as this run checks its own: what
// it breaks counts, and the reports list it.
struct ResumedRecord {
  std::string status;
  std::string brokenRules;      // the names of this run's rules it breaks (BrokenRuleNames); empty: none
  Json reported;                // with --junit or --sarif: the record as the reports read it, checked; else null
};
struct ResumedRecords {
  std::unordered_map<std::string, ResumedRecord> status;
  std::unordered_map<std::string, ResumedRecord> statusByPath;  // records without a key
  std::unordered_map<uint64_t, KeyedPath> keyed;  // by path hash
};
// Reads `files`, earlier runs' NDJSON records, into `records`, checking
// them against `rules` (none: null) and keeping what the reports read of
// them when `reported`. A cut last line is passed over with a note; a
// file that is not this tool's records (a record whose members a rule
// reads are missing among them), or that holds a record split into shards
// otherwise than `shard` (this run's input.shard; null: none) says, is
// refused with one line. The notes and the refusal, whole lines, are
// appended to `said`, for the caller to print.
bool ReadResumedRecords(const std::vector<std::string>& files, const Rules* rules, bool reported, const Json& shard,
                        ResumedRecords& records, std::string& said);
// Whether the runs resumed recorded `path` under another key than `key`
// (see KeyedApart).
bool KeyedApartFromResumed(const ResumedRecords& records, const std::string& path, const std::string& key);

// worker.cpp
// How a worker ends when it has no record to give.
constexpr int kWorkerOutOfMemory = 3;
constexpr int kWorkerFailed = 4;
// Writes all of `text` to `fd`; false when that fails.
bool WriteAll(int fd, const std::string& text);
// Whether the library's reader of this name keeps state from one file to
// the next in a process (a counter, a cache), so that a file's record would
// depend on the files read before it: its files are each read by a worker
// that has read no other such file, and that reads none after.
bool ReaderKeepsState(const std::string& reader);
// The error of a file whose import needed more than --max-memory; empty
// when the settings set no memory limit.
std::string MemoryLimitText(const RecordSettings& settings);
// A record whose import ran out of memory under --max-memory (the library
// said std::bad_alloc) becomes memory_limit.
void MarkMemoryLimit(const RecordSettings& settings, Json& record);
// The limits a worker process lives under: no core dumps, --max-memory.
void LimitWorker(const RecordSettings& settings);
// A time limit of the worker's own for one file, a little past the
// parent's --timeout, for when the parent is gone or stopped; disarmed
// once the file's record is made.
void ArmTimeLimit(const RecordSettings& settings);
void DisarmTimeLimit();
// The child's whole life: in a process group of its own, dying with
// `parent`, standard input and output on /dev/null, standard error on
// `errFd`, under the settings' limits. It reads requests from `requestFd`, each
// a path and its key, and answers each on `fd` with the record run on that
// path (an importer of its own each time) as one line, then, once it has
// freed the scene, a line with the record's status and, when the file
// troubled the library (not ok, or an error the library logged other than
// the tangent step's about missing normals or texture coordinates) or was
// read by a reader that keeps state between files, a space and "retire":
// the parent gives that worker no other file. When the requests end, it
// exits 0.
// Never returns.
[[noreturn]] void RunWorker(const RecordSettings& settings, int requestFd, int fd, int errFd, pid_t parent);

// jobs.cpp
// The record of a file no worker gave one for (`status`: timeout, crashed,
// memory_limit, skipped, unreadable): no file is read to hash it; `seconds`
// with timings.
Json FailureRecordOf(const RecordSettings& settings, const std::string& path, const std::string& key, long long sizeBytes,
                     const char* status, const std::string& error, double seconds);
// "SIGTERM" and the like, or "signal N".
std::string SignalName(int signal);
// What became of a worker that ended (`waitStatus`) without a whole
// record, not stopped from outside: its record's status (timeout, crashed,
// memory_limit) and error.
struct WorkerEnd {
  const char* status;
  std::string error;
};
WorkerEnd WorkerEndOf(const RecordSettings& settings, int waitStatus, bool timedOut);

// single.cpp
// A single model's record (--format json) made in a worker process of its
// own under --timeout and --max-memory, as batch mode makes each file's
// (`files`: the model and its picture; the log is `log`): the listing
// goes to `log` when it is not null, and `logError` gets the
// errno of its first failed write; a worker that crashes, hangs or runs
// out of memory gives a record that says so. Null, with the system's
// reason in `why`, when no worker could be started.
Json RecordInWorker(const RecordSettings& settings, const ModelFiles& files, FILE* log, int& logError,
                    std::string& why);

// Prints the model's record as one line on `out` (`shown` json), or its
// summary (summary), made in a worker of its
// own (RecordInWorker): one for every outcome; the listing goes to
// files.logPath when it is set. The tool's own errors go to `err` as one
// line each. True when the model was imported and the log is whole (`out`
// is flushed by the caller).
bool RecordModel(const RecordSettings& settings, const ModelFiles& files, const RecordChecks& checks,
                 OutputFormat shown = OutputFormat::kJson, FILE* out = stdout, FILE* err = stderr);

// protocol.cpp
// The protocol, both ends: a request is a path and its key, each ended by
// a NUL; the worker answers with the record as one line, then, once it has
// freed the scene, a status line: the record's status, and " retire" when
// the worker must take no other file.
std::string RequestOf(const std::string& path, const std::string& key);
// The next request read from `fd` into `path` and `key` (`buffer` keeps
// what came after it); false at the end of the requests or on a failed read.
bool ReadRequest(int fd, std::string& buffer, std::string& path, std::string& key);
std::string StatusLine(const std::string& status, bool retire);
void ReadStatusLine(const std::string& line, std::string& status, bool& retire);

// workers.cpp
// The worker processes, apart from what the batch decides of their files:
// start, send a path, read what they say, retire, end.
using Clock = std::chrono::steady_clock;

// How much of a worker's standard error its record keeps.
constexpr size_t kStderrKept = 4096;
// A retired worker with no job has this long to end before it is ended: one
// stopped from outside (SIGSTOP) must not hold up the end of the run.
constexpr std::chrono::seconds kRetiredGrace{5};

// One file for a worker.
struct Job {
  size_t index;
  std::string path;
  std::string key;
  long long sizeBytes;
};

// A worker process, warm: it inspects file after file until it is retired.
struct Worker {
  pid_t pid;
  int requestFd;  // the write end of its requests; -1 once retired
  int fd;         // the read end of its record pipe
  int errFd;      // the read end of its standard error; -1 at its end
  unsigned filesDone = 0;   // files it has inspected: 0 while it has imported nothing
  std::optional<Job> job;   // the file it inspects now
  Clock::time_point start;  // of the job
  int64_t startedNs = 0;    // the same on the wall clock, as file times are kept
  std::string output;       // what it has said of the job so far
  std::string errors;       // the first kStderrKept bytes of its standard error for the job
  std::string line;         // the job's record as the worker wrote it, once whole
  Clock::time_point retired;  // when its requests were closed
  bool recordStarted = false;  // the job's record has begun to come: the import is done
  Clock::time_point heard;     // when the worker last wrote on its record pipe
};

// The next whole line the worker has said of its job, taken from its output.
bool NextLine(Worker& worker, std::string& line);

// Starts a worker with nothing to do yet (the others' pipes closed in it);
// false, with errno set, when no descriptor or process is to be had.
bool StartWorker(std::vector<Worker>& workers, const RecordSettings& settings, FILE* err);
// Gives `job` to an idle worker; one whose requests cannot be written is retired.
void Send(Worker& worker, Job job);
// No more requests: the worker ends once it has finished its job.
void Retire(Worker& worker);
// A worker that waits for a file: no job, not retired.
bool Idle(const Worker& worker);
// A retired worker whose last job is done and that has had its time to end.
bool Lingers(const Worker& worker, Clock::time_point now);
// Reads what a worker's standard error has, keeping the first kStderrKept
// bytes; closes it at its end.
void ReadWorkerErrors(Worker& worker);
// Reads the worker's record pipe; true at its end (the worker has ended).
bool ReadWorkerRecord(Worker& worker);
// Retires the worker and closes its pipes.
void CloseWorker(Worker& worker);
// Kills and waits for every worker.
void KillWorkers(std::vector<Worker>& workers);
// The resident memory of a process, in bytes; 0 when it cannot be read.
unsigned long long ResidentBytes(pid_t pid);
// A worker's address space when --max-memory is not given, in MiB: the
// machine's memory (physical pages times the page size) divided by the
// larger of the CPUs this process may use and `jobs` (0: one per CPU),
// never below kMinDefaultMaxMemoryMiB. 0 (none) when the process has a
// limit as low already (ulimit -v), and in a build with the address
// sanitizer, whose shadow memory takes terabytes of address space.
constexpr unsigned long long kMinDefaultMaxMemoryMiB = 1024;
unsigned long long DefaultMaxMemoryMiB(unsigned jobs);
// Workers at once: as asked, or the CPUs this process may run on; never
// more than the descriptor and process limits leave room for, each cut
// said in a line appended to `said`. 0 after one line there when the
// descriptor limit leaves room for none.
unsigned JobCount(const BatchOptions& options, std::string& said);

// pool.cpp
// The whole batch run; returns the exit status.
int RunBatch(const BatchRun& run, FILE* out, FILE* err);

// output.cpp
// Where the records go, in input order.
struct RecordOutput {
  FILE* out = nullptr;  // standard output, or `own`
  FILE* err = nullptr;  // where the progress line stands, cleared before records go to a terminal
  FILE* own = nullptr;  // -o, opened for appending
  bool isNew = true;    // nothing is written there yet (a CSV starts with its header)
  bool isTerminal = false;
  bool isRegular = false;  // a regular file takes a whole record in one write
  bool progressShown = false;  // the progress line stands on the terminal
  std::map<size_t, std::string> finished;  // records (with line ends) that wait for an earlier one
  size_t nextToWrite = 0;
  std::string pending;  // records whose turn has come, not yet written from `pendingAt` on
  size_t pendingAt = 0;
  int error = 0;        // errno of a failed write
};
// Opens -o (`file`; empty: none) when asked, for appending, first cutting away a last line that a
// killed run left unfinished, and holds its lock for the whole run;
// refuses a file that holds anything but this tool's output in the run's
// format, or that another run holds. False after one line appended to
// `said`, which also takes the note on an unfinished line cut away.
bool OpenOutput(const std::string& file, OutputFormat format, RecordOutput& output, std::string& said);
// Begins a new CSV output with its header.
void StartOutput(RecordOutput& output, OutputFormat format);
// Moves the records whose turn has come to the pending output and writes
// what the output takes now, never blocking on a slow reader; with `all`,
// every finished one, in order, past the gaps that unfinished files leave.
void WriteFinished(RecordOutput& output, bool all);
// Writes every finished record, waiting for the output as long as it
// takes, unless a stop signal comes on `signalFd` (then `stopSignal`): what
// the output has not taken then is given up (those files have no record,
// and --resume inspects them again).
void DrainOutput(RecordOutput& output, int signalFd, int& stopSignal);
// Records finished but not written.
size_t UnwrittenRecords(const RecordOutput& output);
// Bytes of records whose turn has come, not yet written.
size_t PendingBytes(const RecordOutput& output);
// Closes -o; a failure to is the output's error.
void CloseOutput(RecordOutput& output);

// csv.cpp
// The CSV header and one record's row, each with its line end (RFC 4180).
std::string CsvHeader();
std::string CsvRow(const Json& record);

// progress.cpp
// Counts by status, for the progress line and the summary.
struct Tally {
  std::vector<std::pair<std::string, unsigned>> byStatus;  // in order of first sight
  unsigned done = 0;
  std::vector<std::string> notOk;  // "status: path"
  unsigned confirmed = 0;          // files inspected again in a fresh worker
  bool caching = false;            // --cache: cached and inspected are counted apart
  unsigned cached = 0;             // records served from the cache
  unsigned picturesNotWritten = 0;  // records whose picture could not be written
  std::vector<std::string> brokeRules;  // "NAMES: PATH": the rules of --rules that files break, and their paths
};
void CountRecord(Tally& tally, const std::string& status, const std::string& path, bool cached = false);
// The records of `status` counted.
unsigned Counted(const Tally& tally, const std::string& status);
// How the run shows its progress on standard error.
enum class ProgressStyle {
  kNone,
  kInPlace,  // one line rewritten in place, as wide as the terminal at most
  kLines,    // plain lines, one now and then: --progress where no terminal can rewrite one
};
// None with --quiet; in place on a terminal that can (TERM not dumb); plain
// lines elsewhere when asked (--progress); else none.
ProgressStyle ChooseProgress(const BatchOptions& options, FILE* err);
// The progress: done/total (? while unknown), counts, rate, time left.
void PrintProgress(const Tally& tally, long long total, double seconds, ProgressStyle style, FILE* err);
struct SummaryStyle {
  bool progressShown = false;  // a progress line stands on the terminal, to be erased first
  bool quiet = false;          // --quiet: the counts only, no line a path
};
// One summary line, then the paths that were not ok; with `resumed` (the
// records an earlier run gave of this run's files), a line of their counts
// and their paths that were not ok.
void PrintSummary(const Tally& tally, const Tally& resumed, const std::vector<std::string>& resumeFiles, double seconds,
                  const SummaryStyle& style, FILE* err);
