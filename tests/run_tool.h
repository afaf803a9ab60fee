// Test helpers: run the built tool in a scratch directory and collect what it
// printed, what it wrote to the log and how it ended.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Sanitized builds have an allocator of their own and no room for address
// space limits.
#if defined(__SANITIZE_ADDRESS__)
#define MODEL_INSPECT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODEL_INSPECT_TEST_SANITIZED 1
#endif
#endif

// The --timeout of runs that hold good files beside ones that hang: a good
// file ends well inside it on a busy machine under the sanitizers, and the
// hanging ones cost this long each. Waits for events have ceilings of
// minutes (kPatience) and end as soon as the event comes.
#if defined(MODEL_INSPECT_TEST_SANITIZED)
inline const std::string kTimeLimit = "30";
#else
inline const std::string kTimeLimit = "10";
#endif
constexpr unsigned kPatience = 300;

// The workers' default --max-memory in MiB, worked out as the manual says:
// the machine's memory (MemTotal in /proc/meminfo) divided by the CPUs this
// process may use, at least 1024 MiB; none (0) in a sanitized build.
inline unsigned long long ExpectedDefaultMemoryMiB() {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  return 0;
#else
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  unsigned long long kiB = 0;
  while (meminfo >> name >> kiB && name != "MemTotal:") meminfo.ignore(256, '\n');
  cpu_set_t cpus;
  const unsigned count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
  return std::max(1024ull, (kiB >> 10) / count);
#endif
}

// The built tool, the fixture folder and the expected texts, from the build.
inline const std::string kTool = TOOL_PATH;
inline const std::filesystem::path kFixtures = FIXTURE_DIR;
inline std::string Fixture(const char* name) { return (kFixtures / name).string(); }

// The tool (its launcher and the program it starts) copied into `dir`;
// returns the launcher's path there.
inline std::string CopyTool(const std::filesystem::path& dir) {
  const std::filesystem::path built = std::filesystem::path(kTool).parent_path();
  for (const char* name : {"model-inspect", "model-inspect-run"})
    std::filesystem::copy_file(built / name, dir / name);
  return (dir / "model-inspect").string();
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An expected text kept in tests/golden, shared with the package test.
inline std::string Golden(const char* name) {
  return ReadFile(std::filesystem::path(GOLDEN_DIR) / name);
}

// Compares long texts without the line-by-line diff that gtest would try on
// megabytes: the sizes and the first byte where they part.
inline testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return testing::AssertionFailure()
         << actual.size() << " bytes instead of " << expected.size() << ", first difference at byte "
         << at << ": \"" << actual.substr(at, 40) << "\" instead of \"" << expected.substr(at, 40)
         << "\"";
}

// A fresh directory for one run, removed with everything in it.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "model-inspect-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  std::string Log() const { return ReadFile(path / "assimp_log.txt"); }
};

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// How the tool's standard streams are set up, and as whom it runs.
struct RunOptions {
  std::string stdoutPath;       // a file such as /dev/full instead of collecting it
  bool appendStdout = false;    // open stdoutPath for appending, as ">>" does
  bool closedPipe = false;      // a pipe whose reading end is already closed
  bool heldPipe = false;        // a pipe whose reading end the test holds (StartedTool::pipe)
  bool ignoreSigpipe = false;   // start the tool with SIGPIPE ignored
  bool closeStdout = false;     // start the tool with descriptor 1 closed (">&-")
  bool closeStderr = false;     // start the tool with descriptor 2 closed ("2>&-")
  std::string stdinPath;        // standard input from this file ("<")
  unsigned timeoutSeconds = 0;  // when not 0: killed by SIGALRM after this long
  rlim_t fileSizeLimit = 0;     // when not 0: RLIMIT_FSIZE in bytes ("ulimit -f")
  rlim_t addressSpaceLimit = 0; // when not 0: RLIMIT_AS in bytes ("ulimit -v")
  std::vector<std::pair<int, rlim_t>> limits;  // further resource limits, e.g. {RLIMIT_NOFILE, 20}
  bool processGroup = false;    // a process group of its own, as a shell gives a job
  std::vector<std::string> environment;  // "NAME=value" set for the tool, "NAME" unset
  uid_t user = 0;               // when not 0 (and running as root): run as this user
};

// A started run; WaitTool collects it.
struct StartedTool {
  pid_t pid = -1;
  ScratchDir capture;
  bool collect = false;
  int pipe = -1;  // with heldPipe: the reading end of standard output, closed by WaitTool
  std::string OutPath() const { return (capture.path / "out").string(); }
  std::string ErrPath() const { return (capture.path / "err").string(); }
};

// Starts `tool` with `args` in `dir` and returns at once.
inline void StartTool(StartedTool& run, const std::string& tool,
                      const std::vector<std::string>& args, const std::filesystem::path& dir,
                      const RunOptions& options = {}) {
  run.collect = options.stdoutPath.empty() && !options.closedPipe && !options.closeStdout && !options.heldPipe;
  const std::string outPath = run.collect ? run.OutPath() : options.stdoutPath;
  const std::string errPath = run.ErrPath();
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (options.closedPipe || options.heldPipe) {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    if (options.closedPipe) close(pipeEnds[0]);
  }
  run.pid = fork();
  if (run.pid > 0 && options.processGroup) setpgid(run.pid, run.pid);  // as the child does: no race
  if (run.pid == 0) {
    const int outFlags = O_WRONLY | O_CREAT | (options.appendStdout ? O_APPEND : O_TRUNC);
    const int out = options.closedPipe || options.heldPipe ? pipeEnds[1]
                    : options.closeStdout ? -2
                                          : open(outPath.c_str(), outFlags, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = options.stdinPath.empty() ? -2 : open(options.stdinPath.c_str(), O_RDONLY);
    if (out == -1 || err < 0 || in == -1) _exit(126);
    if (options.user != 0 && (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 ||
                              setuid(options.user) != 0))
      _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<std::pair<int, rlim_t>> limits{{RLIMIT_FSIZE, options.fileSizeLimit},
                                               {RLIMIT_AS, options.addressSpaceLimit}};
    limits.insert(limits.end(), options.limits.begin(), options.limits.end());
    for (const auto& [resource, size] : limits) {
      const rlimit limit{size, size};
      if (size != 0 && setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) _exit(126);
    }
    if (options.processGroup) setpgid(0, 0);
    for (const std::string& setting : options.environment) {
      const size_t equals = setting.find('=');
      if (equals == std::string::npos) {
        unsetenv(setting.c_str());
      } else {
        setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
      }
    }
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    dup2(err, 2);
    if (options.closeStdout) close(1);
    if (options.closeStderr) close(2);
    signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    if (options.timeoutSeconds != 0) alarm(options.timeoutSeconds);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  if (options.closedPipe || options.heldPipe) close(pipeEnds[1]);
  if (options.heldPipe) run.pipe = pipeEnds[0];
}

inline ToolRun WaitTool(StartedTool& started) {
  ToolRun run;
  int wait = 0;
  const bool waited = started.pid >= 0 && waitpid(started.pid, &wait, 0) == started.pid;
  if (started.pipe >= 0) close(started.pipe);
  started.pipe = -1;
  if (!waited) return run;
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  if (started.collect) run.out = ReadFile(started.OutPath());
  run.err = ReadFile(started.ErrPath());
  return run;
}

// Runs `tool` with `args` in `dir` to its end.
inline ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args,
                       const std::filesystem::path& dir, const RunOptions& options = {}) {
  StartedTool started;
  StartTool(started, tool, args, dir, options);
  return WaitTool(started);
}
