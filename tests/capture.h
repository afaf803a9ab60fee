// Test helpers: a FILE* that collects what is written to it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

struct MemoryStream {
  char* data = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&data, &size);

  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    std::fclose(file);
    std::free(data);
  }
  std::string Text() {
    std::fflush(file);
    return std::string(data, size);
  }
};
