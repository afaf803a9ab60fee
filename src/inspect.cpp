// The text run: log file, importer, report sections, and the checks that
// every byte of output reached its file.
#include "inspect.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <exception>
#include <string>

#include "paths.h"
#include "preview/preview.h"
#include "report/report.h"
#include "settings.h"

namespace {

// --preview: the picture, with what keeps it from showing the scene as one
// line appended to `said`; false, with the line that says why there, when
// it cannot be written.
bool WritePreview(const aiScene& scene, unsigned size, const std::string& file, std::string& said) {
  PreviewNote note;
  std::string error;
  const bool written = MakePreview(scene, size, file, note, error);
  if (!note.code.empty()) said += "model-inspect: preview: " + note.message + "\n";
  if (!written) said += "model-inspect: cannot write '" + TerminalText(file) + "': " + error + "\n";
  return written;
}

// Imports and reports; false when the import failed. `log` may be null (no
// listing); `logError` gets the errno of the first failed write to it;
// what the preview says is appended to `said`.
bool ImportAndReport(const RecordSettings& settings, const ModelFiles& files, FILE* log, FILE* out, std::string& said,
                     int& logError, bool& previewed) {
  ImportOutcome outcome;
  Assimp::Importer importer;
  const aiScene* scene = ImportModel(importer, ImportRequestOf(settings, files.model), outcome);
  if (scene == nullptr) {
    std::fprintf(out, "Error [%s] \n", outcome.error.c_str());
    return false;
  }
  try {
    ReportMaterials(scene, out);
    ReportEmbeddedTextures(scene, out);
    logError = ReportMeshes(scene, log, out);
    if (!files.previewFile.empty()) previewed = WritePreview(*scene, settings.previewSize, files.previewFile, said);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(out, "Error [%s] \n", error.what());
  }
  return false;
}

}  // namespace

bool InspectModel(const RecordSettings& settings, const ModelFiles& files, FILE* out, FILE* err) {
  FILE* log = nullptr;
  std::string why;
  if (!OpenRunLog(files.logPath, files.model, out, err, log, why)) {
    std::fprintf(err, "model-inspect: %s\n", why.c_str());
    return false;
  }
  int logError = 0;
  bool previewed = true;
  std::string said;
  const bool reported = ImportAndReport(settings, files, log, out, said, logError, previewed);
  std::fputs(said.c_str(), err);
  const bool logWritten = CloseRunLog(log, files.logPath, logError, why);
  if (!logWritten) std::fprintf(err, "model-inspect: %s\n", why.c_str());
  return reported && logWritten && previewed;
}
