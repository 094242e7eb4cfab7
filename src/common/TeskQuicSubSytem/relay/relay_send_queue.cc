#include "common/TeskQuicSubSytem/relay/relay_send_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/eintr.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/relay_threads.h"
#include "common/util/parameters.h"

namespace {

constexpr long kRingSlots = 2048;
constexpr size_t kUsualListSize = 16;
constexpr size_t kMaxPacketsPerWrite = 256;
constexpr int kFlushRetryMilliseconds = 10;

size_t BacklogMark(const Parameter<int>& mark) {
  return static_cast<size_t>(std::max(mark.get(), 0));
}

// Both marks change at run time. A low-water mark above the high one would resume a thread at once
// with its backlog still past the high one, and its readers would pause and resume without end.
size_t ResumeMark() {
  return std::min(BacklogMark(param_relay_backlog_low_water),
                  BacklogMark(param_relay_backlog_high_water));
}

// An empty backlog always resumes: a mark of 0 would otherwise hold a waiting thread for good,
// since no backlog is ever below it.
bool MayResume(size_t backlog) { return backlog == 0 || backlog < ResumeMark(); }

}  // namespace

RelaySendQueue::RelayBuffer::RelayBuffer(base::MessageLoop* owner)
    : ring(kRingSlots), loop(owner) {}

RelaySendQueue::RelaySendQueue(const RelayContainer* container,
                               base::Callback<void(uint32_t)> on_flush)
    : container_(container), on_flush_(std::move(on_flush)) {}

// The sending threads may be gone, so nobody is resumed.
RelaySendQueue::~RelaySendQueue() {
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  for (size_t index = 0; index < slot_count; ++index) relay_buffers[index]->paused = false;
  FreeLists();
}

RelaySendQueue::RelayBuffer* RelaySendQueue::GetCurrentRelayBuffer() {
  RelayBuffer* slot = tesk_relay_thread_local_get();
  if (!slot && (slot = ClaimSlot())) tesk_relay_thread_local_set(slot);
  return slot;
}

void RelaySendQueue::tesk_relay_thread_local_set(RelayBuffer* slot) {
  own_slot_.Set(slot);
  CHECK(own_slot_.Get() == slot) << "tesk_relay_thread_local_set failed";
}

RelaySendQueue::RelayBuffer* RelaySendQueue::ClaimSlot() {
  base::MessageLoop* const loop = base::MessageLoop::current();
  CHECK(loop);
  std::lock_guard lock(claim_mutex_);
  if (relay_buffers.empty()) relay_buffers.resize(RelayThreadSlotCount());
  const size_t index = claimed_.load(std::memory_order_relaxed);
  if (index == relay_buffers.size()) {
    VLOG(0) << "current msg loop is " << loop;
    for (size_t i = 0; i < index; ++i) {
      VLOG(0) << i << " msg loop in queue is " << relay_buffers[i]->loop;
    }
    return nullptr;
  }
  relay_buffers[index] = std::make_unique<RelayBuffer>(loop);
  claimed_.store(index + 1, std::memory_order_release);
  return relay_buffers[index].get();
}

RelaySendQueue::Charge::Charge(RelayBuffer* slot, size_t amount) : slot_(slot), amount_(amount) {
  slot->backlog.fetch_add(amount);
}

RelaySendQueue::Charge& RelaySendQueue::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = std::exchange(other.slot_, nullptr);
    amount_ = other.amount_;
  }
  return *this;
}

void RelaySendQueue::Charge::Release() {
  RelayBuffer* const slot = std::exchange(slot_, nullptr);
  if (!slot) return;
  slot->backlog.fetch_sub(amount_);
  MaybeResume(*slot);
}

RelaySendQueue::Charge RelaySendQueue::ChargeCurrentThread(size_t amount) {
  if (!tesk_relay_thread_local_get() && !base::MessageLoop::current()) return {};
  RelayBuffer* const slot = GetCurrentRelayBuffer();
  return slot ? Charge(slot, amount) : Charge();
}

void RelaySendQueue::PacketList::ReleaseCharges() {
  for (; released < charges.size() && charges[released].first < completed; ++released) {
    charges[released].second.Release();
  }
}

void RelaySendQueue::AddPacketInfoList(RelayPacket packet, Charge charge) {
  RelayBuffer* const pCurrentRelayBuffer = GetCurrentRelayBuffer();
  CHECK(pCurrentRelayBuffer) << "TeskRelayCtrl::AddPacketListInfoBuffer not found";
  RelayBuffer& slot = *pCurrentRelayBuffer;
  if (!slot.current_list) {
    slot.current_list = std::make_unique<PacketList>();
    slot.current_list->packets.reserve(kUsualListSize);
    PostFlush(slot);
    qc_epoll_wakeup();
  }
  slot.backlog.fetch_add(packet.length);
  if (charge.slot_) {
    slot.current_list->charges.emplace_back(slot.current_list->packets.size(), std::move(charge));
  }
  slot.current_list->packets.push_back(std::move(packet));
  if (slot.current_list->packets.size() >= MAX_PACKET_NUM_PER_LIST) {
    VLOG(1) << "Number of packets reaches MAX_PACKET_NUM_PER_LIST: " << MAX_PACKET_NUM_PER_LIST;
    AddPacketListInfoBuffer(slot);
  }
}

void RelaySendQueue::PostFlush(RelayBuffer& slot) {
  if (std::exchange(slot.flush_posted, true)) return;
  slot.loop->PostTask(FROM_HERE, [this, &slot] {
    slot.flush_posted = false;
    AddPacketListInfoBuffer(slot);
  });
}

void RelaySendQueue::PostFlushRetry(RelayBuffer& slot) {
  if (std::exchange(slot.retry_posted, true)) return;
  const auto retry = [this, &slot] {
    slot.retry_posted = false;
    AddPacketListInfoBuffer(slot);
  };
  slot.loop->PostDelayedTask(FROM_HERE, retry,
                             base::TimeDelta::FromMilliseconds(kFlushRetryMilliseconds));
}

void RelaySendQueue::AddPacketListInfoBuffer(RelayBuffer& slot) {
  if (!slot.current_list) return;
  const uint32_t msg_seq = NextMessageSequence();
  VLOG_IF(0, DumpAllL2Data.get() != 0) << "L2seq TeskRelayCtrl::AddPacketListInfoBuffer msg seq "
                                       << msg_seq << " on " << container_->WorkModeName();
  PacketList* const list = slot.current_list.release();
  if (slot.ring.push(list)) return on_flush_.Run(msg_seq);

  slot.current_list.reset(list);
  VLOG_IF(0, WITHIN_LOG_RATE())
      << "AddPacketListInfoBuffer error,Ring buffer is full and busy send ,pending it to next send";
  PostFlushRetry(slot);
}

// The sender raises the flag before it looks at the backlog again, and the relay thread lowers the
// backlog before it looks at the flag, so that one of them always sees the other.
bool RelaySendQueue::WaitForRoom(base::Closure resume) {
  RelayBuffer* const slot = GetCurrentRelayBuffer();
  if (!slot) return false;
  if (!slot->paused.load() && slot->backlog.load() <= BacklogMark(param_relay_backlog_high_water)) {
    return false;
  }
  slot->waiters.push_back(std::move(resume));
  if (slot->paused.exchange(true)) return true;
  VLOG_IF(0, WITHIN_LOG_RATE()) << "RelaySendQueue backlog of " << slot->backlog.load()
                                << " bytes on " << slot->loop->thread_name()
                                << ", streams wait for the relay";
  if (MayResume(slot->backlog.load()) && slot->paused.exchange(false)) {
    PostResume(*slot);
  }
  return true;
}

size_t RelaySendQueue::CurrentBacklog() {
  RelayBuffer* const slot = GetCurrentRelayBuffer();
  return slot ? slot->backlog.load() : 0;
}

void RelaySendQueue::MaybeResume(RelayBuffer& slot) {
  if (!slot.paused.load() || !MayResume(slot.backlog.load())) return;
  if (slot.paused.exchange(false)) PostResume(slot);
}

void RelaySendQueue::PostResume(RelayBuffer& slot) {
  slot.loop->PostTask(FROM_HERE, [&slot] {
    for (const base::Closure& resume : std::exchange(slot.waiters, {})) resume.Run();
  });
}

RelaySendQueue::SendResult RelaySendQueue::SendTcpOnCtrlThread(int fd, Tally& tally) {
  for (GatherBatch(); !vectors_.empty(); GatherBatch()) {
    msghdr header{};
    header.msg_iov = vectors_.data();
    header.msg_iovlen = vectors_.size();
    const ssize_t written = base::RetryOnEintr([&] { return sendmsg(fd, &header, MSG_NOSIGNAL); });
    if (written < 0) {
      if (errno != EAGAIN) return SendResult::kFailed;
      VLOG(1) << "SendTcpOnCtrlThread is blocked on queue " << blocked_queue;
      return SendResult::kBlocked;
    }
    ++tally.writes;
    tally.bytes += written;
    // Lists that came meanwhile have a writer of their own; chasing them would starve the reader.
    if (CompleteBatch(written, tally) && vectors_.size() < kMaxPacketsPerWrite) break;
  }
  blocked_queue = 0;
  return SendResult::kDone;
}

// The slots take turns, a list at a time, so that a busy thread cannot keep the others waiting.
void RelaySendQueue::GatherBatch() {
  runs_.clear();
  vectors_.clear();
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  // A slot leaves the round for good: a list that arrived later would be taken out of order.
  candidates_.clear();
  for (size_t i = 0; i < slot_count; ++i) candidates_.push_back((blocked_queue + i) % slot_count);

  for (size_t depth = 0; !candidates_.empty(); ++depth) {
    size_t kept = 0;
    for (const size_t slot : candidates_) {
      PacketList* list = nullptr;
      if (!relay_buffers[slot]->ring.front_offset(depth, list)) continue;
      AddToBatch(slot, *list);
      if (vectors_.size() == kMaxPacketsPerWrite) return;
      candidates_[kept++] = slot;
    }
    candidates_.resize(kept);
  }
}

void RelaySendQueue::AddToBatch(size_t slot, PacketList& list) {
  VLOG_IF(1, list.packets.size() > MAX_PACKET_NUM_PER_LIST)
      << "TeskRelayCtrl tcp packet list size is overflow ";
  const size_t count =
      std::min(list.packets.size() - list.completed, kMaxPacketsPerWrite - vectors_.size());
  for (const RelayPacket& packet : std::span(list.packets).subspan(list.completed, count)) {
    vectors_.push_back({packet.data.get() + packet.sent, packet.length - packet.sent});
  }
  runs_.push_back({slot, &list, count});
}

bool RelaySendQueue::CompleteBatch(size_t written, Tally& tally) {
  const char* const mode_name = container_->WorkModeName();
  for (const auto& [slot, list, count] : runs_) {
    blocked_queue = slot;
    RelayBuffer& buffer = *relay_buffers[slot];
    for (RelayPacket& packet : std::span(list->packets).subspan(list->completed, count)) {
      const size_t taken = std::min(written, packet.length - packet.sent);
      packet.sent += taken;
      written -= taken;
      if (packet.sent < packet.length) {
        list->ReleaseCharges();
        MaybeResume(buffer);
        return false;
      }

      tryDumpL2PacketSeq(packet.bytes(), mode_name);
      ++tally.packets;
      tally.packet_bytes += packet.length;
      buffer.backlog.fetch_sub(packet.length);
      packet.data.reset();
      ++list->completed;
    }
    list->ReleaseCharges();
    if (list->completed == list->packets.size()) FreeFrontList(buffer);
    MaybeResume(buffer);
  }
  blocked_queue = (blocked_queue + 1) % claimed_.load(std::memory_order_acquire);
  return true;
}

void RelaySendQueue::RewindPartialPacket() {
  PacketList* list = nullptr;
  if (blocked_queue < claimed_.load(std::memory_order_acquire) &&
      relay_buffers[blocked_queue]->ring.front(list)) {
    list->packets[list->completed].sent = 0;
  }
}

void RelaySendQueue::Discard() {
  FreeLists();
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  for (size_t index = 0; index < slot_count; ++index) MaybeResume(*relay_buffers[index]);
}

void RelaySendQueue::FreeLists() {
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  for (size_t index = 0; index < slot_count; ++index) {
    RelayBuffer& slot = *relay_buffers[index];
    for (PacketList* list = nullptr; slot.ring.front(list); FreeFrontList(slot)) {
      for (const RelayPacket& packet : std::span(list->packets).subspan(list->completed)) {
        slot.backlog.fetch_sub(packet.length);
      }
    }
  }
}

bool RelaySendQueue::FreeFrontList(RelayBuffer& slot) {
  PacketList* list = nullptr;
  if (!slot.ring.pop(list)) return false;
  std::default_delete<PacketList>()(list);
  return true;
}
