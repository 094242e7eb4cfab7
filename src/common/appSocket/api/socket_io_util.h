#pragma once

#include <cstddef>
#include <string>

namespace kry {

// Writes all `n` bytes to a lumo socket. Returns `n`, or -1.
int writen(int fd, const void* buffer, size_t n);

// Reads from a lumo socket until a read leaves `line` ending with `end`, or the stream ends. An end
// mark in the middle of a read does not stop it. Returns the length of `line`, or -1.
int readline(int fd, std::string& line, const std::string& end);

}  // namespace kry
