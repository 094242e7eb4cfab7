#include "base/safe_strerror.h"

#include <cstring>

namespace base {

std::string safe_strerror(int error) {
  char buffer[256];
  safe_strerror_r(error, buffer, sizeof(buffer));
  return buffer;
}

void safe_strerror_r(int error, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // The GNU form may answer with a static text and leave the buffer alone.
  const char* text = strerror_r(error, buffer, size);
  if (text == buffer) return;
  const size_t length = strnlen(text, size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

}  // namespace base
