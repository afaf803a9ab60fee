// What a file's bytes are, whatever it is called: XXH3-128 of them, as 32
// lower-case hex digits (the hash's canonical, big-endian form).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Of `size` bytes at `data`.
std::string ContentHash(const void* data, size_t size);
// Of the parts' bytes one after the other.
std::string ContentHash(std::initializer_list<std::string_view> parts);
// Of what `fd` reads from where it stands to its end; empty when a read
// fails.
std::string ContentHashOf(int fd);
// Of a file's content; empty when it cannot be read.
std::string FileContentHash(const std::string& path);

// A file of a model's set beside the model: the name it has there (its
// path relative to the model's folder) and its content hash.
struct SetFile {
  std::string name;
  std::string hash;
};
// The hash of a model's set of files: of the text made of the model's
// hash and a line end, then for each other file, in the byte order of these
// lines, its hash, a space, its name's length in bytes in decimal, a space,
// its name and a line end; so each file counts with the name it goes by,
// and not with the order it was found in.
std::string SetHash(const std::string& modelHash, const std::vector<SetFile>& others);
