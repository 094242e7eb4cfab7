#include "common/SharedOutInterface/packet_trace.h"

#include <algorithm>

#include "base/byte_io.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/util/parameters.h"
#include "net/quic/quic_utils.h"

std::string EPOLL_EVT_STRING(int events) {
  if (events & EPOLL_EVT_IN) return "EPOLL_EVT_IN";
  if (events & EPOLL_EVT_OUT) return "EPOLL_EVT_OUT";
  if (events & EPOLL_EVT_ERR) return "EPOLL_EVT_ERR";
  if (events & EPOLL_EVT_HUP) return "EPOLL_EVT_HUP";
  return "WRONG EVENT";
}

std::string dumpMemory(const char* data, int length) {
  constexpr int kMaxDumpedBytes = 64;
  if (!EnabledMemoryDump()) return " NULL ";
  const size_t size = std::clamp(length, 0, kMaxDumpedBytes);
  return net::QuicUtils::StringToHexASCIIDump({data, size});
}

uint64_t PeekConnectionId(const char* datagram, size_t length) {
  constexpr size_t kPublicFlagsSize = 1;
  base::LittleEndianReader reader(base::AsBytes(datagram, length));
  uint64_t connection_id = 0;
  return reader.Skip(kPublicFlagsSize) && reader.Read(connection_id) ? connection_id : 0;
}
