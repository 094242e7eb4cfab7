#include "support/nodes/node_link.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/byte_io.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"

namespace test {
namespace {

constexpr uint32_t kReceiveWindow = 4 << 20;
const net::QuicTime::Delta kSettleTime = net::QuicTime::Delta::FromMilliseconds(200);

// The streams that every connection has for good. An id between them and the application
// streams, such as 6 or 11, names none of them.
constexpr L1_SOCKET_TYPE kFixedStreams[] = {
    CTRL_INDICATION_STREAM, L2_DATA_NORMAL_PRI_TYPE, L2_LISTEN_NORMAL_PRI_TYPE,
    L2_CONTROL_STREAM,      L2_DATA_DATAGRAM_TYPE,   L2_LISTEN_DATAGRAM_TYPE,
    PADDING_STREAM,         PROTOCOL_MESSAGE_STREAM};

bool IsFixedStream(net::QuicStreamId id) {
  return std::ranges::any_of(kFixedStreams, [id](L1_SOCKET_TYPE fixed) {
    return id == static_cast<net::QuicStreamId>(fixed);
  });
}

class BareSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}
};

}  // namespace

TeskQuicSocketSystem& NewSystem(TESK_SOCKET_WORK_MODE mode) {
  // Socket systems are never torn down, and stay reachable so that they do not count as leaks.
  static auto& systems = *std::make_unique<std::vector<BareSystem*>>().release();
  systems.push_back(std::make_unique<BareSystem>().release());
  systems.back()->init(mode);
  return *systems.back();
}

lumoSocketBase& NewRegistry(TESK_SOCKET_WORK_MODE mode) {
  return *NewSystem(mode).L1LumoSocketBase();
}

std::string Frame(std::string_view packet, uint32_t sequence) {
  std::array<uint8_t, 8> header;
  base::LittleEndianWriter(header)
      .Write<uint32_t>(0xABCD0000 + header.size() + packet.size())
      .Write<uint32_t>(sequence);
  return std::string(base::AsChars(header)).append(packet);
}

NodeLink::NodeLink(lumoSocketBase& registry, uint64_t connection_id)
    : registry_(registry),
      connection_id_(connection_id),
      session_(link_.CreateConnection(net::IS_SERVER), net::QuicConfig()),
      peer_(link_.CreateConnection(net::IS_CLIENT)) {
  session_.Initialize();
  session_.AddObserver(this);
  session_.flow_controller()->UpdateReceiveWindowSize(kReceiveWindow);
  peer_.flow_controller()->UpdateSendWindowOffset(kReceiveWindow);
  // A server may not speak before the client has told it the version.
  peer_.connection()->SendWindowUpdate(0, kSendWindow);
  link_.RunFor(kSettleTime);
}

NodeLink::~NodeLink() {
  session_.RemoveObserver(this);
  if (lumoSocketNode* node = FindNode()) node->Reset();
}

lumoSocketNode* NodeLink::FindNode() const {
  return registry_.getLumoSocketbyQuicConnectionID(connection_id_);
}

void NodeLink::FailWrites() { link_.FailWrites(net::IS_SERVER, ENETUNREACH); }

void NodeLink::Settle() {
  for (int round = 0; round < 2; ++round) {
    link_.RunFor(kSettleTime);
    base::MessageLoop::current()->RunUntilIdle();
  }
}

bool NodeLink::Gone(bool present, net::QuicStreamId id) {
  CHECK(present || !IsFixedStream(id)) << "the fixed stream " << id << " has been closed";
  return !present;
}

void NodeLink::Arrive(net::QuicStreamId id, std::string_view bytes) {
  TestStream* stream = peer_.stream(id);
  if (Gone(stream != nullptr, id)) return;
  stream->UpdateSendWindowOffset(kReceiveWindow);
  if (!bytes.empty()) stream->WriteOrBufferData(bytes, /*fin=*/false, nullptr);
  link_.RunUntil([stream] { return !stream->HasBufferedData(); });
  Settle();
}

void NodeLink::ArriveAtOnce(net::QuicStreamId id, std::string_view bytes) {
  if (Gone(peer_.stream(id) != nullptr, id)) return;
  net::TeskQuicDataStream* stream = session_.FindDataStream(id);
  if (!stream) stream = session_.createNewStream(id);
  if (Gone(stream != nullptr, id)) return Arrive(id, bytes);
  stream->registerTeskQuicDataNotify(nullptr);
  Arrive(id, bytes);
  // The node may have reset the stream meanwhile, and the session freed it.
  stream = session_.FindDataStream(id);
  if (Gone(stream != nullptr, id)) return;
  stream->registerTeskQuicDataNotify(FindNode());
  stream->OnDataAvailable();
}

std::string NodeLink::TakeSent(net::QuicStreamId id) {
  TestStream* stream = peer_.stream(id);
  stream->reads = true;
  stream->OnDataAvailable();
  Settle();
  return std::exchange(stream->received, {});
}

size_t NodeLink::Unread(net::QuicStreamId id) {
  return session_.FindDataStream(id)->sequencer()->NumBytesCanRead();
}

void NodeLink::OnNewDataStreamCreated(net::TeskQuicDataStream* stream) {
  stream->flow_controller()->UpdateReceiveWindowSize(kReceiveWindow);
  registry_.bindLumoSocketDataStream(connection_id_, stream);
}

void NodeLink::OnCloseStream(int id) {
  if (lumoSocketNode* node = FindNode()) node->OnStreamClosed(id);
}

}  // namespace test
