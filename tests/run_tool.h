// Test helpers: run the built tool in a scratch directory and collect what it
// printed, what it wrote to the log and how it ended.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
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

// How the tool's standard output is set up, and as whom it runs.
struct RunOptions {
  std::string stdoutPath;       // a file such as /dev/full instead of collecting it
  bool closedPipe = false;      // a pipe whose reading end is already closed
  bool ignoreSigpipe = false;   // start the tool with SIGPIPE ignored
  uid_t user = 0;               // when not 0 (and running as root): run as this user
};

// Runs `tool` with `args` in `dir`.
inline ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args,
                       const std::filesystem::path& dir, const RunOptions& options = {}) {
  ScratchDir capture;
  const bool collect = options.stdoutPath.empty() && !options.closedPipe;
  const std::string outPath = collect ? (capture.path / "out").string() : options.stdoutPath;
  const std::string errPath = (capture.path / "err").string();
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (options.closedPipe) {
    if (pipe(pipeEnds) != 0) return {};
    close(pipeEnds[0]);
  }
  const pid_t child = fork();
  if (child == 0) {
    const int out = options.closedPipe ? pipeEnds[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(126);
    if (options.user != 0 && (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 ||
                              setuid(options.user) != 0))
      _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  if (options.closedPipe) close(pipeEnds[1]);
  int wait = 0;
  waitpid(child, &wait, 0);
  ToolRun run;
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  if (collect) run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}
