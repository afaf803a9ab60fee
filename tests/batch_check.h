// Test helpers for batch mode: models that trouble the library, records
// read back by path and status, the tool's processes, files that grow.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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
// A face index far outside the vertices: the library crashes joining them.
constexpr const char* kCrashingPly =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0\n1 0 0\n0 1 0\n3 0 1 70000000\n";

constexpr uid_t kNobody = 65534;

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

inline size_t LineCount(const std::filesystem::path& file) {
  const std::string text = ReadFile(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}
