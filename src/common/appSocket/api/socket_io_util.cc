#include "common/appSocket/api/socket_io_util.h"

#include <array>

#include "base/eintr.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/orvel/text_util.h"

namespace kry {

int writen(int fd, const void* buffer, size_t n) {
  const char* bytes = static_cast<const char*>(buffer);
  for (size_t written = 0; written < n;) {
    const int count =
        base::RetryOnEintr([&] { return LumoWrite(fd, bytes + written, n - written); });
    if (count <= 0) return -1;
    written += count;
  }
  return static_cast<int>(n);
}

int readline(int fd, std::string& line, const std::string& end) {
  constexpr size_t kReadSize = 2048;
  std::array<char, kReadSize> chunk;
  line.clear();
  int count = 0;
  do {
    count = base::RetryOnEintr([&] { return LumoRead(fd, chunk.data(), chunk.size()); });
    if (count < 0) return -1;
    line.append(chunk.data(), count);
  } while (count > 0 && !compare_end(line, end));
  return static_cast<int>(line.size());
}

}  // namespace kry
