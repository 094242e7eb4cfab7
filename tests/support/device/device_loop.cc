#include "support/device/device_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/byte_io.h"
#include "base/logging.h"
#include "net/quic/crypto/quic_random.h"

namespace test {
namespace {

using std::chrono::microseconds;

constexpr size_t kBatchSize = 32;
constexpr size_t kDatagramRoom = 1500;
constexpr int kSocketBufferSize = 4 * 1024 * 1024;

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The buffers of one recvmmsg or sendmmsg call.
struct Batch {
  Batch() {
    for (size_t i = 0; i < kBatchSize; ++i) {
      pieces[i] = {buffers[i].data(), kDatagramRoom};
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::array<std::array<char, kDatagramRoom>, kBatchSize> buffers;
  std::array<iovec, kBatchSize> pieces;
  std::array<mmsghdr, kBatchSize> headers{};
};

}  // namespace

struct DeviceLoop::Inbox : Batch {};

struct DeviceSocket::Outbox : Batch {
  std::array<sockaddr_in, kBatchSize> addresses;
  size_t count = 0;
};

// Most alarms are cancelled or postponed with every packet. So an entry stays in the agenda until
// its time comes, and only an earlier deadline moves it.
class DeviceLoop::Alarm : public net::QuicAlarm {
 public:
  Alarm(Agenda& agenda, std::unique_ptr<Delegate> delegate)
      : QuicAlarm(std::move(delegate)), agenda_(agenda) {}
  ~Alarm() override { Unlist(); }

  void OnEntryDue(net::QuicTime now) {
    Unlist();
    if (IsSet() && deadline() > now) return SetImpl();
    Fire();
  }

 private:
  void SetImpl() override {
    if (entry_ && (*entry_)->first <= deadline()) return;
    Unlist();
    entry_ = agenda_.emplace(deadline(), this);
  }
  void CancelImpl() override {}

  void Unlist() {
    if (entry_) agenda_.erase(*entry_);
    entry_.reset();
  }

  Agenda& agenda_;
  std::optional<Agenda::iterator> entry_;
};

DeviceLoop::DeviceLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)), inbox_(std::make_unique<Inbox>()) {
  CHECK(epoll_.is_valid());
}

DeviceLoop::~DeviceLoop() = default;

net::QuicRandom* DeviceLoop::GetRandomGenerator() { return net::QuicRandom::GetInstance(); }

std::unique_ptr<net::QuicAlarm> DeviceLoop::CreateAlarm(
    std::string_view, bool, net::QuicConnectionId,
    std::unique_ptr<net::QuicAlarm::Delegate> delegate) {
  return std::make_unique<Alarm>(agenda_, std::move(delegate));
}

bool DeviceLoop::RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    RunOnce(std::chrono::milliseconds(1));
  }
  FlushSockets();
  return true;
}

void DeviceLoop::RunOnce(microseconds limit) {
  FlushSockets();
  if (!agenda_.empty()) {
    limit = std::min(limit, microseconds((agenda_.begin()->first - clock_.Now()).ToMicroseconds()));
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, microseconds(0)));
  std::array<epoll_event, 64> events;
  const int ready = epoll_wait(epoll_.get(), events.data(), events.size(), wait.count());
  for (int i = 0; i < ready; ++i) Read(events[i].data.fd);
  FireDueAlarms();
  FlushSockets();
}

void DeviceLoop::Read(int fd) {
  if (!sockets_.contains(fd)) return;
  const int count = recvmmsg(fd, inbox_->headers.data(), kBatchSize, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < count; ++i) {
    const auto socket = sockets_.find(fd);  // A receiver may have closed it.
    if (socket == sockets_.end()) return;
    socket->second->Deliver(inbox_->buffers[i].data(), inbox_->headers[i].msg_len);
  }
}

void DeviceLoop::FireDueAlarms() {
  const net::QuicTime now = clock_.Now();
  while (!agenda_.empty() && agenda_.begin()->first <= now)
    agenda_.begin()->second->OnEntryDue(now);
}

void DeviceLoop::FlushSockets() {
  for (DeviceSocket* socket : unflushed_) socket->Flush();
  unflushed_.clear();
}

void DeviceLoop::Watch(DeviceSocket* socket) {
  const int fd = socket->fd_.get();
  epoll_event event = {.events = EPOLLIN, .data = {.fd = fd}};
  CHECK(epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0);
  sockets_[fd] = socket;
}

void DeviceLoop::Forget(DeviceSocket* socket) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket->fd_.get(), nullptr);
  sockets_.erase(socket->fd_.get());
  std::erase(unflushed_, socket);
}

DeviceSocket::DeviceSocket(DeviceLoop& loop, Sending sending)
    : loop_(loop), fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  CHECK(bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0);
  CHECK(getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port_ = ntohs(address.sin_port);
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  if (sending == Sending::kBatched) outbox_ = std::make_unique<Outbox>();
  loop_.Watch(this);
}

DeviceSocket::~DeviceSocket() {
  Flush();
  loop_.Forget(this);
}

void DeviceSocket::Send(uint16_t port, std::string_view datagram) {
  const sockaddr_in address = LoopbackAddress(port);
  if (!outbox_ || datagram.size() > kDatagramRoom) {
    Flush();
    sendto(fd_.get(), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return;
  }
  const size_t slot = outbox_->count++;
  outbox_->pieces[slot].iov_len = datagram.copy(outbox_->buffers[slot].data(), kDatagramRoom);
  outbox_->addresses[slot] = address;
  outbox_->headers[slot].msg_hdr.msg_name = &outbox_->addresses[slot];
  outbox_->headers[slot].msg_hdr.msg_namelen = sizeof address;
  if (slot == 0) loop_.unflushed_.push_back(this);
  if (outbox_->count == kBatchSize) Flush();
}

void DeviceSocket::Flush() {
  if (!outbox_ || outbox_->count == 0) return;
  sendmmsg(fd_.get(), outbox_->headers.data(), std::exchange(outbox_->count, 0), 0);
}

void DeviceSocket::Deliver(char* data, size_t length) {
  ++datagrams_received_;
  base::LittleEndianReader header(base::AsBytes(data, length));
  uint64_t connection_id = 0;
  if (!header.Skip(1) || !header.Read(connection_id)) return;
  const auto receiver = receivers_.find(connection_id);
  if (receiver != receivers_.end()) receiver->second->OnDatagram(data, length);
}

}  // namespace test
