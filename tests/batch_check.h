// Test helpers for batch mode: models that trouble the library, records
// read back by path and status, the tool's processes, files that grow.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_tool.h"

// An ASCII PLY whose header ends after a property line: the library loops.
constexpr const char* kHangingPly = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n";
// An OBJ model whose material library, beside it and named after it, is a
// named pipe no one writes: the library waits in opening it, as on a
// stalled network mount, until the time limit ends the worker. It holds a
// worker as long as the PLY above, but waiting, not taking a core meanwhile
// as that one's loop does. The pipe is no model: a walk passes it over.
inline void WriteStalledObj(const std::filesystem::path& model) {
  const std::filesystem::path pipe = std::filesystem::path(model).replace_extension(".mtl");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0) << pipe << ": " << std::strerror(errno);
  WriteFile(model, "mtllib " + pipe.filename().string() + "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
}

// A face index far outside the vertices: the library crashes joining them.
constexpr const char* kCrashingPly =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0\n1 0 0\n0 1 0\n3 0 1 70000000\n";

// A binary PLY whose header promises 200 million vertices (2.4 GB): the
// library allocates for them before it reads one.
inline std::string HugePly() {
  return "ply\nformat binary_little_endian 1.0\nelement vertex 200000000\nproperty float x\n"
         "property float y\nproperty float z\nend_header\n" + std::string(1000, '\0');
}

constexpr uid_t kNobody = 65534;

// An OBJ of `groups` one-triangle groups: a record of about 440 bytes a
// group, far more than a pipe holds.
inline std::string ManyGroups(int groups) {
  std::string text;
  for (int g = 0; g < groups; ++g) {
    const std::string x = std::to_string(g);
    text += "g grp" + x + "\nv " + x + " 0 0\nv " + x + " 1 0\nv " + x + " 0 1\nf -3 -2 -1\n";
  }
  return text;
}

// A zip archive that stores `entries` (name, bytes) as they are.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  const auto crc32 = [](const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  const auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xffu);
  };
  std::string archive, directory;
  for (const auto& [name, bytes] : entries) {
    const uint32_t offset = static_cast<uint32_t>(archive.size()), crc = crc32(bytes);
    const uint32_t size = static_cast<uint32_t>(bytes.size()), nameSize = static_cast<uint32_t>(name.size());
    // version 2.0, no flags, stored, 1980-01-01 00:00
    le(archive, 0x04034b50u, 4), le(archive, 20, 2), le(archive, 0, 4), le(archive, 0, 2), le(archive, 0x21, 2);
    le(archive, crc, 4), le(archive, size, 4), le(archive, size, 4), le(archive, nameSize, 2), le(archive, 0, 2);
    archive += name + bytes;
    le(directory, 0x02014b50u, 4), le(directory, 20, 2), le(directory, 20, 2), le(directory, 0, 4);
    le(directory, 0, 2), le(directory, 0x21, 2), le(directory, crc, 4), le(directory, size, 4), le(directory, size, 4);
    le(directory, nameSize, 2), le(directory, 0, 4), le(directory, 0, 4), le(directory, 0, 4), le(directory, offset, 4);
    directory += name;
  }
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::string end;
  le(end, 0x06054b50u, 4), le(end, 0, 4), le(end, count, 2), le(end, count, 2);
  le(end, static_cast<uint32_t>(directory.size()), 4), le(end, static_cast<uint32_t>(archive.size()), 4), le(end, 0, 2);
  return archive + directory + end;
}

// A 3MF package of one triangle. With a thumbnail (a PNG signature and 200
// zero bytes) the library's reader makes an embedded texture of memory it
// has freed, and its process dies freeing the scene.
inline std::string OneTriangleThreeMf(bool thumbnail) {
  const std::string model =
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" )"
      R"(xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources><object id="1" type="model">)"
      R"(<mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="0" z="0"/><vertex x="0" y="1" z="0"/>)"
      R"(</vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object></resources>)"
      R"(<build><item objectid="1"/></build></model>)";
  const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types )"
      R"(xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" )"
      R"(ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="model" )"
      R"(ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/><Default Extension="png" )"
      R"(ContentType="image/png"/></Types>)";
  const std::string relations =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships )"
      R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship )"
      R"(Target="/3D/3dmodel.model" Id="rel0" )"
      R"(Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";
  std::vector<std::pair<std::string, std::string>> entries{{"3D/3dmodel.model", model}};
  if (thumbnail) entries.emplace_back("Metadata/thumbnail.png", "\x89PNG\r\n\x1a\n" + std::string(200, '\0'));
  entries.emplace_back("[Content_Types].xml", types);
  entries.emplace_back("_rels/.rels", relations);
  return StoredZip(entries);
}

using PathStatuses = std::vector<std::pair<std::string, std::string>>;

inline std::vector<nlohmann::json> Records(const std::string& ndjson) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(ndjson);
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line, nullptr, false));
  return records;
}

// path -> status, in output order
inline PathStatuses Statuses(const std::string& ndjson) {
  PathStatuses statuses;
  for (const nlohmann::json& record : Records(ndjson))
    statuses.emplace_back(record["input"]["path"], record["status"]);
  return statuses;
}

// The processes running the tool's program copied into `dir`.
inline std::vector<pid_t> ToolProcesses(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.parent_path() == dir) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// Waits until `condition` holds or `seconds` have passed; whether it held.
template <typename Condition>
bool Eventually(Condition condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Files on disk are older than the run: modified an hour back. Their
// change time is now, and a file changed as its import begins may have
// changed during it and is not kept by the cache: the run starts a little
// later.
inline void AgeFiles(const std::filesystem::path& tree) {
  namespace fs = std::filesystem;
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) fs::last_write_time(entry.path(), past);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

inline size_t LineCount(const std::filesystem::path& file) {
  const std::string text = ReadFile(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}
