#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/threading/thread_local.h"
#include "common/TeskQuicSubSytem/relay/relay_packet.h"
#include "include/orvel/tf_ring_buffer.h"

namespace base {
class MessageLoop;
}

class RelayContainer;

inline constexpr size_t MAX_PACKET_NUM_PER_LIST = 128;

// The messages that wait for the relay socket. Each sending thread fills lists in a slot of its
// own, without locks; the relay thread writes them out, in each thread's order and never one inside
// another. Owned by TeskRelayCtrl, and outlives the sending threads.
class RelaySendQueue {
 public:
  enum class SendResult { kDone, kBlocked, kFailed };

  struct RelayBuffer;

  // A share of a sending thread's backlog that a message takes while another thread carries it:
  // a request posted to the relay thread, and then the message that the relay thread makes of it.
  // It goes when the charge is released or destroyed, on any thread. Move-only.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), amount_(other.amount_) {}
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { Release(); }

    void Release();

   private:
    friend class RelaySendQueue;
    Charge(RelayBuffer* slot, size_t amount);

    RelayBuffer* slot_ = nullptr;
    size_t amount_ = 0;
  };

  struct Tally {
    uint64_t bytes = 0;  // With those of unfinished packets.
    uint64_t packets = 0;
    uint64_t packet_bytes = 0;
    uint64_t writes = 0;
  };

  // `on_flush` runs on a sending thread whenever that has handed a list over.
  RelaySendQueue(const RelayContainer* container, base::Callback<void(uint32_t msg_seq)> on_flush);
  ~RelaySendQueue();

  // For any thread with a message loop. The packet is handed over when the running task ends, or
  // sooner with a full list.
  void AddPacketInfoList(RelayPacket packet) { AddPacketInfoList(std::move(packet), Charge()); }
  void AddPacketInfoList(RelayPacket packet, Charge charge);
  // Charges the calling thread's backlog with `amount`; empty when the thread has no slot.
  Charge ChargeCurrentThread(size_t amount);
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

 private:
  struct PacketList {
    std::vector<RelayPacket> packets;
    size_t completed = 0;
    // Of the packets that other threads are charged for, by their place in the list, in order.
    std::vector<std::pair<size_t, Charge>> charges;
    size_t released = 0;

    // For the packets that are written.
    void ReleaseCharges();
  };

 public:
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
    // Both threads. What the lists hold that is not written yet, and whether waiters must be
    // resumed once that is below the low-water mark.
    std::atomic<size_t> backlog{0};
    std::atomic<bool> paused{false};
  };

 private:
  // The packets of one list that are part of the next write.
  struct Run {
    size_t slot;
    PacketList* list;
    size_t count;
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

  // Relay thread.
  void GatherBatch();
  void AddToBatch(size_t slot, PacketList& list);
  // False when the write ended inside the batch.
  bool CompleteBatch(size_t written, Tally& tally);
  // False when the ring is empty.
  static bool FreeFrontList(RelayBuffer& slot);
  static void MaybeResume(RelayBuffer& slot);
  void FreeLists();

  const RelayContainer* const container_;
  const base::Callback<void(uint32_t)> on_flush_;
  base::ThreadLocalPointer<RelayBuffer> own_slot_;
  std::atomic<uint32_t> send_msg_seq{0};

  // The first claim sizes the table for good: the thread pool is built after this object. Slots are
  // claimed in order, and those below `claimed_` may be read without the mutex.
  std::mutex claim_mutex_;
  std::vector<std::unique_ptr<RelayBuffer>> relay_buffers;
  std::atomic<size_t> claimed_{0};

  // Where the next write starts. Only this slot's first packet can be partly written.
  size_t blocked_queue = 0;
  // Working space of a write, kept for its memory.
  std::vector<size_t> candidates_;
  std::vector<Run> runs_;
  std::vector<iovec> vectors_;
};
