#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <span>

#include "base/memory/held_cost.h"
#include "base/memory/weak_ptr.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/withheld_credit.h"
#include "include/orvel/mutex.h"
#include "include/orvel/tf_ring_buffer.h"

namespace net {
class TeskQuicSession;
}

// One remote of a datagram socket: its stream, its send ring and the datagrams fetched from it.
// Shared by the socket's containers and the calls that are using it, so it can end on any thread.
// The stream's loop fills the receive ring, and one reader at a time empties it.
class UdpConnectionInfo {
 public:
  // On the node's loop. Takes over `inner_fd`, a descriptor taken for it that names the send ring;
  // without one (-1) it can only receive.
  UdpConnectionInfo(net::TeskQuicDataStream* stream, lumoSocketNode* node,
                    const net::IPEndPoint& remote, const net::IPEndPoint& proxy_target,
                    const LumoBaseSocket& socket, int inner_fd);
  UdpConnectionInfo(const UdpConnectionInfo&) = delete;
  UdpConnectionInfo& operator=(const UdpConnectionInfo&) = delete;
  ~UdpConnectionInfo();

  StreamKey key() const { return {connection_id_, stream_id_}; }
  uint32_t stream_id() const { return stream_id_; }
  const net::IPEndPoint& remote_addr() const { return remote_addr_; }
  const net::IPEndPoint& proxy_target_addr() const { return proxy_target_addr_; }
  base::MessageLoop* protocol_runtime() const { return protocol_runtime_; }
  bool OnOwnLoop() const;
  // Null for a closed record whose connection has lost that driver.
  TeskL2SocketDriver* GetSocketDriver() const;

  bool closed() const { return socket_status_ == SOCKET_CLOSE_WAITING; }
  // True for the first caller only.
  bool MarkClosed();
  // The peer refused the stream or gave it up: kept for whichever of the close and the read of the
  // last datagram comes second.
  void MarkRefusedByPeer() { refused_by_peer_ = true; }
  bool refused_by_peer() const { return refused_by_peer_; }
  // These two run on the stream's loop. Stream ids start again after a reconnect, so they go by the
  // stream itself: once it is gone, the first gives null and the second does nothing.
  net::TeskQuicDataStream* BoundStream() const;
  void CloseAndDeleteStream() const;

  // The send ring.

  int inner_fd() const { return inner_fd_; }
  bool IsSendRingEmpty() const;
  uint64_t UnsentBytes() const;
  // Drops what is unsent and gives the descriptor back. No send may be running.
  void ReleaseSendRing();

  // The receive ring. Room is reserved for a datagram before it is pushed.

  bool ReserveRoom(int length) const;
  void PushDatagram(std::unique_ptr<iov_node> datagram);
  // For the datagrams that the stream holds when it closes: the peer counts them as delivered, so
  // they pass every cap, and those that the ring cannot hold wait behind it. Each is charged with
  // what it keeps of the heap, LastDatagramCharge, which the caller has reserved in the pool.
  // Nothing is pushed after these. On the stream's loop, while the stream is still there: the bytes
  // that each took of the stream leave the connection's window again until the datagram is read or
  // dropped, so that a peer that closes one full stream after another is held to that window.
  void PushLastDatagram(std::unique_ptr<iov_node> datagram);
  // What a datagram held keeps of the heap: its node and its bytes, each a block of the
  // allocator's with its spare bytes, the slot that points to the node, and its entry in the
  // socket's receive queue. For a datagram of one byte that is over thirty times the nine bytes
  // that it took of the window.
  static constexpr uint32_t LastDatagramCharge(uint64_t length) {
    return static_cast<uint32_t>(LumoSocketBufferPool::ChunkCharge(length) + sizeof(iov_node*) +
                                 held_cost::OfAllocation(kQueueEntrySize));
  }
  // Once the stream has closed with datagrams unread, after the last ones, on the stream's loop
  // while the stream is still there: the record stays for the reader alone, so it is charged with
  // what it keeps of the heap, and the datagrams fetched before the close are charged and leave the
  // window as the last ones do. All of it comes back as the last datagram is read or dropped. A
  // record with nothing unread is charged nothing. False, and nothing charged, when the
  // connection's bound refuses what they keep (ChargeLastDrain).
  bool KeepForReader(net::TeskQuicDataStream& stream);
  // Charges what the datagrams that a close leaves unread keep of the heap to the bound of the
  // connection whose peer opened the stream, as each is fetched; false, and nothing charged, past
  // it. It comes back as each is read or dropped. A stream of ours is charged nothing here.
  bool ChargeLastDrain(uint64_t bytes);
  // What a closed record keeps of the heap besides its datagrams: itself in its shared block, the
  // slots of its ring, the deque behind the ring, what it withholds, and its entries in the
  // socket's two maps, one of them keyed by the remote's text of `remote_length` characters.
  static constexpr uint32_t RecordCharge(size_t remote_length) {
    constexpr size_t kSharedBlock = 2 * sizeof(void*);
    constexpr size_t kMapNode = 2 * sizeof(void*) + sizeof(std::shared_ptr<UdpConnectionInfo>);
    constexpr size_t kBuckets = 2 * sizeof(void*);
    return static_cast<uint32_t>(
        held_cost::OfAllocation(kSharedBlock + sizeof(UdpConnectionInfo)) +
        held_cost::OfAllocation(LumoSocketBufferPool::kRingSlots * sizeof(iov_node*)) +
        held_cost::OfAllocation(kDequeMapSlots * sizeof(void*)) +
        held_cost::OfAllocation(kDequeBlock) + WithheldCredit::HeldCost() +
        held_cost::OfAllocation(kMapNode + sizeof(std::string)) +
        held_cost::OfStringBytes(remote_length) +
        held_cost::OfAllocation(kMapNode + sizeof(StreamKey)) + 2 * kBuckets);
  }
  // The window whose smallest frames, held as the last ones of closed streams, keep no more than
  // `room` of the heap: one-byte datagrams, or streams of one such datagram each, whose records
  // stay with them.
  static constexpr uint64_t WindowHeldWithin(uint64_t room) {
    constexpr uint64_t kSmallestFramed = net::UDP_PACKET_HEADSIZE + 1;
    constexpr uint64_t kSmallestStream = L2ControlStreamSocket::kRecordSize + kSmallestFramed;
    return std::min(room / LastDatagramCharge(1) * kSmallestFramed,
                    room / (RecordCharge(0) + LastDatagramCharge(1)) * kSmallestStream);
  }
  // The bytes copied from the oldest datagram; 0 when there is none.
  int CopyDatagram(std::span<char> buffer) const;
  void DropDatagram();
  // Every datagram held, by the one reader.
  void ClearRecvRingBuffer();
  long datagram_count() const { return udp_recv_ring_buffer_.count() + overflow_count_; }
  uint32_t buffered_bytes() const { return used_recv_buffer_size_; }

  // Data-in events are ignored: the stream is queued for a direct read, or fetching is suspended.
  std::atomic<bool> datain_pending_ = false;
  // Fetching is suspended for want of room. Whoever clears this resumes it.
  std::atomic<bool> recv_buffer_full_ = false;
  bool retry_scheduled_ = false;  // For the stream's loop only.

  friend std::ostream& operator<<(std::ostream& stream, const UdpConnectionInfo& record);

 private:
  // A node of the socket's list of queued records: two links and the record's shared pointer.
  static constexpr size_t kQueueEntrySize =
      2 * sizeof(void*) + sizeof(std::shared_ptr<UdpConnectionInfo>);
  // An empty deque keeps a map of eight block pointers and one block of 512 bytes.
  static constexpr size_t kDequeMapSlots = 8;
  static constexpr size_t kDequeBlock = 512;

  iov_node* Oldest() const;

  const int socket_fd_;
  LumoSocketManager* const manager_;
  const uint64_t connection_id_;
  const uint32_t stream_id_;
  const base::WeakPtr<net::TeskQuicDataStream> stream_;
  TeskL2SocketDriver* const socket_driver_;
  base::MessageLoop* const protocol_runtime_;
  const net::IPEndPoint remote_addr_;
  const net::IPEndPoint proxy_target_addr_;
  std::atomic<SOCKET_STATUS> socket_status_ = SOCKET_UNATTACHED;
  std::atomic<bool> refused_by_peer_ = false;
  std::atomic<int> inner_fd_;  // -1 when the pool was empty, 0 once given back.
  TFRingBuffer<iov_node*> udp_recv_ring_buffer_;
  // Newer than all that the ring holds; once it has had one, the ring takes no more.
  mutable kry::Mutex overflow_lock_;
  std::deque<std::unique_ptr<iov_node>> overflow_;
  std::atomic<long> overflow_count_ = 0;
  // The newest datagrams, in the ring or behind it, that came with the stream's close.
  long last_count_ = 0;  // Under overflow_lock_.
  // What the record is charged with for itself while it stays for the reader. Under overflow_lock_.
  uint32_t record_charge_ = 0;
  WithheldCredit withheld_;
  // What the process was charged as the peer opened the stream, which covers this record.
  const std::shared_ptr<const void> open_charge_;
  // Of that connection's bound, what the datagrams of the close hold (ChargeLastDrain).
  std::atomic<uint64_t> drain_charge_ = 0;
  std::atomic<uint32_t> used_recv_buffer_size_ = 0;
  std::atomic<uint32_t> recv_packet_count_ = 0;
};

// Prints as "socket_info=( 3, 4294967298, 257 )".
struct SocketInfoText {
  int fd;
  StreamKey key;
};
std::ostream& operator<<(std::ostream& stream, const SocketInfoText& info);
