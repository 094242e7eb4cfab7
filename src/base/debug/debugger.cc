#include "base/debug/debugger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/eintr.h"

namespace base::debug {

// Runs on the way to an abort, so it neither allocates nor logs.
bool BeingDebugged() {
  const int fd = RetryOnEintr([] { return open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t size = RetryOnEintr([&] { return read(fd, buffer, sizeof(buffer)); });
  if (close(fd) != 0 || size <= 0) return false;

  constexpr std::string_view kField = "TracerPid:\t";
  const std::string_view status(buffer, size);
  const size_t field = status.find(kField);
  if (field == std::string_view::npos) return false;
  const std::string_view tracer = status.substr(field + kField.size());
  return !tracer.empty() && tracer.front() != '0';
}

void BreakDebugger() {
  // Keeps the linker from folding this function into another one that only aborts.
  static int marker = 0;
  Alias(&marker);
  std::abort();
}

// Neither compiler may see that the call does nothing: gcc knows noipa, clang only optnone.
#if defined(__clang__)
[[clang::optnone, gnu::noinline]] void Alias(const void* /*value*/) {}
#else
[[gnu::noipa]] void Alias(const void* /*value*/) {}
#endif

}  // namespace base::debug
