// Command-line options: what a run is asked to do.
#pragma once

#include <cstdio>
#include <string>

#include "import.h"

enum class OutputFormat { kText, kJson };

enum class Action { kInspect, kHelp, kVersion, kSchema, kListFormats };

struct Options {
  Action action = Action::kInspect;
  std::string model;       // the model's path; "-" reads it from standard input
  OutputFormat format = OutputFormat::kText;
  std::string logPath;     // where the vertex and face listing goes; empty: nowhere
  std::string preset = "default";  // the --pp choice
  unsigned importFlags = 0;        // the post-processing steps it names, with --validate
  std::string confineDir;  // the only folder the library may read from; empty: any
  std::string hint;        // the format of a model on standard input, as an extension
  bool timing = true;      // the record's "seconds"
  bool hugePages = true;   // malloc on transparent huge pages
};

// Exit status of a usage error: unknown option, bad value, no model.
constexpr int kExitUsage = 2;

constexpr const char* kUsage = "usage: model-inspect MODEL-FILE\n";

// Fills `options` from the command line. Options stand before the model
// path; the first other argument is the model, "--" ends the options, and
// arguments after the model are ignored. Returns 0, or kExitUsage after one
// line on `err`.
int ParseOptions(int argc, char** argv, Options& options, FILE* err);

// The usage line and the list of options, for --help.
void PrintHelp(FILE* out);

// The import the options ask for.
ImportRequest ImportRequestOf(const Options& options);
