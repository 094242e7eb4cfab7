// The socket's association, its records and their admission, and the choice of protocol thread.

#include "common/appSocket/datagram/lumo_datagram_socket.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/app_socket_connect_info.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/parameters.h"

namespace {

// Returns a copy of the shared pointer, so that a record found under the lock stays alive after it
// is released. Unlike operator[], a miss adds no entry.
template <typename Map>
typename Map::mapped_type FindOrEmpty(const Map& map, const typename Map::key_type& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : found->second;
}

}  // namespace

LumoDatagramSocket::LumoDatagramSocket(LumoSocketManager* manager, int domain, int type,
                                       int protocol)
    : LumoBaseSocket(manager, domain, type, protocol) {
  // A new socket has nothing to read, but can be written at once, as there is no connection to
  // wait for.
  SocketEvtNotify(kSocketEvtReadable, 0, false);
  SocketEvtNotify(kSocketEvtWritable, 1, false);
}

LumoDatagramSocket::~LumoDatagramSocket() = default;

int LumoDatagramSocket::Fail(int error) {
  SetSocketErrorInfor(error);
  return -1;
}

// Sends nothing: it stores the default remote and marks the socket connected. AF_UNSPEC undoes the
// mark, after which another Connect is accepted; without that, a second one fails with EINVAL.
int LumoDatagramSocket::Connect(const sockaddr* address, socklen_t length) {
  // The length is tested before sa_family is read, since a shorter address need not contain it.
  if (address && length >= sizeof(sa_family_t) && address->sa_family == AF_UNSPEC) {
    SetSocketStatusUnlessClosing(SOCKET_CREATED);
    SOCKET_LOG_ERROR(GetSocketFd()) << "sin_family = AF_UNSPEC";
    return 0;
  }
  // An admission must not replace the remote between the two steps below.
  kry::StackLock lock(udp_conn_lock_);
  if (GetSocketStatus() == SOCKET_CONNECTED) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "UDP sockeet has connected";
    return Fail(EINVAL);
  }
  net::IPEndPoint remote;
  if (!address || !remote.FromSockAddr(address, length)) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "failed because of addr error";
    return Fail(EINVAL);
  }
  // While the status is not yet connected, ValidateParameters would overwrite the address with a
  // peer's source. It runs under the same lock, so it cannot come in between.
  SetRemoteAddress(remote);
  SetSocketStatusUnlessClosing(SOCKET_CONNECTED);
  SOCKET_LOG_INFO(GetSocketFd()) << "succeed, remote_addr=" << remote.ToString();
  return 0;
}

int LumoDatagramSocket::Listen(int /*backlog*/) {
  SOCKET_LOG_ERROR(GetSocketFd()) << "LumoDatagramSocket::Listen, ERROR: listen for UDP socket";
  errno = EOPNOTSUPP;
  return -1;
}

// Admission.

void LumoDatagramSocket::AddConnectionInfoForUDP(net::TeskQuicDataStream* stream,
                                                 lumoSocketNode* node,
                                                 const AppSocketConnectInfo& info) {
  // The manager lets go of `info` on the way.
  const net::IPEndPoint source = info.source;
  // Else a peer could name another host's endpoint and be sent what is meant for it.
  using Refusal = LumoSocketManager::Refusal;
  // Checked before a descriptor is taken, so this refusal has nothing to give back.
  if (!MaySpeakFor(info, *node)) {
    return GetSocketManager()->RefuseConnectRecord(node, info, Refusal::kClaim);
  }
  const PeerDescriptor descriptor = GetSocketManager()->TakePeerDescriptor(info.connection_id);
  if (descriptor.beyond_share) {
    return GetSocketManager()->RefuseConnectRecord(node, info, Refusal::kBeyondShare);
  }
  bool admitted = false;
  // The records that the new one pushes out are unlinked under the lock, but retired after it is
  // released.
  std::vector<Record> replaced;
  {
    kry::StackLock lock(udp_conn_lock_);
    // The order matters: ValidateParameters also changes the socket's remote, stream and node,
    // which a source that may not be admitted must not do.
    admitted = MayAdmit(info) && ValidateParameters(stream, node, info);
    if (admitted) {
      stream->setProtocolType(net::kDatagramProtocol);
      AttachToStream(stream, node);
      // The first admitted stream settles the socket's own loop; later ones leave it alone.
      if (!GetMessageLoop()) SetMessageLoop(base::MessageLoop::current());
      replaced = AddConnInfo(std::make_shared<UdpConnectionInfo>(stream, node, source, info.proxy,
                                                                 *this, descriptor.fd));
    }
  }
  if (!admitted) {
    // No record took the descriptor over, so it has to be released here.
    if (descriptor.fd > 0) LumoSocketAgent::GetInstance()->ReleaseSockectFd(descriptor.fd);
    return GetSocketManager()->RefuseConnectRecord(node, info, Refusal::kNotAdmitted);
  }
  for (const Record& record : replaced) Retire(record);
  // Comes last, when a sender that wakes up can already find the record.
  SocketEvtNotify(kSocketEvtWritable, 1, source);
}

// The source endpoint is whatever the peer says, so naming one must not win another's replies.
bool LumoDatagramSocket::MayAdmit(const AppSocketConnectInfo& info) const {
  // Reads the record map, so the caller holds udp_conn_lock_. If an open record of connection 7
  // holds the endpoint, a new stream of connection 7 may replace it, while connection 8 is refused
  // until that record is closed or gone.
  if (IsClosing()) return false;
  const Record holder = FindOrEmpty(udp_remote_stream_map_, info.source.ToString());
  return !holder || holder->closed() || holder->key().connection_id == info.connection_id;
}

bool LumoDatagramSocket::ValidateParameters(net::TeskQuicDataStream* stream, lumoSocketNode* node,
                                            const AppSocketConnectInfo& info) {
  const StreamKey key{stream->connection_id(), stream->id()};
  SOCKET_LOG_DEBUG(GetSocketFd()) << "info: (" << info.to_string() << ")";
  if (const net::IPEndPoint self = GetLocalAddress(); self.port() != 0) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "self_=" << self.ToString();
  }
  if (const net::IPEndPoint remote = GetRemoteAddress(); remote.port() != 0) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "remote_=" << remote.ToString();
  }
  SOCKET_LOG_DEBUG(GetSocketFd()) << "stream->GetPeerAddr()=" << stream->GetPeerAddr().ToString()
                                  << ", stream_id=" << key.stream_id;
  // What the peer's record claims must match the stream that it arrived on, or the maps would file
  // replies under the wrong stream.
  if (info.protocol != net::kDatagramProtocol ||
      key != StreamKey{info.connection_id, info.stream_id}) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "parameter error: " << SocketInfoText{GetSocketFd(), key}
                                    << ", conninfo=" << info.to_string();
    CHECK(0 && "Remote Protocol Error or stream id Error or connection id Error");
    return false;
  }
  // A connected socket keeps the remote that the application chose; otherwise the latest admitted
  // source becomes the remote.
  if (GetSocketStatus() != SOCKET_CONNECTED) SetRemoteAddress(info.source);
  SetStreamMapKey(key);
  SetStream(key.connection_id, key.stream_id);
  SetLumoNode(node);
  return true;
}

// The records.

LumoDatagramSocket::Record LumoDatagramSocket::GetConnInfoByAddr(const net::IPEndPoint& remote) {
  // The text is built before the lock is taken, to hold it more briefly.
  const std::string text = remote.ToString();
  kry::StackLock lock(udp_conn_lock_);
  return FindOrEmpty(udp_remote_stream_map_, text);
}

LumoDatagramSocket::Record LumoDatagramSocket::GetConnInfoByStreamId(uint64_t connection_id,
                                                                     uint32_t stream_id) {
  kry::StackLock lock(udp_conn_lock_);
  return FindOrEmpty(udp_stream_remote_map_, {connection_id, stream_id});
}

// The remote must have a record; asking for an unknown one counts as a caller's error and meets
// the CHECK.
int LumoDatagramSocket::GetStreamId(const net::IPEndPoint& remote) {
  if (const Record record = GetConnInfoByAddr(remote)) return record->stream_id();
  SOCKET_LOG_ERROR(GetSocketFd()) << "ERROR, coud not find remote address=" << remote.ToString()
                                  << ", in udp_remote_stream_map_";
  CHECK(0 &&
        "LumoDatagramSocket::GetStreamId, ERROR: coud not find remote address in "
        "udp_remote_stream_map_");
  return -1;
}

// The caller holds udp_conn_lock_ and retires the returned records. There may be two: one that had
// the same remote and another that had the same stream.
std::vector<LumoDatagramSocket::Record> LumoDatagramSocket::AddConnInfo(const Record& record) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "start, info: " << *record;
  const StreamKey key = record->key();
  // The braces run in order. If both lookups would hit the same record, the first unlinks it from
  // both maps and the second gives null, so it is not returned twice.
  std::vector<Record> replaced{DeleteConnInfoByAddr(record->remote_addr()),
                               DeleteConnInfoByStreamId(key)};
  std::erase(replaced, nullptr);
  // A remote with a live record must not stay among the closed ones as well, or it would count
  // against their limit.
  ForgetClosedRemote(record->remote_addr().ToString());
  udp_remote_stream_map_[record->remote_addr().ToString()] = record;
  udp_stream_remote_map_[key] = record;
  // Has to follow the deletions above, because Unlink removes the manager's entry for the same
  // key.
  GetSocketManager()->AddConnectionSocketInfoMap(GetSocketFd(), key.connection_id, key.stream_id);
  SOCKET_LOG_INFO(GetSocketFd()) << "end, info: " << *record;
  return replaced;
}

// Takes the record out of the maps but does not close its stream; that is left to whoever gets the
// record.
LumoDatagramSocket::Record LumoDatagramSocket::DeleteConnInfoByAddr(const net::IPEndPoint& remote) {
  Record record = FindOrEmpty(udp_remote_stream_map_, remote.ToString());
  if (!record) {
    SOCKET_LOG_DEBUG(GetSocketFd())
        << "warning, no conn_info for remote_addr=" << remote.ToString();
    return nullptr;
  }
  if (!record->closed()) {
    SOCKET_LOG_INFO(GetSocketFd())
        << "stream is not in SOCKET_CLOSE_WAITING state, close it, conn_info2=" << *record;
  }
  Unlink(*record);
  return record;
}

LumoDatagramSocket::Record LumoDatagramSocket::DeleteConnInfoByStreamId(StreamKey key) {
  Record record = FindOrEmpty(udp_stream_remote_map_, key);
  if (!record) {
    SOCKET_LOG_DEBUG(GetSocketFd())
        << "warning: no conn_info,  " << SocketInfoText{GetSocketFd(), key};
    return nullptr;
  }
  if (!record->closed()) {
    SOCKET_LOG_INFO(GetSocketFd())
        << "stream is no in SOCKET_CLOSE_WAITING state, close it, conn_info2=" << *record;
  }
  Unlink(*record);
  return record;
}

// Removes every link to the record in one step, under udp_conn_lock_. The caller must hold its own
// reference, because the maps may own the last ones and the record is still used after they are
// erased.
void LumoDatagramSocket::Unlink(const UdpConnectionInfo& record) {
  const StreamKey key = record.key();
  const std::string remote = record.remote_addr().ToString();
  const size_t erased = udp_remote_stream_map_.erase(remote) + udp_stream_remote_map_.erase(key);
  // The two maps hold the same records, so one entry must go from each; any other count means that
  // they have drifted apart.
  CHECK(erased == 2);
  udp_blocking_list_map_.erase(key);
  DeletePendingPacket(record);
  GetSocketManager()->RemoveConnectionSocketInfoMap(GetSocketFd(), key.connection_id,
                                                    key.stream_id);
  SOCKET_LOG_INFO(GetSocketFd()) << "delete conn_info successfully, remote_addr=" << remote << ", "
                                 << key;
}

bool LumoDatagramSocket::IsLinked(const UdpConnectionInfo& record) const {
  // Compares the object and not just the key, since a successor may be filed under the same key.
  return FindOrEmpty(udp_stream_remote_map_, record.key()).get() == &record;
}

std::vector<LumoDatagramSocket::Record> LumoDatagramSocket::ClearAllConnectionRecords() {
  kry::StackLock lock(udp_conn_lock_);
  SOCKET_LOG_INFO(GetSocketFd()) << "udp_remote_stream_map_.size=" << udp_remote_stream_map_.size();
  std::vector<Record> records;
  // The moved-from entries are null, so the maps are cleared before the lock is released and no
  // lookup can meet them.
  for (auto& [remote, record] : udp_remote_stream_map_) records.push_back(std::move(record));
  ClearBlockingList();
  udp_remote_stream_map_.clear();
  udp_stream_remote_map_.clear();
  udp_data_stream_id_list_.clear();
  closed_remotes_.clear();
  closed_remote_index_.clear();
  return records;
}

// Closed remotes.

// Runs both where the stream's close is handled and where the last datagram is read, so that
// whichever comes second finds the record closed and empty.
void LumoDatagramSocket::ForgetIfDrained(const Record& record, bool refused) {
  kry::StackLock lock(udp_conn_lock_);
  // All three must hold: the stream is closed, no datagram is left to read, and the record is
  // still filed. The last one makes a second call, or one for a replaced record, do nothing
  // instead of tripping the CHECK in Unlink.
  if (!record->closed() || record->datagram_count() > 0 || !IsLinked(*record)) return;
  Unlink(*record);
  // A remote that refused is not remembered, so the next send to it chooses its thread afresh.
  if (refused || record->refused_by_peer()) {
    return ForgetClosedRemote(record->remote_addr().ToString());
  }
  KeepClosedRemote(*record);
}

// A refusal resets the stream as cancelled; a close of the peer's acknowledges it.
bool LumoDatagramSocket::RefusedByPeer(const UdpConnectionInfo& record) {
  const net::TeskQuicDataStream* stream = record.BoundStream();
  // Without a bound stream there is no sign of a refusal, so the answer is false.
  return stream && stream->stream_error() == net::QUIC_STREAM_CANCELLED;
}

// Remembers which thread served a closed remote, oldest first. With a limit of 2, closing A, B and
// C leaves B and C; closing B again moves it behind C.
void LumoDatagramSocket::KeepClosedRemote(const UdpConnectionInfo& record) {
  std::string remote = record.remote_addr().ToString();
  ForgetClosedRemote(remote);
  // A negative setting becomes 0, which keeps nothing, rather than a huge unsigned limit.
  const auto limit = static_cast<size_t>(std::max(param_closed_remote_limit.get(), 0));
  if (limit == 0) return;
  closed_remotes_.push_back({remote, record.protocol_runtime()});
  // The index points into the list, so an entry must leave both together. The text is moved only
  // now because the line above still copies it.
  closed_remote_index_[std::move(remote)] = std::prev(closed_remotes_.end());
  while (closed_remotes_.size() > limit) {
    // Erased first, as the key is read from the entry that the next line destroys.
    closed_remote_index_.erase(closed_remotes_.front().remote);
    closed_remotes_.pop_front();
  }
}

void LumoDatagramSocket::ForgetClosedRemote(const std::string& remote) {
  const auto found = closed_remote_index_.find(remote);
  if (found == closed_remote_index_.end()) return;
  closed_remotes_.erase(found->second);
  closed_remote_index_.erase(found);
}

base::MessageLoop* LumoDatagramSocket::ClosedRemoteLoop(const net::IPEndPoint& remote) {
  const std::string text = remote.ToString();
  kry::StackLock lock(udp_conn_lock_);
  const auto found = closed_remote_index_.find(text);
  return found == closed_remote_index_.end() ? nullptr : found->second->loop;
}

size_t LumoDatagramSocket::kept_closed_remotes() {
  kry::StackLock lock(udp_conn_lock_);
  return closed_remotes_.size();
}

uint32_t LumoDatagramSocket::buffered_bytes(const net::IPEndPoint& remote) {
  const Record record = GetConnInfoByAddr(remote);
  return record ? record->buffered_bytes() : 0;
}

// The choice of protocol thread.

base::MessageLoop* LumoDatagramSocket::GetMessageLoop(int purpose, const sockaddr* to,
                                                      socklen_t to_length) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << ", flag=" << purpose;
  if (purpose == kLoopForSend) return LoopForSend(to, to_length);
  if (purpose == kLoopForReceive) return LoopForReceive();
  SOCKET_LOG_ERROR(GetSocketFd()) << "flag=" << purpose;
  CHECK(0 && " flag invalid");
  return nullptr;
}

// Looks for the thread in order: the remote's live record, then the memory of closed remotes, then
// the node for the address pair. A remote thus stays on its thread across a close, for as long as
// it is remembered.
base::MessageLoop* LumoDatagramSocket::LoopForSend(const sockaddr* to, socklen_t to_length) {
  net::IPEndPoint remote = GetRemoteAddress();
  // A given destination overrides the stored remote. Without one the status decides, because an
  // unconnected socket also has a remote stored, left there by an admission.
  const bool known = to && to_length > 0 ? remote.FromSockAddr(to, to_length)
                                         : GetSocketStatus() == SOCKET_CONNECTED;
  if (!known) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "addresst error, return nullptr";
    return nullptr;
  }
  if (const Record record = GetConnInfoByAddr(remote)) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "send, conn_info=" << *record;
    return record->protocol_runtime();
  }
  if (base::MessageLoop* loop = ClosedRemoteLoop(remote)) return loop;
  return LoopWithoutRecord(remote);
}

// The first queued datagram picks the thread, since its record belongs to the stream that it came
// on. With nothing queued, the node for the local address decides.
base::MessageLoop* LumoDatagramSocket::LoopForReceive() {
  const Record record = FirstQueued();
  if (!record) return LoopWithoutRecord(GetLocalAddress());
  SOCKET_LOG_DEBUG(GetSocketFd()) << "recv, conn_info=" << *record;
  return record->protocol_runtime();
}

base::MessageLoop* LumoDatagramSocket::LoopWithoutRecord(const net::IPEndPoint& remote) const {
  base::MessageLoop* const loop = GetProtocolRunTime(GetLocalAddress(), remote);
  SOCKET_LOG_INFO(GetSocketFd()) << "WARNING: no data available for receive, protocol_runtime_="
                                 << loop;
  return loop;
}

// Null when there is no manager or no matching node, and the callers pass that null on.
base::MessageLoop* LumoDatagramSocket::GetProtocolRunTime(const net::IPEndPoint& host,
                                                          const net::IPEndPoint& remote) const {
  if (!GetSocketManager()) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "lumo_socket_manager_  is not available";
    return nullptr;
  }
  const lumoSocketNode* node = FindNode(host, remote);
  if (node) return node->GetProtocolRunTime();
  SOCKET_LOG_INFO(GetSocketFd()) << ", warning: failed to get lumo_socket_node_ ";
  return nullptr;
}
