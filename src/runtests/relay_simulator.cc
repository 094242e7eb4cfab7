#include "runtests/relay_simulator.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "base/eintr.h"
#include "base/logging.h"
#include "base/threading/thread.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/util/relay_settings.h"
#include "runtests/relay_simulator_link.h"
#include "runtests/simulated_host_store.h"

using base::MessageLoopForIO;

namespace {

constexpr size_t kMaxLinks = 2;
constexpr int kOn = 1;

// `port` becomes the one that was bound.
base::ScopedFD ListenOnLoopback(uint16_t& port) {
  base::ScopedFD listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* const name = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  if (!listener.is_valid() ||
      setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof(kOn)) != 0 ||
      bind(listener.get(), name, size) != 0 || listen(listener.get(), SOMAXCONN) != 0 ||
      getsockname(listener.get(), name, &size) != 0) {
    PLOG(ERROR) << "The relay simulator cannot listen on 127.0.0.1:" << port;
    return {};
  }
  port = ntohs(address.sin_port);
  return listener;
}

RelayPacket GatewayRegistrationAnswer() {
  std::array<uint8_t, kRelayVersionTableSize> versions;
  versions.fill(1);
  versions[TESK_RELAY_MSG_UNREGI_REQ] = kUnregistrationVersion;
  return RelayMessageBuilder(TESK_RELAY_MSG_GW_REGI_RESP, sizeof(uint32_t) + versions.size())
      .Write<uint32_t>(0)
      .WriteBytes(versions)
      .Finish();
}

// The host that a request is about, or the target of data.
std::optional<uint32_t> FirstHostId(base::ByteSpan body) {
  uint32_t host_id = 0;
  if (!base::BigEndianReader(body).Read(host_id)) return std::nullopt;
  return host_id;
}

}  // namespace

// Accepts the links, answers their requests and routes between them.
class RelaySimulator::Server final : public MessageLoopForIO::Watcher,
                                     public RelaySimulatorLink::Delegate {
 public:
  Server(base::ScopedFD listener, int cipher_suite, std::atomic<uint64_t>& data_messages_routed)
      : listener_(std::move(listener)),
        hosts_(cipher_suite),
        data_messages_routed_(data_messages_routed) {}

  void Start() {
    CHECK(MessageLoopForIO::current()->WatchFileDescriptor(
        listener_.get(), /*persistent=*/true, MessageLoopForIO::Mode::kRead, &watch_, this));
  }

 private:
  void OnFileCanReadWithoutBlocking(int fd) override {
    base::ScopedFD socket(base::RetryOnEintr(
        [fd] { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (!socket.is_valid()) return;
    const auto slot = std::ranges::find_if(links_, std::logical_not());
    if (slot == links_.end()) {
      LOG(WARNING) << "The relay simulator has " << kMaxLinks << " gateways and refuses another";
      return;
    }
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof(kOn));
    *slot = std::make_unique<RelaySimulatorLink>(std::move(socket), this);
  }

  void OnFileCanWriteWithoutBlocking(int /*fd*/) override {}

  void OnMessage(RelaySimulatorLink& link, TcpRelayPacket& message) override {
    if (const std::optional<RelayPacket> answer = Handle(link, message))
      link.Queue(answer->bytes());
  }

  void OnInputHandled() override {
    for (const auto& link : links_) {
      if (link) link->Flush();
    }
  }

  void OnLinkClosed(RelaySimulatorLink& link) override {
    std::erase_if(routes_, [&](const auto& route) { return route.second == &link; });
    for (auto& slot : links_) {
      if (slot.get() == &link) MessageLoopForIO::current()->DeleteSoon(FROM_HERE, std::move(slot));
    }
  }

  std::optional<RelayPacket> Handle(RelaySimulatorLink& link, TcpRelayPacket& message) {
    const base::ByteSpan body = message.body();
    switch (message.head().msg_type) {
      case TESK_RELAY_MSG_GW_REGI_REQ:
        return GatewayRegistrationAnswer();
      case TESK_RELAY_MSG_PING:
        return RelayMessageBuilder(TESK_RELAY_MSG_PONG, 0).Finish();
      case TESK_RELAY_MSG_QUERY_HOST_REQ:
        return hosts_.Query(body);
      case TESK_RELAY_MSG_UPDATE_SEND_HOP_REQ:
        return hosts_.UpdateSendHop(body);
      case TESK_RELAY_MSG_UPDATE_RECV_HOP_REQ:
        return hosts_.UpdateReceiveHop(body);
      case TESK_RELAY_MSG_ADD_NEW_KEY_REQ:
        return hosts_.AddNewKey(body);
      case TESK_RELAY_MSG_SET_CURRENT_KEY_REQ:
        return hosts_.SetCurrentKey(body);
      case TESK_RELAY_MSG_REGI_REQ:
        return Register(link, body);
      case TESK_RELAY_MSG_UNREGI_REQ:
        if (RouteOf(body) == &link) routes_.erase(*FirstHostId(body));
        return std::nullopt;
      case TESK_RELAY_MSG_DATA_STREAM_IND:
      case TESK_RELAY_MSG_DATA_GRAM_IND:
        if (RelaySimulatorLink* target = RouteOf(body)) {
          target->Queue(message.bytes());
          data_messages_routed_.fetch_add(1, std::memory_order_relaxed);
        }
        return std::nullopt;
      case TESK_RELAY_MSG_CONTROL_INDICATIION:
        if (RelaySimulatorLink* target = RouteOf(body)) target->Queue(message.bytes());
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  std::optional<RelayPacket> Register(RelaySimulatorLink& link, base::ByteSpan body) {
    const std::optional<uint32_t> host_id = FirstHostId(body);
    if (!host_id) return std::nullopt;
    routes_[*host_id] = &link;
    return SuccessAnswer(TESK_RELAY_MSG_REGI_RESP, *host_id);
  }

  RelaySimulatorLink* RouteOf(base::ByteSpan body) const {
    const std::optional<uint32_t> host_id = FirstHostId(body);
    const auto found = host_id ? routes_.find(*host_id) : routes_.end();
    return found == routes_.end() ? nullptr : found->second;
  }

  const base::ScopedFD listener_;
  MessageLoopForIO::FileDescriptorWatcher watch_;
  std::array<std::unique_ptr<RelaySimulatorLink>, kMaxLinks> links_;
  std::unordered_map<uint32_t, RelaySimulatorLink*> routes_;
  SimulatedHostStore hosts_;
  std::atomic<uint64_t>& data_messages_routed_;
};

RelaySimulator::RelaySimulator(int cipher_suite)
    : cipher_suite_(cipher_suite),
      thread_(std::make_unique<base::Thread>("server_socket_thread")) {}

RelaySimulator::~RelaySimulator() {
  if (server_) thread_->message_loop()->DeleteSoon(FROM_HERE, std::move(server_));
}

bool RelaySimulator::Start(uint16_t port) {
  // Listening starts on the caller's thread, so that a gateway can connect as soon as this returns.
  base::ScopedFD listener = ListenOnLoopback(port);
  if (!listener.is_valid()) return false;
  port_ = port;
  CHECK(thread_->StartWithOptions({base::MessageLoop::Type::kIO, /*size=*/0}));
  server_ = std::make_unique<Server>(std::move(listener), cipher_suite_, data_messages_routed_);
  thread_->message_loop()->PostTask(FROM_HERE, [server = server_.get()] { server->Start(); });
  LOG(INFO) << "The relay simulator listens on 127.0.0.1:" << port_;
  return true;
}

uint16_t simu_tesk_relay_run(uint16_t port) {
  static auto* const simulator = std::make_unique<RelaySimulator>().release();
  // A taken port may be another gateway's simulator, which must not get this gateway's hosts.
  if (port == 0 || !simulator->Start(port)) {
    if (!simulator->Start(0)) return 0;
  }
  return simulator->port();
}
