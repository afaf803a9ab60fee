// The batch's console: the progress line on a terminal and elsewhere,
// --quiet, and the words of the lines a run ends with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch_check.h"

namespace {

namespace fs = std::filesystem;

// What a terminal was sent, and how the run ended.
struct TerminalRun {
  int status = -1;
  std::string screen;
};

// The tool in `dir` with standard error on a pseudo-terminal `columns`
// wide (raw: the bytes as the tool wrote them), standard output into
// `dir`/records, and `environment` ("NAME=value") set.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const fs::path& dir, unsigned short columns,
                          const std::vector<std::string>& environment) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, &size) != 0) return {};
  std::vector<std::string> words{kTool};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string records = (dir / "records").string();
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const int in = open("/dev/null", O_RDONLY), out = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    unsetenv("COLUMNS");
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  TerminalRun run;
  char buffer[4096];
  for (;;) {  // to EIO, once every holder of the terminal has closed it
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.screen.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(master);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The stretches of text a terminal starts at the left margin: `screen` cut
// at each carriage return and line end, erase-to-end-of-line codes dropped.
std::vector<std::string> Stretches(const std::string& screen) {
  std::vector<std::string> stretches(1);
  for (size_t at = 0; at < screen.size(); ++at) {
    if (screen.compare(at, 3, "\033[K") == 0) {
      at += 2;
    } else if (screen[at] == '\r' || screen[at] == '\n') {
      stretches.emplace_back();
    } else {
      stretches.back() += screen[at];
    }
  }
  return stretches;
}

// The text each line of the screen is left showing: what follows its last
// carriage return.
std::vector<std::string> LinesLeft(const std::string& screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = screen.find('\n'); start <= screen.size();
       start = end + 1, end = screen.find('\n', start)) {
    std::string line = screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t back = line.rfind('\r');
    lines.push_back(Stretches(back == std::string::npos ? line : line.substr(back + 1)).front());
    if (end == std::string::npos) break;
  }
  return lines;
}

// Twelve good files, two the library rejects, one that hangs until its
// time limit (so that the line stands a while with every count in it), and
// a rule each good file breaks: with --cache, a progress line far wider
// than 80 columns ("14/15  ok 12, import_error 2; 0 cached, 14 inspected;
// 12 with rules broken  ...").
void MakeCollection(const fs::path& dir) {
  fs::create_directories(dir / "m");
  for (int i = 0; i < 12; ++i) fs::copy_file(Fixture("quad.off"), dir / "m" / ("g" + std::to_string(i) + ".off"));
  WriteFile(dir / "m" / "bad1.ply", "ply\nthis is no model\n");
  WriteFile(dir / "m" / "bad2.ply", "ply\nthis is no model\n");
  WriteFile(dir / "m" / "hangs.ply", kHangingPly);
  WriteFile(dir / "rules.toml", "max_vertices = 1\n");
}

// A fresh worker a file: the file that hangs is not inspected again.
const std::vector<std::string> kLongLine{"--batch", "--no-timing", "-j", "2", "--files-per-worker", "1",
                                         "--timeout", kTimeLimit, "--rules", "rules.toml", "--cache", "c.db", "m"};

// On a terminal 80 columns wide, the line is cut short of its last column
// (never wrapped), and no line is left showing progress once the run ends.
TEST(Console, ProgressLineFitsTheTerminalAndLeavesNoLineBehind) {
  ScratchDir dir;
  MakeCollection(dir.path);
  const TerminalRun run = RunOnTerminal(kLongLine, dir.path, 80, {"TERM=xterm"});
  EXPECT_EQ(run.status, 1) << run.screen;
  size_t progress = 0, cut = 0;
  std::string widest;
  for (const std::string& stretch : Stretches(run.screen)) {
    if (stretch.find("/15  ") == std::string::npos) continue;  // "done/total  counts  ..."
    ++progress;
    if (stretch.size() > widest.size()) widest = stretch;
    if (stretch.size() == 79) ++cut;
  }
  EXPECT_LE(widest.size(), 79u) << widest;
  EXPECT_GT(progress, 0u) << run.screen;
  EXPECT_GT(cut, 0u) << "no line long enough to be cut: " << run.screen;
  for (const std::string& line : LinesLeft(run.screen))
    EXPECT_EQ(line.find("/15  "), std::string::npos) << "a progress line left on the screen: " << line;
  EXPECT_NE(run.screen.find("\033[Kmodel-inspect: 15 files in "), std::string::npos) << run.screen;
}

// Where nothing may be rewritten in place (TERM=dumb, or no terminal at
// all), no carriage return and no erase code: without --progress no
// progress, with it plain lines.
TEST(Console, NoLineRewrittenWhereTheTerminalCannot) {
  ScratchDir dir;
  fs::create_directories(dir.path / "m");
  fs::copy_file(Fixture("quad.off"), dir.path / "m" / "a.off");
  fs::copy_file(Fixture("triangle.stl"), dir.path / "m" / "b.stl");
  struct Row {
    const char* name;
    bool terminal;
    bool asked;  // --progress
  };
  for (const Row& row : {Row{"dumb terminal", true, false}, Row{"dumb terminal, --progress", true, true},
                         Row{"no terminal, --progress", false, true}}) {
    std::vector<std::string> args{"--batch", "--no-timing", "m"};
    if (row.asked) args.insert(args.begin(), "--progress");
    std::string err;
    if (row.terminal) {
      const TerminalRun run = RunOnTerminal(args, dir.path, 80, {"TERM=dumb"});
      EXPECT_EQ(run.status, 0) << row.name << ": " << run.screen;
      err = run.screen;
    } else {
      const ToolRun run = RunTool(kTool, args, dir.path);
      EXPECT_EQ(run.status, 0) << row.name << ": " << run.err;
      err = run.err;
    }
    EXPECT_EQ(err.find('\r'), std::string::npos) << row.name << ": " << err;
    EXPECT_EQ(err.find('\033'), std::string::npos) << row.name << ": " << err;
    EXPECT_EQ(err.find(" files/s") != std::string::npos, row.asked) << row.name << ": " << err;
    ASSERT_FALSE(err.empty()) << row.name;
    EXPECT_EQ(err.back(), '\n') << row.name;
    EXPECT_NE(err.find("model-inspect: 2 files in "), std::string::npos) << row.name << ": " << err;
  }
}

// --quiet: the count lines stay, the lines a file go, and so does the
// progress; the exit status and the run's own errors are as without it.
TEST(Console, QuietKeepsTheCountsAndTheErrors) {
  ScratchDir dir;
  fs::create_directories(dir.path / "m");
  fs::copy_file(Fixture("quad.off"), dir.path / "m" / "good.off");
  WriteFile(dir.path / "m" / "bad.ply", "ply\nthis is no model\n");
  WriteFile(dir.path / "rules.toml", "max_vertices = 1\n");
  WriteFile(dir.path / "notes.txt", "not records\n");
  ASSERT_EQ(RunTool(kTool, {"--batch", "--no-timing", "-o", "earlier.ndjson", "m"}, dir.path).status, 1);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;  // lines (or their start) standard error must hold, in order
    std::vector<std::string> unsaid;
  };
  const std::vector<Row> rows{
      {"loud", {"--batch", "--no-timing", "--rules", "rules.toml", "m"}, 1,
       {"model-inspect: 2 files in ", "\n  import_error: m/bad.ply\n  breaks max_vertices: m/good.off\n"}, {}},
      {"quiet", {"--batch", "--no-timing", "--quiet", "--rules", "rules.toml", "m"}, 1,
       {"model-inspect: 2 files in "}, {"\n  ", "files/s"}},
      {"quiet, never fails", {"--batch", "--no-timing", "--quiet", "--fail-on", "never", "m"}, 0,
       {"model-inspect: 2 files in "}, {"\n  "}},
      {"quiet, resumed", {"--batch", "--no-timing", "--quiet", "--resume=earlier.ndjson", "m"}, 1,
       {"model-inspect: 0 files in ", "\nmodel-inspect: and 2 files recorded in 'earlier.ndjson': "}, {"\n  "}},
      {"quiet, the run's own error", {"--batch", "--quiet", "-o", "notes.txt", "m"}, 2,
       {"model-inspect: "}, {"files in"}},
      {"quiet and progress", {"--batch", "--quiet", "--progress", "m"}, 2,
       {"model-inspect: --quiet and --progress exclude each other; see model-inspect --help\n"}, {}},
      {"quiet alone", {"--quiet", "m/good.off"}, 2,
       {"model-inspect: --quiet works with --batch only; see model-inspect --help\n"}, {}},
  };
  for (const Row& row : rows) {
    const ToolRun run = RunTool(kTool, row.args, dir.path);
    EXPECT_EQ(run.status, row.status) << row.name << ": " << run.err;
    size_t at = 0;
    for (const std::string& line : row.said) {
      at = run.err.find(line, at);
      EXPECT_NE(at, std::string::npos) << row.name << ": no '" << line << "' in " << run.err;
      if (at == std::string::npos) break;
    }
    for (const std::string& text : row.unsaid)
      EXPECT_EQ(run.err.find(text), std::string::npos) << row.name << ": '" << text << "' in " << run.err;
  }
}

// The end's lines count one file as one, and name the rules a file breaks
// (in the order of their names, as the rules are checked).
TEST(Console, EndLinesSayOneAsOneAndNameTheRules) {
  ScratchDir dir;
  fs::create_directories(dir.path / "m");
  WriteFile(dir.path / "m" / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(dir.path / "rules.toml", "max_vertices = 1\nmax_triangles = 0\n");
  const ToolRun batch = RunTool(kTool, {"--batch", "--no-timing", "--rules", "rules.toml", "m"}, dir.path);
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err.substr(0, batch.err.find(" in ")), "model-inspect: 1 file");
  EXPECT_NE(batch.err.find("; 1 with rules broken\n  breaks max_triangles, max_vertices: m/tri.obj\n"),
            std::string::npos)
      << batch.err;
  WriteFile(dir.path / "records.ndjson", batch.out);
  const ToolRun check = RunTool(kTool, {"--check", "--rules", "rules.toml", "records.ndjson"}, dir.path);
  EXPECT_EQ(check.err, "model-inspect: 1 record checked; 1 with rules broken\n"
                       "  breaks max_triangles, max_vertices: m/tri.obj\n");
  const ToolRun resumed = RunTool(kTool, {"--batch", "--no-timing", "--rules", "rules.toml", "--resume=records.ndjson",
                                          "m"}, dir.path);
  EXPECT_NE(resumed.err.find("\nmodel-inspect: and 1 file recorded in 'records.ndjson': ok 1; 1 with rules broken\n"
                             "  breaks max_triangles, max_vertices: m/tri.obj\n"),
            std::string::npos)
      << resumed.err;
  const ToolRun csv = RunTool(kTool, {"--duplicates", "--format", "csv", "records.ndjson"}, dir.path);
  EXPECT_EQ(csv.status, 2);
  EXPECT_EQ(csv.err, "model-inspect: --duplicates writes json or text, not csv; see model-inspect --help\n");
}

}  // namespace
