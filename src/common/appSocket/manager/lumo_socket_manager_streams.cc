// The stream table, the connect records, and how an incoming stream finds its socket.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/stream/lumo_stream_socket.h"
#include "common/util/parameters.h"

using base::Hex;

namespace {

bool HasClosed(const lumoSocketNode& node, uint32_t stream_id) {
  const net::TeskQuicSession* session = node.GetQuicSession();
  return !session || session->IsClosedStream(stream_id);
}

// A stream reset for a cause by either end, a refused connect say, leaves nothing to keep: only
// the bytes before a close, which the closing end acknowledges with a reset of its own, are the
// peer's whole message.
bool EndedCleanly(const net::TeskQuicDataStream& stream) {
  const net::QuicRstStreamErrorCode error = stream.stream_error();
  return error == net::QUIC_STREAM_NO_ERROR || error == net::QUIC_RST_ACKNOWLEDGEMENT;
}

size_t ConnectRecordLimit() {
  return static_cast<size_t>(std::max(0, param_connect_record_limit.get()));
}

}  // namespace

// The stream table.

void LumoSocketManager::AddConnectionSocketInfoMap(int fd, uint64_t connection_id,
                                                   uint32_t stream_id) {
  kry::StackLock lock(stream_table_lock_);
  stream_table_[{connection_id, stream_id}] = fd;
  RemoveSocketConnectionCtrlInfor(connection_id, stream_id);
}

int LumoSocketManager::OnSocketConnect(int fd) {
  const auto socket = GetSocketInfor(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << "socket is not available";
    return 0;
  }
  const StreamKey stream = socket->GetStreamMapKey();
  const bool key = stream.stream_id != 0;
  CHECK(key && "key is null");
  AddConnectionSocketInfoMap(fd, stream.connection_id, stream.stream_id);
  SOCKET_LOG_DEBUG(fd) << "end successfully";
  return 0;
}

void LumoSocketManager::RemoveConnectionSocketInfoMap(int fd, uint64_t connection_id,
                                                      uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_DEBUG(fd) << key;
  kry::StackLock lock(stream_table_lock_);
  const auto found = stream_table_.find(key);
  if (found == stream_table_.end() || found->second != fd) {
    SOCKET_LOG_INFO(fd) << "no connection available, do nothing, " << key;
    return;
  }
  stream_table_.erase(found);
  SOCKET_LOG_INFO(fd) << "find and remove item, fd=" << fd << ", " << key;
}

// Connect records.

bool LumoSocketManager::AddSocketConnectionCtrlInfor(lumoSocketNode* node,
                                                     std::shared_ptr<AppSocketConnectInfo> record) {
  SOCKET_LOG_INFO(0) << "info: (" << record->to_string() << "), lumo_node=" << node;
  const StreamKey key{record->connection_id, record->stream_id};
  // A record would have us open the stream on the peer's behalf, so it follows the session's rule
  // for the streams that the peer opens.
  net::TeskQuicSession* const session = node->GetQuicSession();
  using Fate = net::QuicSession::NewStreamFate;
  const Fate fate = session ? session->FateOfNewStream(key.stream_id) : Fate::kOutOfReach;
  if (fate == Fate::kRefuse) {
    RefuseConnectRecord(node, *record, Refusal::kNoRoom);
    return true;
  }
  if (!session || (fate != Fate::kClosed && !session->MayBePeerStream(key.stream_id))) {
    RefuseConnectRecord(node, *record, Refusal::kUnreachable);
    return true;
  }
  // The stream's close can overtake its record.
  if (!HasClosed(*node, key.stream_id)) EvictOwner(node, *record);
  // Asked again, because an evicted datagram socket closes the stream.
  if (HasClosed(*node, key.stream_id)) {
    if (TakeRecordOfEnded(node, record)) return true;
    SOCKET_LOG_INFO(0) << "drop the request for a closed stream, " << key;
    return true;
  }
  const bool stream_request = record->protocol == net::kByteStreamProtocol;
  if (!StoreConnectRecord(record, stream_request && HasListener(record->destination.port()))) {
    RefuseConnectRecord(node, *record, Refusal::kTooManyWaiting);
    return true;
  }
  session->AnnouncePeerStream(key.stream_id);
  if (HasTaker(*record)) session->ExpectTaker(key.stream_id);
  if (stream_request) {
    SOCKET_LOG_INFO(0) << "Got TCP socket connection request, add it to accept list. info: ("
                       << record->to_string() << "), lumo_node=" << node;
    handleDataInWithoutSocket(node, key, 0, std::move(record));
  }
  return true;
}

bool LumoSocketManager::StoreConnectRecord(std::shared_ptr<AppSocketConnectInfo> record,
                                           bool servable) {
  const StreamKey key{record->connection_id, record->stream_id};
  kry::StackLock lock(connect_record_lock_);
  if (const auto found = connect_records_.find(key); found != connect_records_.end()) {
    found->second.info = std::move(record);
    return true;
  }
  RecordCounts& count = connect_record_counts_[key.connection_id];
  if (!servable && count.waiting >= ConnectRecordLimit()) {
    if (count.waiting + count.queued == 0) connect_record_counts_.erase(key.connection_id);
    return false;
  }
  ++count.waiting;
  connect_records_.emplace(key, ConnectRecord{.info = std::move(record)});
  return true;
}

bool LumoSocketManager::MayQueueFor(lumoSocketNode* node, const AppSocketConnectInfo& record) {
  const StreamKey key{record.connection_id, record.stream_id};
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = connect_records_.find(key);
    // Without a record the listener finds the stream's socket a duplicate, or has nothing to do.
    if (found == connect_records_.end() || found->second.queued) return true;
    if (connect_record_counts_[key.connection_id].queued < ConnectRecordLimit()) return true;
    EraseConnectRecord(found);
  }
  RefuseConnectRecord(node, record, Refusal::kTooManyQueued);
  return false;
}

bool LumoSocketManager::TrimWaiting(StreamKey key) {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_records_.find(key);
  if (found == connect_records_.end() || found->second.queued) return false;
  if (connect_record_counts_[key.connection_id].waiting <= ConnectRecordLimit()) return false;
  EraseConnectRecord(found);
  return true;
}

void LumoSocketManager::MarkQueued(StreamKey key, bool ended) {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_records_.find(key);
  // Accepted already.
  if (found == connect_records_.end() || found->second.queued) return;
  found->second.queued = true;
  // A later report of the same end finds its socket holding all that the stream left.
  found->second.kept = ended;
  RecordCounts& count = connect_record_counts_[key.connection_id];
  --count.waiting;
  ++count.queued;
}

namespace {

const char* ReasonFor(LumoSocketManager::Refusal why) {
  using Refusal = LumoSocketManager::Refusal;
  switch (why) {
    case Refusal::kUnreachable:
      return "names a stream that the peer cannot open";
    case Refusal::kNoRoom:
      return "finds no room among the peer's open streams";
    case Refusal::kTooManyWaiting:
      return "too many records wait on its connection";
    case Refusal::kTooManyQueued:
      return "too many sockets wait to be accepted on its connection";
    case Refusal::kBeyondShare:
      return "comes from a host that holds its part of the descriptors that peers share";
    case Refusal::kClaim:
      return "names an endpoint that is not reached through its connection";
    case Refusal::kNotAdmitted:
      return "is not taken by the datagram socket on its port";
  }
  return "is refused";
}

}  // namespace

void LumoSocketManager::RefuseConnectRecord(lumoSocketNode* node,
                                            const AppSocketConnectInfo& refused, Refusal why) {
  // The caller's reference may be to the stored record, which goes first.
  const AppSocketConnectInfo record = refused;
  RemoveSocketConnectionCtrlInfor(record.connection_id, record.stream_id);
  dropped_connect_records_.fetch_add(1, std::memory_order_relaxed);
  if (why == Refusal::kClaim) ++refused_claims_;
  SOCKET_LOG_ERROR(0) << "drop the request, it " << ReasonFor(why) << ", info: ("
                      << record.to_string() << "), dropped=" << dropped_connect_records();
  // Nothing to answer for an id that the peer cannot have opened.
  if (why == Refusal::kUnreachable) return;
  // A connect needs no answer, so without the reset the peer's socket would wait for good. By id,
  // since the record usually comes before the stream's first data.
  if (net::TeskQuicSession* session = node->GetQuicSession()) {
    session->RefusePeerStream(record.stream_id);
  }
}

size_t LumoSocketManager::ConnectRecordCount(uint64_t connection_id) const {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_record_counts_.find(connection_id);
  return found == connect_record_counts_.end() ? 0 : found->second.waiting + found->second.queued;
}

LumoSocketManager::ConnectRecords::iterator LumoSocketManager::EraseConnectRecord(
    ConnectRecords::iterator record) {
  const uint64_t connection_id = record->first.connection_id;
  const auto count = connect_record_counts_.find(connection_id);
  if (count != connect_record_counts_.end()) {
    (record->second.queued ? count->second.queued : count->second.waiting)--;
    if (count->second.waiting + count->second.queued == 0) connect_record_counts_.erase(count);
  }
  return connect_records_.erase(record);
}

void LumoSocketManager::EvictOwner(lumoSocketNode* node, const AppSocketConnectInfo& record) {
  const auto owner = GetLumoBaseSocket(record.connection_id, record.stream_id);
  if (!owner) return;
  owner->ConnectionReset(record.connection_id, record.stream_id);
  RemoveConnectionSocketInfoMap(owner->GetSocketFd(), record.connection_id, record.stream_id);
  if (auto* stream = node->GetStreamByStreamId(record.stream_id)) stream->setDelegateData({});
  SOCKET_LOG_ERROR(owner->GetSocketFd())
      << "remove existing connection info, info: (" << record.to_string() << ")";
}

std::shared_ptr<AppSocketConnectInfo> LumoSocketManager::GetSocketConnectionCtrlInfor(
    uint64_t connection_id, uint32_t stream_id) const {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_records_.find({connection_id, stream_id});
  auto record = found == connect_records_.end() ? nullptr : found->second.info;
  SOCKET_LOG_INFO(0) << "connection_id = 0x, stream_id:0x (" << Hex{connection_id} << ", "
                     << Hex{stream_id} << ") "
                     << (record ? "found, info: (" + record->to_string() + ")" : "nofound");
  return record;
}

void LumoSocketManager::RemoveSocketConnectionCtrlInfor(uint64_t connection_id,
                                                        uint32_t stream_id) {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_records_.find({connection_id, stream_id});
  if (found == connect_records_.end()) return;
  EraseConnectRecord(found);
  SOCKET_LOG_DEBUG(0) << "connection_id = 0x, stream_id: 0x" << Hex{connection_id} << ", "
                      << Hex{stream_id};
}

void LumoSocketManager::ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) {
  // Sockets kept in an accept list after their streams ended, which the reset no longer visits.
  std::vector<std::shared_ptr<AppSocketConnectInfo>> kept;
  {
    kry::StackLock lock(connect_record_lock_);
    auto next = connect_records_.lower_bound({connection_id, 0});
    while (next != connect_records_.end() && next->first.connection_id == connection_id) {
      SOCKET_LOG_ERROR(0) << "clear connection request for info: ("
                          << next->second.info->to_string() << ")";
      if (next->second.queued) kept.push_back(next->second.info);
      next = EraseConnectRecord(next);
    }
    const auto first = ended_before_record_.lower_bound({connection_id, 0});
    auto last = first;
    while (last != ended_before_record_.end() && last->first.connection_id == connection_id) ++last;
    ended_before_record_.erase(first, last);
  }
  for (const auto& record : kept) {
    if (const auto listener = CheckInComingListenStream(*record)) {
      listener->DeletePendingListItem({record->connection_id, record->stream_id});
    }
  }
}

// Streams that no socket has taken.

void LumoSocketManager::handleDataInWithoutSocket(lumoSocketNode* node, StreamKey key,
                                                  int available,
                                                  std::shared_ptr<AppSocketConnectInfo> record) {
  SOCKET_LOG_DEBUG(0) << key;
  if (!record) record = GetSocketConnectionCtrlInfor(key.connection_id, key.stream_id);
  if (!record) {
    // Every packet of a stream whose record was refused or is late comes here.
    SOCKET_LOG_ERROR(0) << "can not find connecting request on stream " << key.stream_id;
    LeaveWaiting(node, key.stream_id, net::SocketWait::kTaker);
  } else if (record->protocol == net::kByteStreamProtocol) {
    OfferToListener(node, *record, available);
  } else if (record->protocol == net::kDatagramProtocol) {
    OfferToDatagramSocket(node, *record, available);
  } else {
    LeaveWaiting(node, key.stream_id, net::SocketWait::kTaker);
  }
}

// The stream's own window still bounds what it holds, and the session's bound on held frames all
// that the waiting streams hold together: past it the waiting stream is reset, and the peer's
// connect fails, while the connection goes on.
void LumoSocketManager::LeaveWaiting(lumoSocketNode* node, uint32_t stream_id,
                                     net::SocketWait wait) {
  net::TeskQuicDataStream* stream = node->GetStreamByStreamId(stream_id);
  if (!stream) return;
  stream->set_socket_wait(wait);
  stream->CreditConnectionWithUnread();
}

void LumoSocketManager::OfferWaitingFor(uint16_t port) {
  std::vector<StreamKey> waiting;
  {
    kry::StackLock lock(connect_record_lock_);
    for (const auto& [key, record] : connect_records_) {
      if (!record.queued && record.info->destination.port() == port) waiting.push_back(key);
    }
  }
  for (const StreamKey key : waiting) PostOfferWaiting(key);
}

// The manager lives for good, and so do the nodes of the hosts that have sockets.
void LumoSocketManager::PostOfferWaiting(StreamKey key) {
  const lumoSocketNode* node =
      lumo_socket_base_->getLumoSocketbyQuicConnectionID(key.connection_id);
  base::MessageLoop* loop = node ? node->GetProtocolRunTime() : nullptr;
  if (loop) loop->PostTask(FROM_HERE, [this, key] { OfferWaiting(key); });
}

void LumoSocketManager::OfferWaiting(StreamKey key) {
  lumoSocketNode* node = lumo_socket_base_->getLumoSocketbyQuicConnectionID(key.connection_id);
  if (!node) return;
  // A newer connection with the same id, on another thread, may have taken the id since the post:
  // its streams are reached from its own thread only.
  if (node->GetProtocolRunTime() != base::MessageLoop::current()) return PostOfferWaiting(key);
  const auto record = GetSocketConnectionCtrlInfor(key.connection_id, key.stream_id);
  if (!record || IsQueued(key)) return;
  TeskL2SocketDriver* driver = node->getL2SocketDriver();
  const int available = driver ? std::max(driver->GetAvailableDataCount(key.stream_id), 0) : 0;
  // A datagram stream is offered with its data; without any, its next data offers it.
  if (record->protocol == net::kDatagramProtocol && available == 0) return;
  handleDataInWithoutSocket(node, key, available, record);
}

bool LumoSocketManager::IsQueued(StreamKey key) const {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_records_.find(key);
  return found != connect_records_.end() && found->second.queued;
}

void LumoSocketManager::OfferToListener(lumoSocketNode* node, const AppSocketConnectInfo& record,
                                        int available) {
  const auto listener = CheckInComingListenStream(record);
  if (!listener) {
    SOCKET_LOG_ERROR(0) << "no listen on stream,wait to do stream reset " << record.stream_id;
    return LeaveWaiting(node, record.stream_id, net::SocketWait::kTaker);
  }
  if (!MayQueueFor(node, record)) return;
  SOCKET_LOG_DEBUG(listener->GetSocketFd()) << " TCP, get new TCP connection request";
  const StreamKey key{record.connection_id, record.stream_id};
  // What a stream that ended before a listener came kept goes to its socket.
  const std::unique_ptr<EndedStream> ended = TakeEnded(key);
  if (listener->PrepareInComingStreamOnListen(node, record, key.connection_id, key.stream_id,
                                              available, ended ? &ended->bytes : nullptr,
                                              ended ? &ended->charge : nullptr)) {
    MarkQueued(key, ended != nullptr);
    // Until the application accepts it.
    LeaveWaiting(node, key.stream_id, net::SocketWait::kAccept);
  } else if (TrimWaiting(key)) {
    // It was let in to be taken at once, and waits instead, for a descriptor say.
    RefuseConnectRecord(node, record, Refusal::kTooManyWaiting);
  } else {
    LeaveWaiting(node, key.stream_id, net::SocketWait::kAccept);
  }
}

void LumoSocketManager::OfferToDatagramSocket(lumoSocketNode* node,
                                              const AppSocketConnectInfo& record, int available) {
  const uint16_t port = record.destination.port();
  SOCKET_LOG_INFO(0) << "UDP, get new UDP connection request, port=" << port;
  net::TeskQuicDataStream* stream = node->GetStreamByStreamId(record.stream_id);
  CHECK(stream && "stream is nullptr");
  stream->setProtocolType(net::kDatagramProtocol);
  const auto bound = GetSocketInforByPort(port);
  if (!bound || !bound->IsUdpSocket()) {
    return LeaveWaiting(node, record.stream_id, net::SocketWait::kTaker);
  }
  auto& socket = static_cast<LumoDatagramSocket&>(*bound);
  stream->set_socket_wait(net::SocketWait::kNone);
  socket.AddConnectionInfoForUDP(stream, node, record);
  socket.OnUdpDataIn(node, record.connection_id, record.stream_id, available);
}

std::shared_ptr<LumoStreamSocket> LumoSocketManager::CheckInComingListenStream(
    const AppSocketConnectInfo& record) const {
  const uint16_t port = record.destination.port();
  kry::StackLock lock(stream_table_lock_);
  const auto found = listen_table_.find(port);
  if (found == listen_table_.end()) {
    SOCKET_LOG_ERROR(0) << "return false for streamID " << record.stream_id
                        << ", target_port=" << port;
    return nullptr;
  }
  SOCKET_LOG_DEBUG(found->second) << "return true for streamID " << record.stream_id;
  return std::dynamic_pointer_cast<LumoStreamSocket>(GetSocketInfor(found->second));
}

bool LumoSocketManager::HasTaker(const AppSocketConnectInfo& record) const {
  const uint16_t port = record.destination.port();
  if (record.protocol == net::kByteStreamProtocol) return HasListener(port);
  if (record.protocol != net::kDatagramProtocol) return false;
  const auto bound = GetSocketInforByPort(port);
  return bound && bound->IsUdpSocket();
}

bool LumoSocketManager::HasListener(uint16_t port) const {
  kry::StackLock lock(stream_table_lock_);
  return listen_table_.contains(port);
}

bool LumoSocketManager::KeepUnaccepted(StreamKey key) {
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = connect_records_.find(key);
    if (found == connect_records_.end() || !found->second.queued) return false;
    // The end is reported more than once.
    if (found->second.kept) return true;
  }
  const lumoSocketNode* node =
      lumo_socket_base_->getLumoSocketbyQuicConnectionID(key.connection_id);
  net::TeskQuicDataStream* stream = node ? node->GetStreamByStreamId(key.stream_id) : nullptr;
  if (!stream || !EndedCleanly(*stream) || stream->GetAvailableDataCount() <= 0) return false;
  const auto socket = std::static_pointer_cast<LumoBaseSocket>(stream->getDelegateData());
  if (!socket || socket->GetSocketStatus() != SOCKET_CREATED) return false;
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = connect_records_.find(key);
    if (found == connect_records_.end()) return false;
    found->second.kept = true;
  }
  // The socket copies what is left and takes the end; its record stays counted among the queued.
  socket->OnClosedStream(key.connection_id, key.stream_id);
  SOCKET_LOG_INFO(socket->GetSocketFd()) << "keep the unaccepted connection and its data, " << key;
  return true;
}

bool LumoSocketManager::KeepWaiting(StreamKey key) {
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = connect_records_.find(key);
    if (found == connect_records_.end() || found->second.queued) return false;
    if (found->second.info->protocol != net::kByteStreamProtocol) return false;
    // The end is reported more than once.
    if (found->second.ended) return true;
  }
  std::unique_ptr<EndedStream> ended = CopyEnded(key);
  if (!ended) return false;
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = connect_records_.find(key);
    if (found == connect_records_.end()) return false;
    found->second.ended = std::move(ended);
  }
  // The record stays counted among those that wait on its connection.
  SOCKET_LOG_INFO(0) << "keep the connection that waits for a listener and its data, " << key;
  return true;
}

std::unique_ptr<LumoSocketManager::EndedStream> LumoSocketManager::CopyEnded(StreamKey key) const {
  const lumoSocketNode* node =
      lumo_socket_base_->getLumoSocketbyQuicConnectionID(key.connection_id);
  net::TeskQuicDataStream* stream = node ? node->GetStreamByStreamId(key.stream_id) : nullptr;
  const int length = stream && EndedCleanly(*stream) ? stream->GetAvailableDataCount() : 0;
  if (length <= 0) return nullptr;
  auto ended = std::make_unique<EndedStream>();
  ended->bytes.resize(static_cast<size_t>(length));
  const iovec room{ended->bytes.data(), ended->bytes.size()};
  const int copied = stream->peekData(&room, 1);
  if (copied <= 0) return nullptr;
  ended->bytes.resize(static_cast<size_t>(copied));
  // As a socket that takes them will hold them.
  ended->charge.ChargeHeld(*stream, LumoSocketBufferPool::ChunkCharge(ended->bytes.size()));
  return ended;
}

// A lost packet can hold back the record while the stream's bytes and end arrive: they are the
// peer's whole message, sent and closed with success, so they wait for the record as the bytes of
// an open stream do.
bool LumoSocketManager::KeepBeforeRecord(StreamKey key) {
  const lumoSocketNode* node =
      lumo_socket_base_->getLumoSocketbyQuicConnectionID(key.connection_id);
  net::TeskQuicDataStream* stream = node ? node->GetStreamByStreamId(key.stream_id) : nullptr;
  // Only a stream that the peer opened and that no socket ever had.
  if (!stream || stream->getDelegateData() || !stream->GetSession() ||
      !stream->GetSession()->IsPeerApplicationStream(key.stream_id)) {
    return false;
  }
  {
    kry::StackLock lock(connect_record_lock_);
    if (connect_records_.contains(key)) return false;
    // The end is reported more than once.
    if (ended_before_record_.contains(key)) return true;
    const auto first = ended_before_record_.lower_bound({key.connection_id, 0});
    size_t kept = 0;
    for (auto next = first;
         next != ended_before_record_.end() && next->first.connection_id == key.connection_id;
         ++next) {
      ++kept;
    }
    if (kept >= ConnectRecordLimit()) return false;
  }
  std::unique_ptr<EndedStream> ended = CopyEnded(key);
  if (!ended) return false;
  {
    kry::StackLock lock(connect_record_lock_);
    ended_before_record_.emplace(key, std::move(ended));
  }
  SOCKET_LOG_INFO(0) << "keep what a stream received before its connect record, " << key;
  return true;
}

bool LumoSocketManager::TakeRecordOfEnded(lumoSocketNode* node,
                                          std::shared_ptr<AppSocketConnectInfo>& record) {
  const StreamKey key{record->connection_id, record->stream_id};
  std::unique_ptr<EndedStream> ended;
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = ended_before_record_.find(key);
    if (found == ended_before_record_.end()) return false;
    ended = std::move(found->second);
    ended_before_record_.erase(found);
  }
  // A datagram stream that ended before a socket took it leaves nothing, whatever came first.
  if (record->protocol != net::kByteStreamProtocol) return false;
  if (!StoreConnectRecord(record, HasListener(record->destination.port()))) {
    RefuseConnectRecord(node, *record, Refusal::kTooManyWaiting);
    return true;
  }
  {
    kry::StackLock lock(connect_record_lock_);
    const auto found = connect_records_.find(key);
    if (found != connect_records_.end()) found->second.ended = std::move(ended);
  }
  SOCKET_LOG_INFO(0) << "the connect record of a stream that ended before it, " << key;
  handleDataInWithoutSocket(node, key, 0, std::move(record));
  return true;
}

std::unique_ptr<LumoSocketManager::EndedStream> LumoSocketManager::TakeEnded(StreamKey key) {
  kry::StackLock lock(connect_record_lock_);
  const auto found = connect_records_.find(key);
  return found == connect_records_.end() ? nullptr : std::move(found->second.ended);
}

bool LumoSocketManager::DeleteUnacceptedSocket(StreamKey key) {
  const auto record = GetSocketConnectionCtrlInfor(key.connection_id, key.stream_id);
  if (!record) return false;
  // With or without a listener, or a peer could pile up records for as long as it stays connected.
  RemoveSocketConnectionCtrlInfor(key.connection_id, key.stream_id);
  const auto listener = CheckInComingListenStream(*record);
  if (!listener) return false;
  const bool deleted = listener->DeletePendingListItem(key);
  SOCKET_LOG_ERROR(listener->GetSocketFd()) << "ret=" << deleted << ", " << key;
  return deleted;
}
