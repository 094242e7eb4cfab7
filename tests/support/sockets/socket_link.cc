#include "support/sockets/socket_link.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/logging.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "net/quic/connection/quic_connection.h"
#include "support/io/loops.h"
#include "support/wait.h"

namespace test {
namespace {

constexpr uint32_t kWindow = 16'384;

class BareSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}
};

// Hands a connection the writer that it is to own.
class WriterFactory : public net::QuicConnection::PacketWriterFactory {
 public:
  explicit WriterFactory(std::unique_ptr<net::QuicPacketWriter> writer)
      : writer_(std::move(writer)) {}
  net::QuicPacketWriter* Create(net::QuicConnection*) const override { return writer_.release(); }

 private:
  mutable std::unique_ptr<net::QuicPacketWriter> writer_;
};

net::IPEndPoint NewNodeAddress() {
  static std::atomic<uint16_t> port = 50'001;
  return {{127, 0, 0, 1}, port++};
}

// The links' alarms would otherwise go on firing while the globals that they use are destroyed.
void ParkProtocolThreads() {
  static std::atomic<int> parked = 0;
  for (int index = 0; index < kProtocolThreads; ++index) {
    ProtocolThread(index)->PostTask(FROM_HERE, [] {
      ++parked;
      while (true) pause();
    });
  }
  static_cast<void>(WaitUntil([] { return parked == kProtocolThreads; }));
}

}  // namespace

base::MessageLoop* ProtocolThread(int index) {
  static std::once_flag started;
  std::call_once(started, [] {
    qc_epoll_module_init({.total = kProtocolThreads});
    std::atexit(ParkProtocolThreads);
  });
  return net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool().at(index);
}

SocketHost& SocketHost::Start(uint32_t host_id, TESK_SOCKET_WORK_MODE mode) {
  return Immortal<SocketHost>(host_id, mode);
}

SocketHost::SocketHost(uint32_t host_id, TESK_SOCKET_WORK_MODE mode) : id_(host_id) {
  auto& system = Immortal<BareSystem>();
  system.init(mode);
  engine_ = system.L2QuicEngine();
  manager_ = system.AppSocketManager();
  LumoSocketAgent::GetInstance()->SocketManagerRegister(host_id, manager_);
}

class LinkEnd::Writer : public net::QuicPacketWriter {
 public:
  explicit Writer(LinkEnd* end) : end_(end) {}

  net::WriteResult WritePacket(char* buffer, size_t length, const net::IPAddressNumber&,
                               const net::IPEndPoint&, const net::QuicPacketView*) override {
    end_->Send(std::string(buffer, length));
    return {net::WRITE_OK, static_cast<int>(length)};
  }
  bool IsWriteBlockedDataBuffered() const override { return false; }
  bool IsWriteBlocked() const override { return false; }
  void SetWriteBlock() override {}
  void SetWritable() override {}
  net::QuicByteCount GetMaxPacketSize(const net::IPEndPoint&) const override {
    return net::kMaxPacketSize;
  }

 private:
  LinkEnd* const end_;
};

LinkEnd::LinkEnd(SocketHost& host, net::Perspective perspective, uint64_t connection_id,
                 base::MessageLoop* loop, const net::IPEndPoint& self)
    : host_(host),
      perspective_(perspective),
      connection_id_(connection_id),
      loop_(loop),
      self_(self),
      helper_(host.engine()) {
  lumoSocketBase& registry = host.registry();
  if (perspective == net::IS_CLIENT) {
    registry.createUeClientLumoNode(connection_id, self, {});
  } else {
    registry.createSeverLumoNode(connection_id, connection_id >> 32, self, {});
  }
  node_ = registry.getLumoSocketbyQuicConnectionID(connection_id);
  node_->SetProtocolRunTime(loop);
}

void LinkEnd::Open(LinkEnd* peer) {
  peer_ = peer;
  heard_peer_ = false;
  net::QuicConfig config;
  config.SetInitialSessionFlowControlWindowToSend(kWindow);
  config.SetInitialStreamFlowControlWindowToSend(kWindow);
  auto connection = std::make_unique<net::QuicConnection>(
      connection_id_, peer->self_, &helper_, WriterFactory(std::make_unique<Writer>(this)),
      /*owns_writer=*/true, perspective_, /*is_secure=*/false, net::QuicSupportedVersions());
  connection->SetLayer(TESK_LAYER_2);
  session_ = std::make_unique<net::TeskQuicSession>(std::move(connection), config);
  session_->Initialize();
  net::BoundByApplicationSockets(*session_, *host_.engine());
  session_->connection()->SetNetworkTimeoutCloseAction(false);
  session_->AddObserver(this);
  session_->createStreamWithId(L2_CONTROL_STREAM);
}

void LinkEnd::Drop() {
  if (!session_) return;
  session_->RemoveObserver(this);
  node_->Reset();
  session_.reset();
  ++generation_;
  held_packets_.clear();
  closing_streams_.Clear();
}

void LinkEnd::Send(std::string packet) {
  peer_->loop_->PostTask(
      FROM_HERE, [peer = peer_, generation = generation_, packet = std::move(packet)]() mutable {
        peer->Receive(generation, std::move(packet));
      });
}

void LinkEnd::Receive(int generation, std::string packet) {
  if (!session_ || generation != generation_) return;
  if (held_) return held_packets_.push_back(std::move(packet));
  heard_peer_ = true;
  session_->connection()->ProcessUdpPacket(self_, peer_->self_,
                                           net::QuicEncryptedPacket(packet.data(), packet.size()));
  closing_streams_.Poll(*session_);
}

void LinkEnd::OnNewDataStreamCreated(net::TeskQuicDataStream* stream) {
  seen_streams_.insert(stream->id());
  host_.registry().bindLumoSocketDataStream(connection_id_, stream);
  if (intercepted_.contains(stream->id())) stream->registerTeskQuicDataNotify(nullptr);
}

void LinkEnd::OnSessionClosed(int error, bool from_peer) {
  LOG(WARNING) << "the session of a test link closed, error=" << error
               << ", from_peer=" << from_peer;
}

bool LinkEnd::IsStreamOpen(uint32_t stream_id) const {
  return Run([&] { return session_ && session_->FindDataStream(stream_id); });
}

size_t LinkEnd::OpenApplicationStreams() const {
  return Run([&]() -> size_t {
    if (!session_) return 0;
    return std::ranges::count_if(seen_streams_, [this](uint32_t id) {
      return IsApplicationStream(id) && session_->FindDataStream(id);
    });
  });
}

void LinkEnd::Write(uint32_t stream_id, std::string_view bytes) {
  Run([&] {
    net::TeskQuicDataStream* stream = session_->FindDataStream(stream_id);
    if (!stream) stream = session_->createStreamWithId(stream_id);
    CHECK(stream) << "stream " << stream_id << " is closed";
    if (!bytes.empty()) stream->TrySendOrBufferData(bytes.data(), static_cast<int>(bytes.size()));
  });
}

void LinkEnd::WriteRecord(const AppSocketConnectInfo& record) {
  Run([&] { CHECK_GT(node_->getL2ControlStreamSocket()->write(record), 0); });
}

void LinkEnd::Announce(const AppSocketConnectInfo& record, std::string_view bytes) {
  Run([&] {
    net::TeskQuicDataStream* stream = session_->createStreamWithId(record.stream_id);
    CHECK(stream) << "stream " << record.stream_id << " is taken";
    CHECK_GT(node_->getL2ControlStreamSocket()->write(record), 0);
    if (!bytes.empty()) stream->TrySendOrBufferData(bytes.data(), static_cast<int>(bytes.size()));
  });
}

void LinkEnd::CloseStream(uint32_t stream_id) {
  Run([&] { node_->CloseStream(stream_id); });
}

void LinkEnd::Intercept(uint32_t stream_id) {
  Run([&] {
    intercepted_.insert(stream_id);
    if (auto* stream = session_->FindDataStream(stream_id)) {
      stream->registerTeskQuicDataNotify(nullptr);
    }
  });
}

std::string LinkEnd::Read(uint32_t stream_id, size_t count) {
  std::string bytes(count, '\0');
  size_t taken = 0;
  const auto read_more = [&] {
    if (net::TeskQuicDataStream* stream = session_->FindDataStream(stream_id)) {
      const iovec room{bytes.data() + taken, count - taken};
      taken += stream->readData(&room, 1);
    }
    return taken == count;
  };
  static_cast<void>(WaitUntil([&] { return Run(read_more); }));
  bytes.resize(taken);
  return bytes;
}

void LinkEnd::HoldInput() {
  Run([&] { held_ = true; });
}

void LinkEnd::ReleaseInput() {
  Run([&] {
    held_ = false;
    for (std::string& packet : std::exchange(held_packets_, {})) {
      Receive(generation_, std::move(packet));
    }
  });
}

SocketLink& SocketLink::Start(SocketHost& device, SocketHost& server, LinkOptions options) {
  return Immortal<SocketLink>(device, server, options);
}

SocketLink::SocketLink(SocketHost& device, SocketHost& server, LinkOptions options)
    : connection_id_(options.connection_id ? options.connection_id
                                           : uint64_t{device.id()} << 32 | server.id()),
      device_(device, net::IS_CLIENT, connection_id_, ProtocolThread(options.device_thread),
              NewNodeAddress()),
      server_(server, net::IS_SERVER, connection_id_, ProtocolThread(options.server_thread),
              NewNodeAddress()) {
  if (options.host_tables) {
    device.manager().AddHostIp(server.id(), device_.self_);
    server.manager().AddHostIp(device.id(), server_.self_);
  }
  Open();
}

void SocketLink::Open() {
  server_.Run([&] { server_.Open(&device_); });
  device_.Run([&] {
    device_.Open(&server_);
    // A server may not speak before the client has told it the version.
    device_.session_->connection()->SendWindowUpdate(0, kWindow);
  });
  CHECK(WaitUntil([&] { return server_.Run([&] { return server_.heard_peer_; }); }));
}

void SocketLink::Disconnect() {
  device_.Run([&] { device_.Drop(); });
  server_.Run([&] { server_.Drop(); });
}

void SocketLink::Reconnect() {
  Disconnect();
  Open();
}

void SocketLink::Settle() {
  for (LinkEnd* end : {&device_, &server_}) {
    const auto delivered = [end] {
      return !end->session_->FindDataStream(L2_CONTROL_STREAM)->GetRetranDataFlgFromStream();
    };
    CHECK(WaitUntil([&] { return end->Run(delivered); }));
  }
  Flush(device_.loop());
  Flush(server_.loop());
}

}  // namespace test
