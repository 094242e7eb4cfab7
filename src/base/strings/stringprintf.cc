#include "base/strings/stringprintf.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "base/logging.h"
#include "base/scoped_clear_errno.h"

namespace base {
namespace {

constexpr size_t kStackBufferSize = 1024;
constexpr size_t kMaxBufferSize = 32 * 1024 * 1024;

// Appends the text if it fits into `buffer`. Either way `*length` is what vsnprintf said.
[[gnu::format(printf, 3, 0)]] bool AppendThrough(std::span<char> buffer, std::string* dst,
                                                 const char* format, va_list ap, int* length) {
  va_list arguments;
  va_copy(arguments, ap);
  *length = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  va_end(arguments);
  if (*length < 0 || static_cast<size_t>(*length) >= buffer.size()) return false;
  dst->append(buffer.data(), static_cast<size_t>(*length));
  return true;
}

}  // namespace

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = StringPrintV(format, ap);
  va_end(ap);
  return text;
}

std::string StringPrintV(const char* format, va_list ap) {
  std::string text;
  StringAppendV(&text, format, ap);
  return text;
}

const std::string& SStringPrintf(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  dst->clear();
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  const ScopedClearErrno clear_errno;
  int length = 0;
  std::array<char, kStackBufferSize> stack_buffer;
  if (AppendThrough(stack_buffer, dst, format, ap, &length)) return;

  for (size_t size = kStackBufferSize;;) {
    if (length < 0 && errno != 0 && errno != EOVERFLOW) return;
    size = length < 0 ? size * 2 : static_cast<size_t>(length) + 1;
    if (size > kMaxBufferSize) {
      LOG(WARNING) << "Unable to printf the requested string due to size.";
      return;
    }
    std::vector<char> heap_buffer(size);
    if (AppendThrough(heap_buffer, dst, format, ap, &length)) return;
  }
}

}  // namespace base
