#include "platform/echo.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/safe_strerror.h"
#include "common/appSocket/api/lumo_socket.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kLargestDatagram = 1200;
constexpr int kBacklog = 128;
constexpr std::chrono::seconds kResendAfter{1};
constexpr std::chrono::milliseconds kPauseAfterError{100};

// A host's port, which passes as a sockaddr*.
struct Address {
  static constexpr socklen_t kSize = sizeof(sockaddr_in);

  Address(uint32_t host_id = 0, uint16_t port = 0) : value(HostPort(host_id, port)) {}
  operator sockaddr*() { return reinterpret_cast<sockaddr*>(&value); }

  sockaddr_in value;
};

// Owns the descriptor of an application socket.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) LumoClose(fd_);
  }

  static Socket Create(int type) { return Socket(LumoSocket(kLumoDomain, type, 0)); }

  int fd() const { return fd_; }
  bool Bind(Address address) const { return LumoBind(fd_, address, Address::kSize) == 0; }

  void SetTimeouts(std::chrono::seconds limit) const {
    timeval value{limit.count(), 0};
    LumoSetSockOpt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    LumoSetSockOpt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  }

  // Closing then does not wait for data that a dead peer will never take.
  void Abandon() const { LumoIoctl(fd_, FIONBIO, 1); }

  bool SendAll(std::span<const uint8_t> bytes) const {
    while (!bytes.empty()) {
      const int sent = LumoSend(fd_, bytes.data(), bytes.size(), 0);
      if (sent <= 0) return false;
      bytes = bytes.subspan(sent);
    }
    return true;
  }

 private:
  int fd_;
};

uint16_t DatagramPort(uint16_t stream_port) { return stream_port + 1; }

std::string Failure(const std::string& what) { return what + ": " + base::safe_strerror(errno); }

// A piece of an endless sequence in which a lost, doubled or misplaced part shows.
Bytes Pattern(uint64_t offset, size_t size) {
  constexpr uint64_t kMixer = 0x9E37'79B9'7F4A'7C15;
  Bytes bytes(size);
  for (uint8_t& byte : bytes) {
    ++offset;
    byte = static_cast<uint8_t>(offset * offset * kMixer >> 56);
  }
  return bytes;
}

// The service.

void EchoStream(Socket socket) {
  Bytes buffer(kChunkSize);
  for (;;) {
    const int size = LumoReceive(socket.fd(), buffer.data(), buffer.size(), 0);
    if (size <= 0 || !socket.SendAll(std::span(buffer).first(size))) return;
  }
}

void PauseAfterError(const char* call) {
  PLOG(WARNING) << call;
  std::this_thread::sleep_for(kPauseAfterError);
}

[[noreturn]] void AcceptStreams(Socket listener) {
  for (;;) {
    Address peer;
    socklen_t length = Address::kSize;
    if (const int fd = LumoAccept(listener.fd(), peer, &length); fd >= 0) {
      std::thread(EchoStream, Socket(fd)).detach();
    } else {
      PauseAfterError("LumoAccept");
    }
  }
}

[[noreturn]] void EchoDatagrams(Socket socket) {
  Bytes buffer(kChunkSize);
  for (;;) {
    Address peer;
    socklen_t length = Address::kSize;
    const int size = LumoRecvFrom(socket.fd(), buffer.data(), buffer.size(), 0, peer, &length);
    if (size > 0) {
      LumoSendTo(socket.fd(), buffer.data(), size, 0, peer, length);
    } else {
      PauseAfterError("LumoRecvFrom");
    }
  }
}

// The client.

// At `rate`, each chunk waits until the bytes before it are due.
void SendPattern(std::stop_token stop, const Socket& socket, uint64_t bytes, uint64_t rate) {
  const auto start = std::chrono::steady_clock::now();
  const size_t chunk_size = rate == 0 ? kChunkSize : std::clamp<uint64_t>(rate / 10, 1, kChunkSize);
  for (uint64_t sent = 0; sent < bytes && !stop.stop_requested(); sent += chunk_size) {
    if (rate != 0) {
      const std::chrono::duration<double> due(static_cast<double>(sent) /
                                              static_cast<double>(rate));
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(due));
    }
    if (!socket.SendAll(Pattern(sent, std::min<uint64_t>(chunk_size, bytes - sent)))) return;
  }
}

std::string ReceivePattern(const Socket& socket, uint64_t bytes) {
  for (uint64_t received = 0; received < bytes;) {
    Bytes chunk(kChunkSize);
    const int size = LumoReceive(socket.fd(), chunk.data(), chunk.size(), 0);
    const auto position = [received] { return " after " + std::to_string(received) + " bytes"; };
    if (size < 0) return Failure("nothing came back" + position());
    if (size == 0) return "the stream ended" + position();
    chunk.resize(size);
    if (received + size > bytes || chunk != Pattern(received, size)) {
      return "wrong data came back" + position();
    }
    received += size;
  }
  return {};
}

Bytes NumberedDatagram(uint64_t number) {
  constexpr uint64_t kSizeStep = 397;
  return Pattern(number * kLargestDatagram, kLargestDatagram - number * kSizeStep % 1000);
}

std::string ExchangeDatagram(const Socket& socket, const EchoRoute& route, uint64_t number) {
  const Bytes datagram = NumberedDatagram(number);
  const auto deadline = std::chrono::steady_clock::now() + route.patience;
  Address server(route.to, DatagramPort(route.port));
  while (std::chrono::steady_clock::now() < deadline) {
    if (LumoSendTo(socket.fd(), datagram.data(), datagram.size(), 0, server, Address::kSize) < 0 &&
        errno != EAGAIN) {
      return Failure("cannot send datagram " + std::to_string(number));
    }
    for (;;) {
      Bytes answer(kChunkSize);
      Address peer;
      socklen_t length = Address::kSize;
      const int size = LumoRecvFrom(socket.fd(), answer.data(), answer.size(), 0, peer, &length);
      if (size <= 0) break;
      answer.resize(size);
      if (answer == datagram) return {};
      // One that was sent again may come back twice.
      if (number == 0 || answer != NumberedDatagram(number - 1)) {
        return "wrong data came back for datagram " + std::to_string(number);
      }
    }
  }
  return "datagram " + std::to_string(number) + " did not come back";
}

}  // namespace

bool StartEchoService(uint32_t host_id, uint16_t port) {
  Socket listener = Socket::Create(SOCK_STREAM);
  Socket datagrams = Socket::Create(SOCK_DGRAM);
  if (!listener.Bind({host_id, port}) || LumoListen(listener.fd(), kBacklog) != 0 ||
      !datagrams.Bind({host_id, DatagramPort(port)})) {
    PLOG(ERROR) << "the echo service cannot listen on port " << port;
    return false;
  }
  std::thread(AcceptStreams, std::move(listener)).detach();
  std::thread(EchoDatagrams, std::move(datagrams)).detach();
  return true;
}

std::string CheckStreamEcho(const EchoRoute& route, uint64_t bytes) {
  const Socket socket = Socket::Create(SOCK_STREAM);
  if (!socket.Bind({route.from, 0})) return Failure("cannot bind");
  if (LumoConnect(socket.fd(), Address(route.to, route.port), Address::kSize) != 0) {
    return Failure("cannot connect");
  }
  socket.SetTimeouts(route.patience);
  LOG(INFO) << "stream echo of " << bytes << " bytes starts";
  std::string failure;
  {
    // The echo must be read meanwhile, or both ends would wait for room.
    const std::jthread sender(SendPattern, std::cref(socket), bytes, route.rate);
    failure = ReceivePattern(socket, bytes);
    if (!failure.empty()) socket.Abandon();
  }
  LOG(INFO) << "stream echo of " << bytes << " bytes ends"
            << (failure.empty() ? std::string(" unchanged") : ": " + failure);
  return failure;
}

std::string CheckDatagramEcho(const EchoRoute& route, uint64_t count) {
  const Socket socket = Socket::Create(SOCK_DGRAM);
  if (!socket.Bind({route.from, 0})) return Failure("cannot bind");
  socket.SetTimeouts(kResendAfter);
  for (uint64_t number = 0; number < count; ++number) {
    if (std::string failure = ExchangeDatagram(socket, route, number); !failure.empty()) {
      socket.Abandon();
      return failure;
    }
  }
  return {};
}

}  // namespace platform
