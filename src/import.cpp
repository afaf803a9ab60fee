// The import: the library's reader on a file, on standard input, or inside
// a folder it may not leave.
#include "import.h"
#include "content/hash.h"
#include "paths.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/MemoryIOWrapper.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

namespace {

struct Preset {
  const char* name;
  unsigned flags;
};

constexpr Preset kPresets[] = {
    {"default", kImportFlags},
    {"none", 0},
    {"fast", aiProcessPreset_TargetRealtime_Fast},
    {"quality", aiProcessPreset_TargetRealtime_Quality},
    {"max", aiProcessPreset_TargetRealtime_MaxQuality},
};

// The name the library gives a model read from memory, then "." and the
// hint; names it makes from that one (the OBJ reader's material library of
// the model's own name, "$$$___magic___$mtl") keep this much of it.
constexpr std::string_view kMadeUpName = AI_MEMORYIO_MAGIC_FILENAME;
constexpr std::string_view kMadeUpStem = kMadeUpName.substr(0, 14);

bool MadeUp(const std::string& path) { return path.find(kMadeUpStem) != std::string::npos; }

// The library's own file access, when the run must know or limit what it
// reads. Confined, it reads only the files below one folder: anything else
// is as missing as a file that is not there, and noted. A model from
// standard input has no folder of its own, so its relative references are
// taken from `base`; confined to an empty `root`, it may read no file at
// all. With `noteReads`, every file the library asks for is noted in the
// outcome, with whether it was there to be had.
class ReadingIOSystem : public Assimp::DefaultIOSystem {
 public:
  ReadingIOSystem(bool confined, std::string root, std::string base, ImportOutcome* outcome, bool noteReads)
      : confined_(confined), root_(std::move(root)), base_(std::move(base)), outcome_(outcome),
        noteReads_(noteReads) {}

  bool Exists(const char* path) const override {
    const std::string resolved = Resolve(path);
    return Note(path, resolved, Allowed(resolved) && DefaultIOSystem::Exists(resolved.c_str()));
  }

  Assimp::IOStream* Open(const char* path, const char* mode) override {
    const std::string resolved = Resolve(path);
    Assimp::IOStream* stream = Allowed(resolved) ? DefaultIOSystem::Open(resolved.c_str(), mode) : nullptr;
    Note(path, resolved, stream != nullptr);
    return stream;
  }

 private:
  std::string Resolve(const char* path) const {
    return base_.empty() || path[0] == '/' ? std::string(path) : base_ + "/" + path;
  }

  // The names the library makes up for a model read from memory are no files.
  bool Note(const char* asked, const std::string& path, bool found) const {
    if (noteReads_ && !MadeUp(asked))
      outcome_->filesRead.push_back({path, found});
    return found;
  }

  // Links are followed before the comparison, so none leads out.
  // A path that resolves to nothing is simply missing, not refused.
  bool Allowed(const std::string& path) const {
    if (!confined_) return true;
    if (MadeUp(path)) return false;  // no file, so none kept out
    if (root_.empty()) {
      outcome_->refusedPaths.push_back(path);
      return false;
    }
    if (CanonicalPath(path).empty()) return false;
    const bool inside = InsideFolder(path, root_);
    if (!inside) outcome_->refusedPaths.push_back(path);
    return inside;
  }

  bool confined_;
  std::string root_;
  std::string base_;
  ImportOutcome* outcome_;
  bool noteReads_;
};

std::string ReadAll(int fd) {
  std::string data;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      data.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return data;
}

const aiScene* ReadStandardInput(Assimp::Importer& importer, const ImportRequest& request,
                                 ImportOutcome& outcome) {
  const std::string data = ReadAll(STDIN_FILENO);
  outcome.inputBytes = static_cast<long long>(data.size());
  outcome.inputHash = ContentHash(data.data(), data.size());
  outcome.inputHead = data.substr(0, kModelHeadBytes);
  if (data.empty()) {
    outcome.error = "standard input is empty";
    return nullptr;
  }
  return importer.ReadFileFromMemory(data.data(), data.size(), request.flags,
                                     request.hint.c_str());
}

// The library waits forever on a FIFO or socket and takes a directory for
// an empty scene; such paths fail the way an unreadable file does. A path
// that does not exist is left to the library to word.
const aiScene* ReadModelFile(Assimp::Importer& importer, const ImportRequest& request,
                             ImportOutcome& outcome) {
  struct stat st;
  if (stat(request.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      outcome.error = "not a regular file: \"" + request.path + "\"";
      return nullptr;
    }
    if (S_ISREG(st.st_mode)) outcome.inputBytes = st.st_size;
  }
  return importer.ReadFile(request.path, request.flags);
}

}  // namespace

bool PresetFlags(const char* name, unsigned& flags) {
  for (const Preset& preset : kPresets) {
    if (std::strcmp(preset.name, name) == 0) {
      flags = preset.flags;
      return true;
    }
  }
  return false;
}

const aiScene* ImportModel(Assimp::Importer& importer, const ImportRequest& request,
                           ImportOutcome& outcome) {
  // Anything the library throws is a failed import like any other.
  try {
    const std::string root = request.confineDir.empty() ? "" : CanonicalPath(request.confineDir);
    if (request.path == "-")
      importer.SetIOHandler(new ReadingIOSystem(true, root, root, &outcome, request.noteReads));
    else if (!root.empty() || request.noteReads)
      importer.SetIOHandler(new ReadingIOSystem(!root.empty(), root, "", &outcome, request.noteReads));
    const aiScene* scene = request.path == "-" ? ReadStandardInput(importer, request, outcome)
                                               : ReadModelFile(importer, request, outcome);
    if (scene == nullptr && outcome.error.empty()) outcome.error = importer.GetErrorString();
    if (request.path == "-") outcome.error = NameStandardInput(outcome.error, request.hint);
    return scene;
  } catch (const std::exception& error) {
    outcome.error = error.what();
  } catch (...) {
    outcome.error = "unknown exception";
  }
  return nullptr;
}

std::string NameStandardInput(const std::string& text, const std::string& hint) {
  const std::string name = std::string(kMadeUpName) + "." + hint;
  if (text.rfind("No suitable reader found", 0) == 0 && text.find(name) != std::string::npos)
    return hint.empty() ? "No suitable reader found for the format of standard input: name it with --hint, such as "
                          "--hint obj"
                        : "No suitable reader found for standard input as --hint " + hint +
                              ": name a format the library reads, such as --hint obj";
  std::string named;
  size_t at = 0;
  for (size_t found = text.find(kMadeUpStem); found != std::string::npos; found = text.find(kMadeUpStem, at)) {
    size_t start = found, end = found + kMadeUpStem.size();
    const bool whole = text.compare(found, name.size(), name) == 0;
    if (whole) {
      end = found + name.size();
    } else {
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '$' ||
                                   text[end] == '_' || text[end] == '.'))
        ++end;
      while (text[end - 1] == '.') --end;  // the sentence's full stop
    }
    if (start > 0 && text[start - 1] == '"' && end < text.size() && text[end] == '"') {
      --start;
      ++end;
    }
    named.append(text, at, start - at);
    named += whole ? "standard input" : "(a name made up for standard input)";
    at = end;
  }
  return named.append(text, at, std::string::npos);
}

std::vector<std::string> ReadableExtensions() {
  std::string list;  // "*.3d;*.3ds;..."
  Assimp::Importer().GetExtensionList(list);
  std::vector<std::string> extensions;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    if (item.compare(0, 2, "*.") == 0) item.erase(0, 2);
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!item.empty()) extensions.push_back(item);
    start = end + 1;
  }
  return extensions;
}
