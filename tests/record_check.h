// Test helpers: records checked against the shipped schema by a real
// validator (python3-jsonschema), and read back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

// What the validator says of `records` (one JSON document a line): nothing
// when every one is valid.
inline std::string SchemaComplaints(const std::string& records) {
  char path[] = "/tmp/model-inspect-records-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "cannot make a scratch file";
  FILE* file = fdopen(fd, "w");
  std::fputs(records.c_str(), file);
  std::fclose(file);
  const std::string command = std::string("/usr/bin/python3 " VALIDATOR " " SCHEMA_FILE " ") + path + " 2>&1";
  std::string said;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, got);
    const int status = pclose(pipe);
    if (status != 0 && said.empty()) said = "validator failed with status " + std::to_string(status);
  } else {
    said = "cannot run the validator";
  }
  std::remove(path);
  return said;
}

inline testing::AssertionResult ValidRecords(const std::string& records) {
  const std::string complaints = SchemaComplaints(records);
  if (complaints.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << complaints;
}
