// Batch mode the way collections are really run: stopped from a terminal,
// killed by a scheduler, paused, starved of descriptors and processes, fed
// by a list that streams in slowly. No good file may end up without an ok
// record once the run is resumed, and no worker may be left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch_check.h"
#include "record_check.h"

namespace {

namespace fs = std::filesystem;

// What happens to the run once the files before the two stalled ones
// have their records.
enum class Act {
  kNothing,
  kInterruptGroup,
  kHangUpGroup,
  kTerminateWorkers,
  kTerminateWorkersThenParent,
  kKillParent,
  kPauseParentPastTheLimit,
};

struct StopCase {
  const char* name;
  Act act;
  std::vector<std::string> options;
  std::vector<std::pair<int, rlim_t>> limits;
  bool otherProcess;  // another process of the same user takes a place under the process limit
  int status;
  const char* said;  // a line the run must print on standard error; may be empty
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// The first of the user ids, none an account's, that the case that counts a
// user's processes takes one of.
constexpr uid_t kLoneUsers = 64917;
constexpr uid_t kLoneUserCount = 64;

// How many processes `uid` runs: the process limit counts them all.
int ProcessesOf(uid_t uid) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    struct stat st;
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) &&
        stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid)
      ++count;
  }
  return count;
}

// A lock held until it goes out of scope.
struct HeldLock {
  int fd = -1;
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
};

// A user id no account names, no process runs as and no other run of these
// tests holds (by its lock in /tmp, held in `lock`): the process limit counts
// every process of the user, and the same case of another build's suite, or
// another checkout's, may run on the machine at the same time. 0 when every
// one is taken.
uid_t TakeLoneUser(HeldLock& lock) {
  for (uid_t uid = kLoneUsers; uid < kLoneUsers + kLoneUserCount; ++uid) {
    const std::string name = "/tmp/model-inspect-tests-user-" + std::to_string(uid) + ".lock";
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && getpwuid(uid) == nullptr && ProcessesOf(uid) == 0) {
      lock.fd = fd;
      return uid;
    }
    close(fd);
  }
  return 0;
}

// g00..g11, two files that stall, i00..i11: the stalled ones hold up the
// records after them, so the run is mid-way when 12 records are out. (They
// wait rather than loop: all they do here is hold two workers, the whole
// time limit in both runs of each case.)
std::vector<std::string> MakeCollection(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<std::string> good;
  for (const char* prefix : {"g", "i"}) {
    for (int i = 0; i < 12; ++i) {
      const std::string name = prefix + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".off";
      fs::copy_file(Fixture("quad.off"), folder / name);
      good.push_back("models/" + name);
    }
  }
  WriteStalledObj(folder / "h1.obj");
  WriteStalledObj(folder / "h2.obj");
  return good;
}

// The state letter of a process, from /proc (T: stopped); 0 when gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

void ActOn(const StopCase& c, pid_t parent, const fs::path& home) {
  switch (c.act) {
    case Act::kNothing: break;
    case Act::kInterruptGroup: kill(-parent, SIGINT); break;  // what Ctrl-C does
    case Act::kHangUpGroup: kill(-parent, SIGHUP); break;
    case Act::kTerminateWorkers:
      for (const pid_t pid : ToolProcesses(home))
        if (pid != parent) kill(pid, SIGTERM);
      break;
    case Act::kTerminateWorkersThenParent:
      // A scheduler stopping a job signals every process of it, in no set
      // order: here the workers first, and the parent before it has run
      // again (held stopped meanwhile, so that it cannot finish the files
      // left first on a busy machine).
      kill(parent, SIGSTOP);
      EXPECT_TRUE(Eventually([&] { return ProcessState(parent) == 'T'; }, kPatience));
      for (const pid_t pid : ToolProcesses(home))
        if (pid != parent) kill(pid, SIGTERM);
      EXPECT_TRUE(Eventually([&] { return ToolProcesses(home).size() == 1; }, kPatience));
      kill(parent, SIGTERM);
      kill(parent, SIGCONT);
      break;
    case Act::kKillParent:
      kill(parent, SIGKILL);
      // Every worker dies with its parent.
      EXPECT_TRUE(Eventually([&] { return ToolProcesses(home).empty(); }, kPatience));
      break;
    case Act::kPauseParentPastTheLimit:
      kill(parent, SIGSTOP);
      // With the parent stopped, each worker ends itself a little past its
      // time limit.
      EXPECT_TRUE(Eventually([&] { return ToolProcesses(home).size() == 1; }, kPatience))
          << "a worker outlived its own time limit";
      kill(parent, SIGCONT);
      break;
  }
}

class StopsAndLimits : public testing::TestWithParam<StopCase> {};

TEST_P(StopsAndLimits, ResumedRunHasEveryGoodFileOk) {
  const StopCase& c = GetParam();
  if (c.otherProcess && geteuid() != 0) GTEST_SKIP() << "needs root to run under a process limit as another user";
  // A limit on processes counts every process of the user: the case runs as
  // a user of its own, which no account names and no other test runs as
  // (other tests run the tool as nobody at the same time).
  HeldLock held;
  const uid_t user = c.otherProcess ? TakeLoneUser(held) : kNobody;
  if (user == 0) GTEST_SKIP() << "every user id from " << kLoneUsers << " on is taken here";
  ScratchDir home;
  fs::permissions(home.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                 fs::perms::group_read | fs::perms::others_read);
  const std::string tool = CopyTool(home.path);
  const std::vector<std::string> good = MakeCollection(home.path / "models");
  fs::create_directory(home.path / "records");
  const fs::path out = home.path / "records" / "out.ndjson";
  RunOptions options;
  options.stdoutPath = out.string();
  options.timeoutSeconds = kPatience;
  options.processGroup = true;
  options.limits = c.limits;
  if (geteuid() == 0) options.user = user;
  StartedTool other;
  if (c.otherProcess) StartTool(other, "/bin/sleep", {"60"}, home.path, options);

  std::vector<std::string> args{"--batch", "--no-timing"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("models");
  StartedTool started;
  StartTool(started, tool, args, home.path, options);
  ASSERT_TRUE(Eventually([&] { return LineCount(out) >= 12; }, kPatience)) << ReadFile(started.ErrPath());
  ActOn(c, started.pid, home.path);
  const ToolRun first = WaitTool(started);
  if (c.otherProcess) {
    kill(other.pid, SIGKILL);
    WaitTool(other);
  }
  EXPECT_EQ(first.status, c.status) << first.err;
  EXPECT_NE(first.err.find(c.said), std::string::npos) << first.err;
  EXPECT_TRUE(ToolProcesses(home.path).empty()) << "a worker outlived the run";
  for (const auto& [path, status] : Statuses(ReadFile(out)))
    EXPECT_TRUE(status == "ok" || (status == "timeout" && path[7] == 'h')) << path << ": " << status;

  // Resumed from its own output, the run does the rest: one record a file.
  // Without the limits, which were the first run's to meet: a limit on
  // processes counts every process of the user, which another run on the
  // machine may have at that moment.
  options.appendStdout = true;
  options.limits.clear();
  const ToolRun rest = RunTool(
      tool, {"--batch", "--no-timing", "--timeout", kTimeLimit, "--resume", "records/out.ndjson", "models"}, home.path,
      options);
  std::map<std::string, std::string> final;
  for (const auto& [path, status] : Statuses(ReadFile(out)))
    EXPECT_TRUE(final.emplace(path, status).second) << "two records of " << path;
  EXPECT_EQ(final.size(), good.size() + 2) << rest.err;
  for (const std::string& path : good) EXPECT_EQ(final[path], "ok") << path;
  EXPECT_EQ(final["models/h1.obj"], "timeout");
  EXPECT_EQ(final["models/h2.obj"], "timeout");
  EXPECT_TRUE(ValidRecords(ReadFile(out)));
}

INSTANTIATE_TEST_SUITE_P(
    Batch, StopsAndLimits,
    testing::Values(
        StopCase{"CtrlC", Act::kInterruptGroup, {"-j", "2", "--timeout", "60"}, {}, false, 130, ""},
        StopCase{"HangUp", Act::kHangUpGroup, {"-j", "2", "--timeout", "60"}, {}, false, 129, ""},
        StopCase{"WorkersStoppedFromOutside", Act::kTerminateWorkers, {"-j", "2", "--timeout", "60"}, {}, false, 1,
                 "model-inspect: 2 files have no record: a stop signal from outside ended their workers; --resume "
                 "inspects them\n"},
        StopCase{"SchedulerStopsEveryProcess", Act::kTerminateWorkersThenParent, {"-j", "2", "--timeout", "60"}, {},
                 false, 128 + SIGTERM, ""},
        StopCase{"ParentKilled", Act::kKillParent, {"-j", "2", "--timeout", "60"}, {}, false, 128 + SIGKILL, ""},
        StopCase{"ParentPausedPastTheTimeLimit", Act::kPauseParentPastTheLimit, {"-j", "2", "--timeout", kTimeLimit}, {},
                 false, 1, ""},
        StopCase{"FewDescriptors", Act::kNothing, {"-j", "64", "--timeout", kTimeLimit}, {{RLIMIT_NOFILE, 20}}, false, 1,
                 "model-inspect: 2 workers instead of 64: the limit on open files (ulimit -n) is 20\n"},
        // Three places for workers under the limit, one of them taken by
        // the other process: a start fails now and then, and waits.
        StopCase{"FewProcesses", Act::kNothing, {"-j", "64", "--timeout", kTimeLimit}, {{RLIMIT_NPROC, 4}}, true, 1,
                 "model-inspect: 3 workers instead of 64: the limit on processes (ulimit -u) is 4\n"}),
    [](const testing::TestParamInfo<StopCase>& row) { return std::string(row.param.name); });

// Bytes waiting in a pipe.
int Waiting(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// A run over three files whose records are each far larger than a pipe,
// its standard output a pipe the test holds and has not read: started,
// and on until the pipe is full.
void StartBlocked(StartedTool& started, const fs::path& dir, const std::vector<std::string>& options) {
  for (const char* name : {"a.obj", "b.obj", "c.obj"}) WriteFile(dir / name, ManyGroups(3000));
  RunOptions held;
  held.heldPipe = true;
  held.timeoutSeconds = kPatience;
  std::vector<std::string> args{"--batch", "--no-timing", "-j", "1"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"a.obj", "b.obj", "c.obj"});
  StartTool(started, kTool, args, dir, held);
  ASSERT_TRUE(Eventually([&] { return Waiting(started.pipe) >= 65536; }, kPatience));
}

// Records far larger than a pipe, and a reader that does not read: the run
// goes on reading its workers, and a file's time does not run while its
// record waits for the reader, however long that is.
TEST(Batch, SlowReaderTurnsNoFileIntoATimeout) {
  ScratchDir dir;
  StartedTool started;
  StartBlocked(started, dir.path, {"--timeout", kTimeLimit});
  // Well past the time limit with the pipe full.
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(kTimeLimit) + 2));
  std::string out;
  char chunk[1 << 16];
  for (ssize_t got; (got = read(started.pipe, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(got));
  const ToolRun run = WaitTool(started);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Statuses(out), (PathStatuses{{"a.obj", "ok"}, {"b.obj", "ok"}, {"c.obj", "ok"}})) << run.err;
}

// A stop ends the run at once while its output is not being read: the
// summary says which records were not written, and the status is the stop's.
TEST(Batch, StopWhileTheOutputIsBlocked) {
  ScratchDir dir;
  StartedTool started;
  StartBlocked(started, dir.path, {});
  kill(started.pid, SIGTERM);
  const ToolRun run = WaitTool(started);
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
  EXPECT_NE(run.err.find(" of those records were not written: the output had not taken them when the run was "
                         "stopped; --resume inspects them\n"),
            std::string::npos)
      << run.err;
}

// A run whose list of paths streams in through a FIFO in `dir`, its records
// in dir/out. The test holds the FIFO open for writing (`writer`), so the
// list ends only when the test closes it.
struct StreamedRun {
  StartedTool started;
  int writer = -1;
};

void StartStreamed(StreamedRun& run, const std::string& tool, const std::vector<std::string>& options,
                   const fs::path& dir) {
  const fs::path list = dir / "list";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  run.writer = open(list.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(run.writer, 0);
  RunOptions streams;
  streams.stdinPath = list.string();
  streams.stdoutPath = (dir / "out").string();
  streams.timeoutSeconds = kPatience;
  std::vector<std::string> args{"--batch", "--no-timing", "-j", "2", "--files-from", "-"};
  args.insert(args.end(), options.begin(), options.end());
  StartTool(run.started, tool, args, dir, streams);
}

// Adds `path` to the list and waits for the record count to reach `records`.
void Stream(StreamedRun& run, const std::string& path, const fs::path& dir, size_t records) {
  const std::string line = path + "\n";
  ASSERT_EQ(write(run.writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_TRUE(Eventually([&] { return LineCount(dir / "out") == records; }, kPatience));
}

// Workers stopped from outside once their files are done do not hold up the
// end of the run: retired, they have a few seconds to end, then are ended.
TEST(Batch, StoppedIdleWorkersDoNotHoldUpTheEnd) {
  ScratchDir dir;
  StreamedRun streamed;
  StartStreamed(streamed, CopyTool(dir.path), {}, dir.path);
  StartedTool& started = streamed.started;
  Stream(streamed, Fixture("quad.off"), dir.path, 1);
  const int writer = streamed.writer;
  for (const pid_t pid : ToolProcesses(dir.path))
    if (pid != started.pid) kill(pid, SIGSTOP);
  close(writer);  // the list ends: the idle workers are retired
  const ToolRun run = WaitTool(started);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Statuses(ReadFile(dir.path / "out")), (PathStatuses{{Fixture("quad.off"), "ok"}}));
  EXPECT_TRUE(ToolProcesses(dir.path).empty()) << "a worker outlived the run";
}

// A descriptor limit that leaves no room for one worker is said at once.
TEST(Batch, NoRoomForAWorker) {
  ScratchDir dir;
  RunOptions options;
  options.limits = {{RLIMIT_NOFILE, 8}};
  options.timeoutSeconds = kPatience;
  const ToolRun run = RunTool(kTool, {"--batch", Fixture("quad.off")}, dir.path, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "model-inspect: the limit on open files (ulimit -n) is 8, which leaves no room for a worker: a run "
            "needs at least 15\n");
}

// A list that streams in: each record comes while the list is idle, the
// time limit holds meanwhile, and a stop ends the run at once.
TEST(Batch, StreamedListIsWorkedOnWhileItIsIdle) {
  ScratchDir dir;
  WriteStalledObj(dir.path / "stall.obj");
  // The list never ends in this test.
  StreamedRun streamed;
  StartStreamed(streamed, kTool, {"--timeout", kTimeLimit}, dir.path);
  StartedTool& started = streamed.started;
  const int writer = streamed.writer;
  Stream(streamed, Fixture("quad.off"), dir.path, 1);
  Stream(streamed, "stall.obj", dir.path, 2);
  kill(started.pid, SIGTERM);
  const ToolRun run = WaitTool(started);
  close(writer);
  EXPECT_EQ(run.status, 128 + SIGTERM);
  EXPECT_EQ(Statuses(ReadFile(dir.path / "out")),
            (PathStatuses{{Fixture("quad.off"), "ok"}, {"stall.obj", "timeout"}}));
  EXPECT_NE(run.err.find("model-inspect: 2 files in "), std::string::npos) << run.err;
}

// Whether another process holds the lock on `file`.
bool LockHeld(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// One run at a time writes an -o file (a requeued job whose first run goes
// on would write every record twice): a second refuses and touches
// nothing; the lock goes with the run, however it ends.
TEST(Batch, OneRunAtATimeWritesAnOutput) {
  ScratchDir dir;
  const fs::path out = dir.path / "out.ndjson";
  StreamedRun first;
  StartStreamed(first, kTool, {"-o", "out.ndjson"}, dir.path);
  ASSERT_TRUE(Eventually([&] { return LockHeld(out); }, kPatience));
  const ToolRun second = RunTool(kTool, {"--batch", "-o", "out.ndjson", Fixture("triangle.stl")}, dir.path);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "model-inspect: 'out.ndjson' is being written by another run; refusing to write to it too\n");
  const std::string line = Fixture("quad.off") + "\n";
  ASSERT_EQ(write(first.writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(first.writer);  // the list ends, and with it the run
  EXPECT_EQ(WaitTool(first.started).status, 0);
  EXPECT_EQ(Statuses(ReadFile(out)), (PathStatuses{{Fixture("quad.off"), "ok"}}));

  StreamedRun killed;
  fs::remove(dir.path / "list");
  StartStreamed(killed, kTool, {"-o", "out.ndjson"}, dir.path);
  ASSERT_TRUE(Eventually([&] { return LockHeld(out); }, kPatience));
  kill(killed.started.pid, SIGKILL);
  WaitTool(killed.started);
  close(killed.writer);
  EXPECT_TRUE(Eventually([&] { return !LockHeld(out); }, kPatience));
  const ToolRun after = RunTool(kTool, {"--batch", "--no-timing", "-o", "out.ndjson", Fixture("triangle.stl")}, dir.path);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(Statuses(ReadFile(out)), (PathStatuses{{Fixture("quad.off"), "ok"}, {Fixture("triangle.stl"), "ok"}}));
}

// Whether a process other than `except` of the tool copied into `dir`
// has `file` open.
bool OpenInAnother(const fs::path& dir, pid_t except, const fs::path& file) {
  struct stat target;
  if (stat(file.c_str(), &target) != 0) return false;
  for (const pid_t pid : ToolProcesses(dir)) {
    if (pid == except) continue;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      struct stat st;
      if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
        return true;
    }
  }
  return false;
}

// A worker is forked with the parent's descriptors, and a flock goes with
// every copy: a worker that kept -o's would hold the lock after its parent
// was killed, and the run started again at once would refuse the file as
// being written by another run.
TEST(Batch, WorkersHoldNeitherTheOutputNorItsLock) {
  ScratchDir dir;
  WriteFile(dir.path / "hang.ply", kHangingPly);
  const fs::path out = dir.path / "out.ndjson";
  StreamedRun run;
  StartStreamed(run, CopyTool(dir.path), {"-o", "out.ndjson", "--timeout", "60"}, dir.path);
  ASSERT_TRUE(Eventually([&] { return LockHeld(out); }, kPatience));
  const std::string line = "hang.ply\n";
  ASSERT_EQ(write(run.writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(Eventually([&] { return ToolProcesses(dir.path).size() == 2; }, kPatience));  // the worker hangs
  EXPECT_TRUE(Eventually([&] { return !OpenInAnother(dir.path, run.started.pid, out); }, 30))
      << "a worker has the output open";
  kill(run.started.pid, SIGKILL);
  WaitTool(run.started);
  close(run.writer);
  EXPECT_FALSE(LockHeld(out)) << "the lock outlived the run";
  EXPECT_TRUE(Eventually([&] { return ToolProcesses(dir.path).empty(); }, kPatience));
}

}  // namespace
