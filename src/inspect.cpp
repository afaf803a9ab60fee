// The text run: log file, importer, report sections, and the checks that
// every byte of output reached its file.
#include "inspect.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <exception>

#include "options.h"
#include "report.h"

namespace {

// Imports and reports; false when the import failed. `log` may be null (no
// listing); `logError` gets the errno of the first failed write to it.
bool ImportAndReport(const ImportRequest& request, FILE* log, FILE* out, int& logError) {
  ImportOutcome outcome;
  Assimp::Importer importer;
  const aiScene* scene = ImportModel(importer, request, outcome);
  if (scene == nullptr) {
    std::fprintf(out, "Error [%s] \n", outcome.error.c_str());
    return false;
  }
  try {
    ReportMaterials(scene, out);
    ReportEmbeddedTextures(scene, out);
    logError = ReportMeshes(scene, log, out);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(out, "Error [%s] \n", error.what());
  }
  return false;
}

}  // namespace

bool InspectModel(const Options& options, FILE* out, FILE* err) {
  FILE* log = nullptr;
  if (!OpenRunLog(options.logPath, options.model, out, err, log)) return false;
  int logError = 0;
  const bool reported = ImportAndReport(ImportRequestOf(options), log, out, logError);
  const bool logWritten = CloseRunLog(log, options.logPath, logError, err);
  return reported && logWritten;
}
