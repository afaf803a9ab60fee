// The record run: the import with the library's log captured, the record,
// and the listing when one is asked for.
#include "record_run.h"

#include <nlohmann/json.hpp>
#include <assimp/DefaultLogger.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "import.h"
#include "log_file.h"
#include "paths.h"
#include "preview/preview.h"
#include "report/report.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The library names the reader it gives a file to in this note.
constexpr const char kReaderNote[] = "Found a matching importer for this file format: ";

// Takes the library's warnings and errors while it is the library's
// logger, and the name of the reader that took the file.
class CapturingLogger : public Assimp::Logger {
 public:
  CapturingLogger(std::vector<LibraryMessage>* messages, std::string* reader)
      : Logger(NORMAL), messages_(messages), reader_(reader) {}
  bool attachStream(Assimp::LogStream*, unsigned) override { return false; }
  bool detachStream(Assimp::LogStream*, unsigned) override { return false; }

 private:
  void OnDebug(const char*) override {}
  void OnVerboseDebug(const char*) override {}
  void OnInfo(const char* message) override {
    const size_t length = sizeof kReaderNote - 1;
    if (std::strncmp(message, kReaderNote, length) != 0) return;
    reader_->assign(message + length);
    if (!reader_->empty() && reader_->back() == '.') reader_->pop_back();
  }
  void OnWarn(const char* message) override { messages_->push_back({false, message}); }
  void OnError(const char* message) override { messages_->push_back({true, message}); }

  std::vector<LibraryMessage>* messages_;
  std::string* reader_;
};

// The library's logger is its own global: ours for the import, then gone.
const aiScene* ImportCapturingLog(Assimp::Importer& importer, ImportRequest request, ImportOutcome& outcome,
                                  std::vector<LibraryMessage>& messages, std::string& reader) {
  Assimp::DefaultLogger::set(new CapturingLogger(&messages, &reader));
  request.noteReads = true;
  const aiScene* scene = ImportModel(importer, request, outcome);
  Assimp::DefaultLogger::kill();
  if (request.path == "-")
    for (LibraryMessage& message : messages) message.text = NameStandardInput(message.text, request.hint);
  return scene;
}

// The listing alone: the mesh section's console lines are not wanted here.
int WriteListing(const aiScene* scene, FILE* log) {
  FILE* console = std::fopen("/dev/null", "we");
  if (console == nullptr) return errno;
  const int error = ReportMeshes(scene, log, console);
  std::fclose(console);
  return error;
}

// --preview: the picture's file in "preview", and a warning for what keeps
// it from showing the scene or from being written.
void AddPreview(const aiScene& scene, const RecordSettings& settings, const std::string& file, Json& record) {
  // The canvas (four samples a pixel, colour and depth, then the picture)
  // is drawn in the worker's memory: under --max-memory it must leave the
  // import room, or the picture would be blamed on the file.
  const unsigned long long side = settings.previewSize, canvasMiB = (side * side * 31 + (1u << 20) - 1) >> 20;
  if (settings.maxMemoryMiB != 0 && canvasMiB > settings.maxMemoryMiB / 2) {
    record["warnings"].push_back(Warning("PREVIEW_NOT_WRITTEN", "warning",
                                         "the preview '" + file + "' is not drawn: a canvas of " +
                                             std::to_string(side) + " px needs about " + std::to_string(canvasMiB) +
                                             " MiB, more than half of --max-memory " +
                                             std::to_string(settings.maxMemoryMiB)));
    return;
  }
  PreviewNote note;
  std::string error;
  if (MakePreview(scene, settings.previewSize, file, note, error))
    record["preview"] = file;
  else
    record["warnings"].push_back(Warning("PREVIEW_NOT_WRITTEN", "warning",
                                         "the preview '" + file + "' cannot be written: " + error));
  if (!note.code.empty()) record["warnings"].push_back(Warning(note.code.c_str(), "warning", note.message));
}

// The errno that keeps the model's file from being examined or opened,
// or 0: a file that is missing, forbidden or on a mount that is gone is the
// machine's fault, not the file's, and the library is not asked. A link
// that loops is the collection's own fault and left to the library, as
// are what is not a regular file (refused in the import) and standard input.
int UnopenableError(const std::string& path) {
  if (path == "-") return 0;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ELOOP ? 0 : errno;
  if (!S_ISREG(st.st_mode)) return 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// The record of a model whose file cannot be examined or opened.
Json UnreadableRecord(const RecordSettings& settings, const ModelFiles& files, int error, Clock::time_point start) {
  RecordInput input = RecordInputOf(settings, files.model, files.key);
  input.error = std::strerror(error);
  input.hashContent = false;
  Json record = BuildRecord(nullptr, input);
  record["status"] = "unreadable";
  if (settings.timing) record["seconds"] = {{"import", SecondsSince(start)}, {"total", SecondsSince(start)}};
  return record;
}

}  // namespace

Json ImportAndRecord(const RecordSettings& settings, const ModelFiles& files, Assimp::Importer& importer, FILE* log,
                     int& logError, std::string* reader) {
  const Clock::time_point start = Clock::now();
  if (const int error = UnopenableError(files.model); error != 0)
    return UnreadableRecord(settings, files, error, start);
  RecordInput input = RecordInputOf(settings, files.model, files.key);
  ImportOutcome outcome;
  std::string readerName;
  const aiScene* scene =
      ImportCapturingLog(importer, ImportRequestOf(settings, files.model), outcome, input.messages, readerName);
  if (reader != nullptr) *reader = std::move(readerName);
  const double importSeconds = SecondsSince(start);
  input.sizeBytes = outcome.inputBytes;
  input.stdinHash = outcome.inputHash;
  input.stdinHead = std::move(outcome.inputHead);
  input.error = outcome.error;
  input.refusedPaths = outcome.refusedPaths;
  input.filesRead = std::move(outcome.filesRead);
  if (scene != nullptr) {
    aiMemoryInfo memory;
    importer.GetMemoryRequirements(memory);
    input.memoryBytes = memory.total;
  }
  Json record = BuildRecord(scene, input);
  if (scene != nullptr && log != nullptr) logError = WriteListing(scene, log);
  if (scene != nullptr && !files.previewFile.empty()) AddPreview(*scene, settings, files.previewFile, record);
  if (settings.timing) record["seconds"] = {{"import", importSeconds}, {"total", SecondsSince(start)}};
  return record;
}
