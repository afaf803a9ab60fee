// Command-line options, parsed with getopt_long: options first, then the model.
#include "options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "log_file.h"

namespace {

enum OptionId {
  kHelp = 'h',
  kVersion = 256,
  kFormat,
  kLog,
  kNoLog,
  kPostProcess,
  kValidate,
  kConfine,
  kSchema,
  kListFormats,
  kHint,
  kNoTiming,
  kNoHugePages,
};

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"format", required_argument, nullptr, kFormat},
    {"log", required_argument, nullptr, kLog},
    {"no-log", no_argument, nullptr, kNoLog},
    {"pp", required_argument, nullptr, kPostProcess},
    {"validate", no_argument, nullptr, kValidate},
    {"confine", required_argument, nullptr, kConfine},
    {"schema", no_argument, nullptr, kSchema},
    {"list-formats", no_argument, nullptr, kListFormats},
    {"hint", required_argument, nullptr, kHint},
    {"no-timing", no_argument, nullptr, kNoTiming},
    {"no-huge-pages", no_argument, nullptr, kNoHugePages},
    {nullptr, 0, nullptr, 0},
};

int UsageError(FILE* err, const char* text, const char* detail) {
  std::fprintf(err, "model-inspect: %s%s; see model-inspect --help\n", text, detail);
  return kExitUsage;
}

// The option as the user wrote it, for messages: getopt leaves it just
// before `optind`, or at it when a value was missing at the end.
const char* OptionText(int argc, char** argv) {
  const int at = optind - 1;
  return at >= 0 && at < argc ? argv[at] : "";
}

bool SetFormat(const char* value, Options& options) {
  if (std::strcmp(value, "text") == 0) {
    options.format = OutputFormat::kText;
  } else if (std::strcmp(value, "json") == 0) {
    options.format = OutputFormat::kJson;
  } else {
    return false;
  }
  return true;
}

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// One option and its value; 0, or the usage error's status.
int TakeOption(int id, const char* value, Options& options, bool& noLog, bool& logGiven,
               bool& validate, FILE* err) {
  switch (id) {
    case kHelp: options.action = Action::kHelp; break;
    case kVersion: options.action = Action::kVersion; break;
    case kSchema: options.action = Action::kSchema; break;
    case kListFormats: options.action = Action::kListFormats; break;
    case kFormat:
      if (!SetFormat(value, options)) return UsageError(err, "--format takes text or json, not ", value);
      break;
    case kLog:
      if (*value == '\0') return UsageError(err, "--log needs a file name", "");
      options.logPath = value;
      logGiven = true;
      break;
    case kNoLog: noLog = true; break;
    case kPostProcess:
      if (!PresetFlags(value, options.importFlags))
        return UsageError(err, "--pp takes default, none, fast, quality or max, not ", value);
      options.preset = value;
      break;
    case kValidate: validate = true; break;
    case kConfine:
      if (!IsFolder(value)) return UsageError(err, "--confine needs a folder, not ", value);
      options.confineDir = value;
      break;
    case kHint:
      if (*value == '\0') return UsageError(err, "--hint needs a file extension", "");
      options.hint = value;
      break;
    case kNoTiming: options.timing = false; break;
    case kNoHugePages: options.hugePages = false; break;
  }
  return 0;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& options, FILE* err) {
  options = Options{};
  PresetFlags(options.preset.c_str(), options.importFlags);
  bool noLog = false;
  bool logGiven = false;
  bool validate = false;
  opterr = 0;  // the messages are ours
  optind = 0;  // a fresh scan, also when called again
  // "+": the first argument that is not an option ends the options, so
  // that arguments after the model are left alone; ":": a missing value is
  // told apart from an unknown option.
  for (int id; (id = getopt_long(argc, argv, "+:h", kLongOptions, nullptr)) != -1;) {
    if (id == '?') return UsageError(err, "unknown option ", OptionText(argc, argv));
    if (id == ':') return UsageError(err, "a value is missing after ", OptionText(argc, argv));
    if (const int status = TakeOption(id, optarg, options, noLog, logGiven, validate, err))
      return status;
  }
  if (noLog && logGiven) return UsageError(err, "--log and --no-log exclude each other", "");
  if (validate) options.importFlags |= kValidateFlag;
  if (!logGiven && !noLog && options.format == OutputFormat::kText) options.logPath = kLogFileName;
  if (options.action != Action::kInspect) return 0;
  if (optind >= argc) {
    std::fputs(kUsage, err);
    return kExitUsage;
  }
  options.model = argv[optind];
  return 0;
}

void PrintHelp(FILE* out) {
  std::fputs(kUsage, out);
  std::fputs(
      "Imports MODEL-FILE with the Open Asset Import Library and prints its\n"
      "materials, embedded textures, nodes and meshes. Every referenced mesh's\n"
      "vertices and faces are written to assimp_log.txt in the current directory.\n"
      "Options go before MODEL-FILE; \"-\" reads the model from standard input.\n"
      "\n"
      "  -h, --help          print this help and exit\n"
      "      --version       print the version and exit\n"
      "      --format FORMAT text (the report, default) or json (one record)\n"
      "      --log PATH      write the vertex and face listing to PATH\n"
      "      --no-log        write no listing (json writes none without --log)\n"
      "      --pp STEPS      post-processing: default, none, fast, quality, max\n"
      "      --validate      add the library's data structure validation\n"
      "      --confine DIR   let the library read files under DIR only\n"
      "      --hint EXT      the format of a model read from standard input\n"
      "      --no-timing     leave the timings out of the record\n"
      "      --no-huge-pages keep malloc off transparent huge pages (as does\n"
      "                      MODEL_INSPECT_HUGE_PAGES=0 in the environment)\n"
      "      --schema        print the JSON Schema of the record and exit\n"
      "      --list-formats  print the file extensions the library reads and exit\n"
      "\n"
      "Exit status: 0 success, 1 import or output failure, 2 usage error.\n",
      out);
}

ImportRequest ImportRequestOf(const Options& options) {
  ImportRequest request;
  request.path = options.model;
  request.flags = options.importFlags;
  request.hint = options.hint;
  request.confineDir = options.confineDir;
  return request;
}
