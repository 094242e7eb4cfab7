#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/util/parameters.h"
#include "support/sockets/socket_test.h"

namespace test {

struct Datagram {
  bool operator==(const Datagram&) const = default;
  friend std::ostream& operator<<(std::ostream& stream, const Datagram& datagram) {
    return stream << datagram.bytes.size() << " bytes \"" << datagram.bytes.substr(0, 20)
                  << "\" from " << datagram.source;
  }

  std::string bytes;
  std::string source;
};

inline std::string Framed(std::string_view payload) {
  const size_t length = payload.size() + 8;
  const char header[] = {char(length), char(length >> 8), '\xCD', '\xAB', 1, 0, 0, 0};
  return std::string(header, sizeof(header)).append(payload);
}

inline int SendTo(int fd, std::string_view bytes, SocketAddress to, int flags = 0) {
  return LumoSendTo(fd, bytes.data(), bytes.size(), flags, to, SocketAddress::kSize);
}

// Empty when the call fails.
inline Datagram ReceiveFrom(int fd, int flags = 0, size_t room = 40'000) {
  std::string bytes(room, '\0');
  SocketAddress source;
  socklen_t length = 0;
  const int count = LumoRecvFrom(fd, bytes.data(), room, flags, source, &length);
  if (count <= 0) return {};
  bytes.resize(count);
  return {bytes, source.text()};
}

inline bool IsReadable(int fd) { return SocketOf(fd)->GetPollerStatus() & SocketPoller::kReadable; }
inline bool IsWritable(int fd) { return SocketOf(fd)->GetPollerStatus() & SocketPoller::kWritable; }

// The remotes for which a socket's callback has heard the closed event.
class ClosedRemotes {
 public:
  explicit ClosedRemotes(int fd) {
    LumoRegisterSocketEvtCallback(fd, [heard = heard_](int event, int, sockaddr peer) {
      net::IPEndPoint remote;
      if (event != kSocketEvtClosed || !remote.FromSockAddr(&peer, sizeof(peer))) return;
      std::lock_guard lock(heard->mutex);
      heard->remotes.push_back(remote.ToString());
    });
  }

  std::vector<std::string> get() const {
    std::lock_guard lock(heard_->mutex);
    return heard_->remotes;
  }
  bool WaitForOne() const {
    return WaitUntil([this] { return !get().empty(); });
  }

 private:
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> remotes;
  };

  const std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

// `socket_` is bound to the app server's kPort. A second device, 10.0.0.2, reaches that server on
// other protocol threads.
class DatagramTest : public SocketTest {
 protected:
  static constexpr uint32_t kOtherId = 0x0A000002;
  static constexpr uint32_t kFirstDeviceStream = 257;
  static constexpr uint32_t kFirstServerStream = 256;

  // A receive that should not block fails instead of hanging.
  static int Bound(const SocketHost& host, uint16_t port = 0, int domain = kLumoDomain) {
    const int fd = BoundSocket(host, SOCK_DGRAM, port, domain);
    SetTimeout(fd, SO_RCVTIMEO, std::chrono::seconds(20));
    SetTimeout(fd, SO_SNDTIMEO, std::chrono::seconds(20));
    return fd;
  }

  // Opens a stream to `socket_` as the device's port `source_port` would.
  void Announce(uint32_t stream_id, uint16_t source_port, std::string_view bytes) {
    link_.device().WriteRecord(Record(net::kDatagramProtocol, stream_id, kPort, source_port));
    link_.device().Write(stream_id, bytes);
  }

  LumoSocketBufferPool& pool() const { return *server_.manager().GetSocketBufferPool(); }
  // What the pool holds besides the charges of the streams that the peers opened.
  uint64_t FetchedBytes() const {
    return pool().total_recv_consumed_buffer() - pool().receive_total()->stream_charges;
  }
  bool WaitForFetched(uint64_t bytes) {
    if (!WaitUntil([&] { return FetchedBytes() == bytes; })) return false;
    // A fetch reserves its room before it queues the datagram.
    Flush(link_.server().loop());
    Flush(other_link_.server().loop());
    return true;
  }
  static bool WaitForClose(const LinkEnd& end, uint32_t stream_id) {
    return WaitUntil([&] { return !end.IsStreamOpen(stream_id); });
  }

  SocketHost& other_ = SocketHost::Start(kOtherId, UE_CLIENT_MODE);
  SocketLink& other_link_ =
      SocketLink::Start(other_, server_, {.device_thread = 2, .server_thread = 3});
  const SocketAddress server_address_{kServerId, kPort};
  const size_t free_at_start_ = FreeDescriptors();
  const int socket_ = Bound(server_, kPort);
};

// A row of a table of cases: its name, which names the test and prints the row, and what it varies.
template <typename Options>
struct Row {
  const char* name;
  Options is;

  friend void PrintTo(const Row& row, std::ostream* stream) { *stream << row.name; }
};

// A test of the datagram sockets for each row of a table.
template <typename Options>
class DatagramRowTest : public DatagramTest, public testing::WithParamInterface<Row<Options>> {
 public:
  static std::string Name(const testing::TestParamInfo<Row<Options>>& info) {
    return info.param.name;
  }
};

// The parameter says whether sends are buffered and datagrams fetched.
class DatagramModeTest : public DatagramTest, public testing::WithParamInterface<bool> {
 protected:
  DatagramModeTest() {
    param_buffer_udp_data.set(GetParam());
    param_fetch_udp_data.set(GetParam());
  }

 public:
  static std::string Name(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Buffered" : "Direct";
  }
};

}  // namespace test
