#pragma once

#include <cstddef>
#include <string>

namespace base {

// The system's text for an error number. Unlike strerror, safe on any thread.
std::string safe_strerror(int error);

// The same, cut to fit `buffer` and always terminated. Does nothing without room.
void safe_strerror_r(int error, char* buffer, size_t size);

}  // namespace base
