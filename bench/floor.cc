#include "floor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <string_view>

#include "base/files/scoped_file.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"

namespace bench {
namespace {

constexpr int kBatchSize = 32;
constexpr size_t kTagSize = 12;
constexpr size_t kSealedSize = kPacketSize + kTagSize;
constexpr std::string_view kHeader = "stands for a header";
constexpr std::chrono::milliseconds kDuration(150);

struct LoopbackSocket {
  explicit LoopbackSocket(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    constexpr int kBufferSize = 1024 * 1024;
    constexpr int kOn = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kBufferSize, sizeof kBufferSize);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kBufferSize, sizeof kBufferSize);
    if (type == SOCK_STREAM) setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    Require(bind(fd.get(), name(), size) == 0 && getsockname(fd.get(), name(), &size) == 0,
            "the floor cannot bind a socket");
  }

  sockaddr* name() { return reinterpret_cast<sockaddr*>(&address); }

  base::ScopedFD fd;
  sockaddr_in address{};
};

// One batch, as sealed datagrams and as the stream of their contents.
struct Batch {
  Batch() {
    for (int i = 0; i < kBatchSize; ++i) {
      pieces[i] = {sealed[i].data(), kSealedSize};
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &peers[i];
      headers[i].msg_hdr.msg_namelen = sizeof peers[i];
    }
  }

  void Receive(int fd) {
    Require(recvmmsg(fd, headers.data(), kBatchSize, 0, nullptr) == kBatchSize, "recvmmsg fails");
  }
  // To where the datagrams last came from.
  void Send(int fd) {
    Require(sendmmsg(fd, headers.data(), kBatchSize, 0) == kBatchSize, "sendmmsg fails");
  }
  void Read(int fd) {
    Require(recv(fd, plain.data(), plain.size(), MSG_WAITALL) == std::ssize(plain), "recv fails");
  }
  void Write(int fd) {
    Require(send(fd, plain.data(), plain.size(), 0) == std::ssize(plain), "send fails");
  }

  void Open(net::QuicDecrypter& decrypter) {
    for (size_t i = 0, size = 0; i < kBatchSize; ++i) {
      Require(decrypter.DecryptPacket(i, kHeader, std::string_view(sealed[i].data(), kSealedSize),
                                      &plain[i * kPacketSize], &size, kPacketSize),
              "the floor cannot open a packet");
    }
  }
  void Seal(net::QuicEncrypter& encrypter) {
    for (size_t i = 0, size = 0; i < kBatchSize; ++i) {
      Require(encrypter.EncryptPacket(i, kHeader,
                                      std::string_view(&plain[i * kPacketSize], kPacketSize),
                                      sealed[i].data(), &size, kSealedSize),
              "the floor cannot seal a packet");
    }
  }

  std::array<std::array<char, kSealedSize>, kBatchSize> sealed{};
  std::array<char, kBatchSize * kPacketSize> plain{};
  std::array<iovec, kBatchSize> pieces;
  std::array<sockaddr_in, kBatchSize> peers{};
  std::array<mmsghdr, kBatchSize> headers{};
};

template <typename Crypter>
std::unique_ptr<Crypter> MakeCrypter(const Suite& suite) {
  auto crypter = Crypter::Create(suite.algorithm);
  Require(crypter->SetKey("sixteen byte key") && crypter->SetNoncePrefix("four"), "bad key");
  return crypter;
}

template <typename Work>
Seconds CpuTimeOf(const Work& work) {
  const Seconds before = ReadCpuClock(CLOCK_THREAD_CPUTIME_ID);
  work();
  return ReadCpuClock(CLOCK_THREAD_CPUTIME_ID) - before;
}

}  // namespace

Microseconds MeasureFloor(const Suite& suite) {
  LoopbackSocket device(SOCK_DGRAM), gateway(SOCK_DGRAM), listener(SOCK_STREAM), link(SOCK_STREAM);
  Require(listen(listener.fd.get(), 1) == 0 &&
              connect(link.fd.get(), listener.name(), sizeof listener.address) == 0,
          "the floor cannot connect to itself");
  const base::ScopedFD relay(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto encrypter = MakeCrypter<net::QuicEncrypter>(suite);
  const auto decrypter = MakeCrypter<net::QuicDecrypter>(suite);

  // The same thread plays the device and the relay, off the clock.
  Batch outside;
  Batch inside;
  outside.peers.fill(gateway.address);
  outside.Seal(*encrypter);
  Seconds spent{};
  int packets = 0;
  for (; spent < kDuration; packets += kBatchSize) {
    outside.Send(device.fd.get());
    spent += CpuTimeOf([&] {
      inside.Receive(gateway.fd.get());
      inside.Open(*decrypter);
      inside.Write(link.fd.get());
    });
    outside.Read(relay.get());
    outside.Write(relay.get());
    spent += CpuTimeOf([&] {
      inside.Read(link.fd.get());
      inside.Seal(*encrypter);
      inside.Send(gateway.fd.get());
    });
    outside.Receive(device.fd.get());
  }
  return spent / packets;
}

}  // namespace bench
