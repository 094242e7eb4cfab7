#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "support/sockets/socket_link.h"
#include "support/wait.h"

namespace test {

// A socket address, which passes as a sockaddr*.
struct SocketAddress {
  static constexpr socklen_t kSize = sizeof(sockaddr_in);

  SocketAddress() = default;
  SocketAddress(uint32_t host_id, uint16_t port);

  operator sockaddr*() { return reinterpret_cast<sockaddr*>(&address); }
  net::IPEndPoint endpoint() const;
  // "0.0.0.5:80"
  std::string text() const { return endpoint().ToString(); }

  sockaddr_in address{};
};

inline LumoSocketAgent& Agent() { return *LumoSocketAgent::GetInstance(); }
inline std::shared_ptr<LumoBaseSocket> SocketOf(int fd) { return Agent().GetSocketObj(fd); }
inline size_t FreeDescriptors() { return Agent().free_descriptor_count(); }

// These record a test failure when a call fails.
int BoundSocket(const SocketHost& host, int type, uint16_t port = 0, int domain = kLumoDomain);
int ListeningSocket(const SocketHost& host, uint16_t port, int domain = kLumoDomain);
int ConnectedSocket(const SocketHost& from, const SocketHost& to, uint16_t port,
                    int type = SOCK_STREAM);
int AcceptFrom(int listener);
void SendAll(int fd, std::string_view bytes);
void SetNonblocking(int fd);
// `option` is SO_RCVTIMEO or SO_SNDTIMEO.
void SetTimeout(int fd, int option, std::chrono::microseconds timeout);

// Receives until it has `count` bytes, or a receive gives 0 or fails.
std::string ReceiveUpTo(int fd, size_t count);
// Bytes in which a lost, doubled or misplaced piece shows.
std::string Pattern(size_t size);

// While it lives, the watch of every waiting close sees the time stand still, but for Advance.
class CloseClock {
 public:
  CloseClock();
  ~CloseClock();
  CloseClock(const CloseClock&) = delete;
  CloseClock& operator=(const CloseClock&) = delete;

  void Advance(base::TimeDelta delta);
};

// A device, 10.0.0.1, connected to an app server, 0.0.0.5, as connection 0x100000002. More hosts
// and links come from SocketHost::Start and SocketLink::Start.
class SocketTest : public testing::Test {
 protected:
  static constexpr uint32_t kDeviceId = 0x0A000001;
  static constexpr uint32_t kServerId = 5;
  static constexpr uint64_t kConnectionId = 0x100000002;
  static constexpr uint16_t kPort = 80;

  struct Pair {
    int client;    // On the device.
    int accepted;  // On the app server.
  };

  // Listens on kPort from the first call on.
  Pair Connect();
  int listener();
  // What a socket of the device at `source_port` would announce.
  static AppSocketConnectInfo Record(uint32_t protocol, uint32_t stream_id, uint16_t port = kPort,
                                     uint16_t source_port = 4000);

  // A stream that a link opens in the name of a host's port 4000, and whether it is to be taken.
  struct Claim {
    SocketLink* link;
    uint32_t source_host;
    bool taken;
  };
  // The record that opens it.
  static AppSocketConnectInfo ClaimRecord(const Claim& claim, uint32_t protocol, uint32_t stream_id,
                                          const SocketAddress& destination = {kServerId, kPort});

  SocketHost& device_ = SocketHost::Start(kDeviceId, UE_CLIENT_MODE);
  SocketHost& server_ = SocketHost::Start(kServerId, APP_CLIENT_MODE);
  SocketLink& link_ = SocketLink::Start(device_, server_, {.connection_id = kConnectionId});

 private:
  int listener_ = -1;
};

}  // namespace test
