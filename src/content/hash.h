// What a file's bytes are, whatever it is called: XXH3-128 of them, as 32
// lower-case hex digits (the hash's canonical, big-endian form).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// Of `size` bytes at `data`.
std::string ContentHash(const void* data, size_t size);
// Of the parts' bytes one after the other.
std::string ContentHash(std::initializer_list<std::string_view> parts);
// Of what `fd` reads from where it stands to its end; empty when a read
// fails.
std::string ContentHashOf(int fd);
// Of a file's content; empty when it cannot be read.
std::string FileContentHash(const std::string& path);
