#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/threading/thread_local.h"
#include "common/TeskQuicSubSytem/relay/held_charge.h"
#include "common/TeskQuicSubSytem/relay/relay_packet.h"
#include "include/orvel/tf_ring_buffer.h"

namespace base {
class MessageLoop;
}

class RelayContainer;

inline constexpr size_t MAX_PACKET_NUM_PER_LIST = 128;

// The messages that wait for the relay socket. Each sending thread fills lists in a slot of its
// own, without locks; the relay thread writes them out, in each thread's order and never one inside
// another, the threads taking turns of about the same bytes, and the gateway's own messages, which
// the relay thread makes, before them all. Owned by TeskRelayCtrl, and outlives the sending
// threads.
class RelaySendQueue {
 public:
  enum class SendResult { kDone, kBlocked, kFailed };

  struct RelayBuffer;

  // Where sending threads' messages stood at one moment. A message that must follow them waits
  // until the relay thread has written them all.
  struct Barrier {
    struct Mark {
      const RelayBuffer* slot = nullptr;
      uint64_t appended = 0;
    };
    std::vector<Mark> marks;  // None: nothing to wait for.
  };

  // A host query, which is worth writing only while the host-query budget still counts it.
  struct HostQuery {
    uint32_t host_id = 0;
    uint32_t transaction_id = 0;
  };

  // What the relay thread knows of one of its own messages.
  struct OwnRequest {
    BacklogCharge charge = {};  // Of the thread that asked for it, if any.
    Barrier after = {};
    std::optional<HostQuery> query = {};
  };

  struct Tally {
    uint64_t bytes = 0;  // With those of unfinished packets.
    uint64_t packets = 0;
    uint64_t packet_bytes = 0;
    uint64_t writes = 0;
  };

  // `on_flush` runs whenever a sending thread has handed a list over, or the relay thread has
  // queued a message of its own. `query_wanted` tells whether the budget still counts a host query.
  RelaySendQueue(const RelayContainer* container, base::Callback<void(uint32_t msg_seq)> on_flush,
                 base::Callback<bool(HostQuery)> query_wanted = {});
  ~RelaySendQueue();

  // What a relayed message's block takes while it waits in a sending thread's list, what such a
  // list takes beside its messages with room for `capacity` of them, and what one of the relay
  // thread's own messages takes, each with the allocator's share. A thread's backlog counts its
  // lists as well as their messages: a message that is the only one of its task has a list of its
  // own.
  static size_t CostOf(size_t message_length);
  static size_t ListCostOf(size_t capacity);
  static size_t OwnCostOf(size_t message_length);
  // What a barrier's marks take while a message waits for them.
  static size_t BarrierCostOf(const Barrier& barrier);

  // For any thread with a message loop. The packet is handed over when the running task ends, or
  // sooner with a full list. `in_name_of`: the host in whose name it is relayed, if any.
  void AddPacketInfoList(RelayPacket packet, std::optional<uint32_t> in_name_of = std::nullopt);
  // For the relay thread: the gateway's own requests and its answers to the relay, which are
  // written before every thread's relayed data, in their order, except that a message waits for
  // its barrier and a host's later messages wait behind it. An add-key request or a receive-hop
  // report replaces the host's unwritten one of its kind when only such requests of the host follow
  // that: the relay needs only the latest of each. A host query that the budget has given up is
  // dropped.
  void AddOwnPacket(RelayPacket packet, OwnRequest request);
  // For the relay thread, on a new link: the own messages that `queue` makes go out first, in
  // their order, before every message that already waits, own or relayed: the relay routes data
  // to a host only once the host is registered on the link.
  void QueueFirst(const std::function<void()>& queue);
  // Charges the calling thread's backlog with `amount`; empty when the thread has no slot.
  BacklogCharge ChargeCurrentThread(size_t amount);
  // On every thread, the calling one included, the last message relayed in the name of `host_id`
  // or of a host under the same master id: a host may hold links on several threads, and a link
  // may relay for any host under its master. What other hosts relayed is not waited for.
  Barrier MarkHost(uint32_t host_id);
  // While the calling thread's messages that wait for the relay have passed
  // `system:relay_backlog_high_water` and not yet fallen below `system:relay_backlog_low_water`
  // (or below the high-water mark, when that is the lower; or to none, when the mark is 0): true,
  // and `resume` runs on this thread, from a task, once they have. Otherwise false.
  bool WaitForRoom(base::Closure resume);
  // The bytes of the calling thread's messages that the relay thread has not written yet.
  size_t CurrentBacklog();
  // Labels log lines.
  uint32_t NextMessageSequence() {
    return send_msg_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // For the relay thread, which must write again after every `on_flush`.
  SendResult SendTcpOnCtrlThread(int fd, Tally& tally);
  // A new connection must start at a header: a partly written packet will be sent whole.
  void RewindPartialPacket();
  // Frees the lists that were handed over, and resumes whoever waited for room.
  void Discard();
  // Relay thread. The own messages that wait, and the host queries among them.
  size_t own_waiting() const { return own_.size(); }
  size_t queries_waiting() const { return queued_queries_.size(); }
  // Relay thread. The last write found the socket full.
  bool socket_full() const { return socket_full_; }

 private:
  struct PacketList {
    std::vector<RelayPacket> packets;
    size_t completed = 0;
    size_t charged = 0;  // What the list itself counts in its thread's backlog.
  };

  struct OwnMessage {
    RelayPacket packet;
    TeskRelayMsgType type{};
    std::optional<uint32_t> host_id;
    OwnRequest request;
    uint64_t number = 0;  // In the order of their queueing.
  };
  // What waits of one host's own messages.
  struct HostMessages {
    size_t waiting = 0;
    uint64_t last_answered = 0;  // The number of the last that is not one of the latest only.
  };
  using OwnList = std::list<OwnMessage>;

 public:
  static constexpr size_t kHostMarks = 256;

  struct RelayBuffer {
    explicit RelayBuffer(base::MessageLoop* owner);

    // Owns the lists in it.
    TFRingBuffer<PacketList*> ring;
    // The rest belongs to the sending thread.
    base::MessageLoop* const loop;
    std::unique_ptr<PacketList> current_list;
    bool flush_posted = false;
    bool retry_posted = false;
    std::vector<base::Closure> waiters;
    uint64_t appended = 0;
    // Written by the sending thread, read by any: by host, the count `appended` reached with the
    // last packet relayed in a host's name, hosts under one master id counting as one. Hosts share
    // the entries, so one may stand further on than the host's own last packet, which only makes a
    // barrier wait a little longer.
    std::array<std::atomic<uint64_t>, kHostMarks> last_in_name{};
    // Relay thread: the packets written or discarded, and the bytes left of the slot's turn, below
    // 0 while the slot owes for a record that ran past its last one.
    uint64_t written = 0;
    int64_t turn_credit = 0;
    // Both threads. What the lists hold that is not written yet, with what others hold for this
    // thread, and whether waiters must be resumed once that is below the low-water mark.
    WatchedHeldAccount backlog{&RelaySendQueue::OnBacklogReturn, this};
    std::atomic<bool> paused{false};
  };

 private:
  // The packets of one list that are part of the next write, within one turn of their slot, and
  // where the turns stand once they are written. A turn that found its slot owing takes nothing.
  struct Run {
    size_t slot;
    PacketList* list;  // Null when the run takes nothing.
    size_t count;
    int64_t credit = 0;  // The slot's, before the run.
    size_t next_turn = 0;
    bool turn_open = false;
  };
  // How far a write being gathered has taken a slot's lists.
  struct Position {
    size_t depth = 0;
    size_t index = 0;
  };

  // Sending threads. The slot is null when none is left.
  RelayBuffer* GetCurrentRelayBuffer();
  RelayBuffer* ClaimSlot();
  void tesk_relay_thread_local_set(RelayBuffer* slot);
  RelayBuffer* tesk_relay_thread_local_get() const { return own_slot_.Get(); }
  void AddPacketListInfoBuffer(RelayBuffer& slot);
  void PostFlush(RelayBuffer& slot);
  void PostFlushRetry(RelayBuffer& slot);
  static void PostResume(RelayBuffer& slot);
  static void OnBacklogReturn(void* slot);

  // Relay thread.
  void GatherBatch();
  void GatherOwn();
  void DropStaleQueries();
  bool IsStaleQuery(OwnList::iterator message) const;
  bool MayWrite(const OwnMessage& message) const;
  OwnList::iterator EraseOwn(OwnList::iterator message);
  void AddOwnToBatch(OwnList::iterator message);
  // With turns of `turn_bytes`, or of the size that the records that wait call for; false when the
  // write was full before all that waits.
  bool GatherTurns(std::optional<int64_t> turn_bytes);
  // The slot's first list with packets that the write being gathered has not taken; null if none.
  PacketList* TurnList(size_t slot);
  // Takes the slot's packets while its credit lasts; false when the write is full first.
  bool TakeTurn(size_t slot, size_t slot_count);
  // What each slot's turn adds to its credit in the write being gathered.
  int64_t TurnBytes(size_t slot_count);
  // Adds to the credit of every slot with packets the rounds in which none of them could take any.
  void SkipOwingRounds(size_t turn, size_t slot_count);
  // False when the write ended inside the batch.
  bool CompleteBatch(size_t written, Tally& tally);
  // False when the ring is empty.
  static bool FreeFrontList(RelayBuffer& slot);
  static void MaybeResume(RelayBuffer& slot);
  void FreeLists();

  const RelayContainer* const container_;
  const base::Callback<void(uint32_t)> on_flush_;
  const base::Callback<bool(HostQuery)> query_wanted_;
  base::ThreadLocalPointer<RelayBuffer> own_slot_;
  std::atomic<uint32_t> send_msg_seq{0};

  // The first claim sizes the table for good: the thread pool is built after this object. Slots are
  // claimed in order, and those below `claimed_` may be read without the mutex.
  std::mutex claim_mutex_;
  std::vector<std::unique_ptr<RelayBuffer>> relay_buffers;
  std::atomic<size_t> claimed_{0};

  // Relay thread: its own messages, and the host queries among them by number, with their numbers
  // in the order of their queueing. A number whose query has gone stays in the order until it is
  // at the front.
  OwnList own_;
  // While a new link's first messages are queued: the first message that waited before them.
  std::optional<OwnList::iterator> first_waiting_;
  std::unordered_map<uint64_t, OwnList::iterator> queued_queries_;
  std::deque<uint64_t> query_order_;
  uint64_t last_number_ = 0;
  // The hosts that have own messages waiting, whose messages are written in their order, and the
  // latest waiting message of each host and kind of which the relay needs only the latest.
  std::unordered_map<uint32_t, HostMessages> hosts_;
  std::unordered_map<uint64_t, OwnList::iterator> latest_;

  // The slot whose turn it is, and whether the turn has begun. A write that stopped inside a
  // packet left it in one place or the other, and the next write finishes it alone before
  // anything else.
  size_t blocked_queue = 0;
  bool turn_open_ = false;
  std::optional<size_t> partial_slot_;
  OwnList::iterator partial_own_ = own_.end();
  // Working space of a write, kept for its memory.
  bool finishing_partial_ = false;
  bool own_waits_ = false;  // Some own message waited for its barrier.
  bool socket_full_ = false;
  // A write found the socket full or took less than it offered, and the relay has not yet read all
  // that was written; a new link takes all again.
  bool holds_back_ = false;
  // The hosts of the messages that wait, which every later message asks about: a mass disconnect
  // leaves thousands of them waiting behind backlogged threads.
  std::unordered_set<uint32_t> waiting_hosts_;
  std::vector<OwnList::iterator> own_run_;
  std::vector<Run> runs_;
  int64_t turn_bytes_ = 0;
  std::vector<int64_t> credits_;
  std::vector<Position> positions_;
  std::vector<iovec> vectors_;
};
