#include "common/TeskQuicSubSytem/relay/relay_send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/eintr.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/memory/held_cost.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/relay_threads.h"
#include "common/util/parameters.h"

namespace {

constexpr long kRingSlots = 2048;
constexpr size_t kUsualListSize = 16;
constexpr size_t kMaxPacketsPerWrite = 256;
constexpr int kFlushRetryMilliseconds = 10;
// What a thread's turn on the link writes. Whoever reads the link (the relay, and the gateway that
// takes its answers) groups a run of one thread's records as one host's: turns of a packet each,
// thread after thread, cost the reader a task and a wake-up for every packet or two. So a turn is
// as long as the most here while all that waits goes in one write, where the order across threads
// changes what no thread waits for. Once the link holds records back (more wait than one write
// takes, or the socket took less than it was given), a turn is some sixteen of the smallest records
// that wait at the front of the threads, within these bounds: a thread of full packets still takes
// them in runs, and a thread of small records, indications or short datagrams, does not wait
// behind hundreds of another's. All slots take turns of the same size in a write, and a record
// that runs past a turn is owed at the next; a thread's lists say only how its records came, one a
// task or a hundred, and count for nothing.
constexpr int64_t kLeastTurnBytes = 512;
constexpr int64_t kMostTurnBytes = 16 * 1024;
constexpr int64_t kRecordsATurn = 16;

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
                               base::Callback<void(uint32_t)> on_flush,
                               base::Callback<bool(HostQuery)> query_wanted)
    : container_(container),
      on_flush_(std::move(on_flush)),
      query_wanted_(std::move(query_wanted)) {}

size_t RelaySendQueue::CostOf(size_t message_length) {
  return held_cost::OfAllocation(message_length);
}

size_t RelaySendQueue::ListCostOf(size_t capacity) {
  return held_cost::Of<PacketList>() + held_cost::OfAllocation(capacity * sizeof(RelayPacket));
}

size_t RelaySendQueue::OwnCostOf(size_t message_length) {
  return held_cost::OfAllocation(message_length) +
         held_cost::OfAllocation(sizeof(OwnMessage) + 2 * sizeof(void*));
}

size_t RelaySendQueue::BarrierCostOf(const Barrier& barrier) {
  const size_t capacity = barrier.marks.capacity();
  return capacity == 0 ? 0 : held_cost::OfAllocation(capacity * sizeof(Barrier::Mark));
}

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

BacklogCharge RelaySendQueue::ChargeCurrentThread(size_t amount) {
  if (!tesk_relay_thread_local_get() && !base::MessageLoop::current()) return {};
  RelayBuffer* const slot = GetCurrentRelayBuffer();
  return slot ? BacklogCharge(slot->backlog, amount) : BacklogCharge();
}

namespace {

// The top eight bits of a multiplicative hash, so that neighbouring host ids fall apart. A link may
// relay in the name of any host under its master id, so those hosts share their mark.
static_assert(RelaySendQueue::kHostMarks == 1 << 8);
size_t HostMarkOf(uint32_t host_id) {
  constexpr uint32_t kSpread = 0x9E3779B1;
  return (MasterHostIdOf(host_id) * kSpread) >> 24;
}

}  // namespace

RelaySendQueue::Barrier RelaySendQueue::MarkHost(uint32_t host_id) {
  Barrier barrier;
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  for (size_t index = 0; index < slot_count; ++index) {
    const RelayBuffer* const slot = relay_buffers[index].get();
    const uint64_t last = slot->last_in_name[HostMarkOf(host_id)].load(std::memory_order_relaxed);
    if (last != 0) barrier.marks.push_back({slot, last});
  }
  return barrier;
}

void RelaySendQueue::AddPacketInfoList(RelayPacket packet, std::optional<uint32_t> in_name_of) {
  RelayBuffer* const pCurrentRelayBuffer = GetCurrentRelayBuffer();
  CHECK(pCurrentRelayBuffer) << "TeskRelayCtrl::AddPacketListInfoBuffer not found";
  RelayBuffer& slot = *pCurrentRelayBuffer;
  if (!slot.current_list) {
    slot.current_list = std::make_unique<PacketList>();
    slot.current_list->packets.reserve(kUsualListSize);
    PostFlush(slot);
    qc_epoll_wakeup();
  }
  PacketList& list = *slot.current_list;
  const size_t cost = CostOf(packet.length);
  list.packets.push_back(std::move(packet));
  // The list's room only grows while it is filled.
  const size_t list_cost = ListCostOf(list.packets.capacity());
  slot.backlog.Add(cost + list_cost - std::exchange(list.charged, list_cost));
  ++slot.appended;
  if (in_name_of) {
    slot.last_in_name[HostMarkOf(*in_name_of)].store(slot.appended, std::memory_order_relaxed);
  }
  if (slot.current_list->packets.size() >= MAX_PACKET_NUM_PER_LIST) {
    VLOG(1) << "Number of packets reaches MAX_PACKET_NUM_PER_LIST: " << MAX_PACKET_NUM_PER_LIST;
    AddPacketListInfoBuffer(slot);
  }
}

namespace {

// Requests of which the relay needs only the latest of each host. A device may ask for new keys as
// often as it likes, and only the answer to its latest request counts; its packets move its receive
// hop as often as it sends enough of them, and each report carries the hop that the relay then
// keeps. Every other request of a host needs an answer of the relay before the next, or comes from
// what the gateway itself sends.
bool LatestOnly(TeskRelayMsgType type) {
  return type == TESK_RELAY_MSG_ADD_NEW_KEY_REQ || type == TESK_RELAY_MSG_UPDATE_RECV_HOP_REQ;
}

uint64_t LatestKey(uint32_t host_id, TeskRelayMsgType type) {
  return uint64_t{host_id} << 8 | static_cast<uint8_t>(type);
}

// The host that one of the gateway's own messages is about; the keep-alive and the gateway's
// registration have none.
std::optional<uint32_t> HostOf(const RelayPacket& packet) {
  base::BigEndianReader reader(packet.bytes());
  uint8_t type = 0;
  uint32_t host_id = 0;
  if (!reader.Skip(1) || !reader.Read(type) || !reader.Skip(2) || !reader.Read(host_id)) {
    return std::nullopt;
  }
  if (type == TESK_RELAY_MSG_PING || type == TESK_RELAY_MSG_GW_REGI_REQ) return std::nullopt;
  return host_id;
}

}  // namespace

void RelaySendQueue::AddOwnPacket(RelayPacket packet, OwnRequest request) {
  const auto type = static_cast<TeskRelayMsgType>(packet.length > 1 ? packet.data[1] : 0);
  const std::optional<uint32_t> host_id = HostOf(packet);
  request.charge = request.charge.Rebased(OwnCostOf(packet.length) + BarrierCostOf(request.after));
  const bool latest_only = host_id && LatestOnly(type);
  if (latest_only && !first_waiting_) {
    const auto latest = latest_.find(LatestKey(*host_id, type));
    if (latest != latest_.end() && latest->second != partial_own_ &&
        latest->second->number > hosts_[*host_id].last_answered) {
      latest->second->packet = std::move(packet);
      latest->second->request = std::move(request);
      return;
    }
  }
  const bool query = request.query.has_value();
  if (query) DropStaleQueries();
  const uint64_t number = ++last_number_;
  const OwnList::iterator message =
      own_.insert(first_waiting_.value_or(own_.end()),
                  {std::move(packet), type, host_id, std::move(request), number});
  if (host_id) {
    HostMessages& host = hosts_[*host_id];
    ++host.waiting;
    if (latest_only) {
      latest_[LatestKey(*host_id, type)] = message;
    } else {
      host.last_answered = number;
    }
  }
  if (query) {
    queued_queries_.emplace(number, message);
    query_order_.push_back(number);
  }
  on_flush_.Run(NextMessageSequence());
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

void RelaySendQueue::OnBacklogReturn(void* slot) { MaybeResume(*static_cast<RelayBuffer*>(slot)); }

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
  // A write that the socket took whole may still have filled it: the link keeps up again only once
  // the relay has read all that was written.
  int unsent = 0;
  if (holds_back_ && ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0) holds_back_ = false;
  for (GatherBatch(); !vectors_.empty(); GatherBatch()) {
    msghdr header{};
    header.msg_iov = vectors_.data();
    header.msg_iovlen = vectors_.size();
    const ssize_t written = base::RetryOnEintr([&] { return sendmsg(fd, &header, MSG_NOSIGNAL); });
    if (written < 0) {
      if (errno != EAGAIN) return SendResult::kFailed;
      VLOG(1) << "SendTcpOnCtrlThread is blocked on queue " << blocked_queue;
      socket_full_ = true;
      holds_back_ = true;
      return SendResult::kBlocked;
    }
    socket_full_ = false;
    ++tally.writes;
    tally.bytes += written;
    // Lists that came meanwhile have a writer of their own; chasing them would starve the reader.
    // A message that waited for what this write took must not wait for further traffic, though.
    const bool more = finishing_partial_ || own_waits_ || vectors_.size() == kMaxPacketsPerWrite;
    const bool whole = CompleteBatch(written, tally);
    if (!whole) holds_back_ = true;
    if (whole && !more) break;
  }
  return SendResult::kDone;
}

// A packet that a write left unfinished goes on alone. Then the gateway's own messages go first,
// and the slots take turns of about the same bytes, so that a busy thread cannot keep the others
// waiting, whether its records come in lists of many or one at a time.
void RelaySendQueue::GatherBatch() {
  runs_.clear();
  vectors_.clear();
  own_run_.clear();
  finishing_partial_ = partial_own_ != own_.end() || partial_slot_;
  own_waits_ = false;
  if (partial_own_ != own_.end()) return AddOwnToBatch(partial_own_);
  if (partial_slot_) {
    RelayBuffer& buffer = *relay_buffers[*partial_slot_];
    PacketList* list = nullptr;
    CHECK(buffer.ring.front(list));
    const RelayPacket& packet = list->packets[list->completed];
    vectors_.push_back({packet.data.get() + packet.sent, packet.length - packet.sent});
    runs_.push_back({*partial_slot_, list, 1, buffer.turn_credit, *partial_slot_, true});
    return;
  }
  GatherOwn();
  if (vectors_.size() == kMaxPacketsPerWrite) return;
  if (!holds_back_) {
    const size_t own = vectors_.size();
    if (GatherTurns(kMostTurnBytes)) return;
    // More waits than the write takes: the turns decide who waits.
    vectors_.resize(own);
    runs_.clear();
  }
  GatherTurns(std::nullopt);
}

// Each turn adds the same credit to its slot, and takes packets while the credit lasts; the packet
// that ends it may run past it, and the slot owes the rest at its next turn. A slot that runs out
// of packets keeps no credit for later. What a write takes is reckoned here on copies, and only
// what the socket takes counts (CompleteBatch).
bool RelaySendQueue::GatherTurns(std::optional<int64_t> turn_bytes) {
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  if (slot_count == 0) return true;
  credits_.resize(slot_count);
  positions_.assign(slot_count, {});
  for (size_t slot = 0; slot < slot_count; ++slot)
    credits_[slot] = relay_buffers[slot]->turn_credit;
  turn_bytes_ = turn_bytes ? *turn_bytes : TurnBytes(slot_count);
  size_t turn = blocked_queue < slot_count ? blocked_queue : 0;
  bool open = turn_open_;
  // Slots visited since a turn last took a packet, and whether one of them has packets but owes.
  // A round in which every slot with packets owes changes nothing but the credits: the rounds
  // until the first of them may take again are added at once.
  size_t since_taken = 0;
  bool owing = false;
  for (;; turn = (turn + 1) % slot_count, open = false) {
    if (since_taken == slot_count) {
      if (!owing) return true;
      SkipOwingRounds(turn, slot_count);
      since_taken = 0;
      owing = false;
    }
    ++since_taken;
    if (!TurnList(turn)) continue;
    if (!open) credits_[turn] += turn_bytes_;
    const size_t before = vectors_.size();
    if (!TakeTurn(turn, slot_count)) return false;
    if (vectors_.size() > before) {
      since_taken = 0;
      owing = false;
    } else {
      owing = true;
    }
  }
}

int64_t RelaySendQueue::TurnBytes(size_t slot_count) {
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (size_t slot = 0; slot < slot_count; ++slot) {
    if (const PacketList* list = TurnList(slot)) {
      smallest = std::min(smallest, list->packets[positions_[slot].index].length);
    }
  }
  if (smallest == std::numeric_limits<uint64_t>::max()) return kLeastTurnBytes;
  return std::clamp(kRecordsATurn * static_cast<int64_t>(smallest), kLeastTurnBytes,
                    kMostTurnBytes);
}

void RelaySendQueue::SkipOwingRounds(size_t turn, size_t slot_count) {
  int64_t rounds = std::numeric_limits<int64_t>::max();
  for (size_t slot = 0; slot < slot_count; ++slot) {
    if (TurnList(slot)) rounds = std::min(rounds, (turn_bytes_ - credits_[slot]) / turn_bytes_);
  }
  // The round that follows adds one more.
  if (rounds <= 1) return;
  for (size_t slot = 0; slot < slot_count; ++slot) {
    if (!TurnList(slot)) continue;
    credits_[slot] += (rounds - 1) * turn_bytes_;
    runs_.push_back({slot, nullptr, 0, credits_[slot], turn, false});
  }
}

RelaySendQueue::PacketList* RelaySendQueue::TurnList(size_t slot) {
  Position& at = positions_[slot];
  PacketList* list = nullptr;
  for (; relay_buffers[slot]->ring.front_offset(at.depth, list); ++at.depth, at.index = 0) {
    if (at.depth == 0) at.index = std::max(at.index, list->completed);
    if (at.index < list->packets.size()) return list;
  }
  return nullptr;
}

bool RelaySendQueue::TakeTurn(size_t slot, size_t slot_count) {
  int64_t& credit = credits_[slot];
  const size_t first_run = runs_.size();
  PacketList* list = nullptr;
  while (credit > 0 && (list = TurnList(slot))) {
    if (vectors_.size() == kMaxPacketsPerWrite) break;
    VLOG_IF(1, list->packets.size() > MAX_PACKET_NUM_PER_LIST)
        << "TeskRelayCtrl tcp packet list size is overflow ";
    Position& at = positions_[slot];
    Run run{slot, list, 0, credit, slot, true};
    for (; credit > 0 && at.index < list->packets.size(); ++at.index, ++run.count) {
      if (vectors_.size() == kMaxPacketsPerWrite) break;
      const RelayPacket& packet = list->packets[at.index];
      vectors_.push_back({packet.data.get() + packet.sent, packet.length - packet.sent});
      credit -= static_cast<int64_t>(packet.length - packet.sent);
    }
    runs_.push_back(run);
  }
  // The write is full inside the turn, which goes on with the next.
  if (credit > 0 && list) return false;
  if (runs_.size() == first_run) runs_.push_back({slot, nullptr, 0, credit, slot, true});
  runs_.back().next_turn = (slot + 1) % slot_count;
  runs_.back().turn_open = false;
  return vectors_.size() < kMaxPacketsPerWrite;
}

// A socket that takes nothing runs no write that could find them, and a new query must not find
// the link holding more than the budget counts. Queries run out of patience in about the order in
// which they came, so the oldest go first, and a query append costs no walk over the queue.
void RelaySendQueue::DropStaleQueries() {
  while (!query_order_.empty()) {
    const auto found = queued_queries_.find(query_order_.front());
    if (found != queued_queries_.end()) {
      if (!IsStaleQuery(found->second)) return;
      EraseOwn(found->second);
    }
    query_order_.pop_front();
  }
}

bool RelaySendQueue::IsStaleQuery(OwnList::iterator message) const {
  const std::optional<HostQuery>& query = message->request.query;
  if (!query || message == partial_own_ || !query_wanted_ || query_wanted_.Run(*query)) {
    return false;
  }
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
      << "drop host query that waited past its patience, host_id: 0x" << std::hex << query->host_id;
  return true;
}

void RelaySendQueue::GatherOwn() {
  waiting_hosts_.clear();
  for (auto message = own_.begin(); message != own_.end();) {
    if (vectors_.size() == kMaxPacketsPerWrite) return;
    if (IsStaleQuery(message)) {
      message = EraseOwn(message);
      continue;
    }
    if (!MayWrite(*message)) {
      own_waits_ = true;
      if (message->host_id) waiting_hosts_.insert(*message->host_id);
    } else {
      AddOwnToBatch(message);
    }
    ++message;
  }
}

bool RelaySendQueue::MayWrite(const OwnMessage& message) const {
  if (message.host_id && waiting_hosts_.contains(*message.host_id)) return false;
  return std::ranges::all_of(message.request.after.marks, [](const Barrier::Mark& mark) {
    return mark.slot->written >= mark.appended;
  });
}

void RelaySendQueue::AddOwnToBatch(OwnList::iterator message) {
  const RelayPacket& packet = message->packet;
  vectors_.push_back({packet.data.get() + packet.sent, packet.length - packet.sent});
  own_run_.push_back(message);
}

void RelaySendQueue::QueueFirst(const std::function<void()>& queue) {
  first_waiting_ = own_.begin();
  queue();
  first_waiting_.reset();
}

RelaySendQueue::OwnList::iterator RelaySendQueue::EraseOwn(OwnList::iterator message) {
  if (first_waiting_ == message) first_waiting_ = std::next(message);
  if (message->request.query) queued_queries_.erase(message->number);
  if (const std::optional<uint32_t> host_id = message->host_id) {
    const auto latest = latest_.find(LatestKey(*host_id, message->type));
    if (latest != latest_.end() && latest->second == message) latest_.erase(latest);
    const auto host = hosts_.find(*host_id);
    if (host != hosts_.end() && --host->second.waiting == 0) hosts_.erase(host);
  }
  return own_.erase(message);
}

bool RelaySendQueue::CompleteBatch(size_t written, Tally& tally) {
  const char* const mode_name = container_->WorkModeName();
  const auto take = [&](RelayPacket& packet) {
    const size_t taken = std::min(written, packet.length - packet.sent);
    packet.sent += taken;
    written -= taken;
    if (packet.sent < packet.length) return false;
    tryDumpL2PacketSeq(packet.bytes(), mode_name);
    ++tally.packets;
    tally.packet_bytes += packet.length;
    return true;
  };

  partial_own_ = own_.end();
  for (const OwnList::iterator message : own_run_) {
    if (!take(message->packet)) {
      partial_own_ = message;
      return false;
    }
    EraseOwn(message);
  }

  partial_slot_.reset();
  for (const Run& run : runs_) {
    RelayBuffer& buffer = *relay_buffers[run.slot];
    buffer.turn_credit = run.credit;
    blocked_queue = run.slot;
    turn_open_ = true;
    if (run.list) {
      PacketList& list = *run.list;
      for (RelayPacket& packet : std::span(list.packets).subspan(list.completed, run.count)) {
        const size_t before = packet.sent;
        const bool complete = take(packet);
        buffer.turn_credit -= static_cast<int64_t>(packet.sent - before);
        if (!complete) {
          partial_slot_ = run.slot;
          return false;
        }
        ++buffer.written;
        packet.data.reset();
        ++list.completed;
        buffer.backlog.Return(CostOf(packet.length));
      }
      if (list.completed == list.packets.size()) FreeFrontList(buffer);
    }
    if (buffer.ring.is_empty()) buffer.turn_credit = std::min<int64_t>(buffer.turn_credit, 0);
    blocked_queue = run.next_turn;
    turn_open_ = run.turn_open;
  }
  return true;
}

void RelaySendQueue::RewindPartialPacket() {
  holds_back_ = false;
  if (partial_own_ != own_.end()) partial_own_->packet.sent = 0;
  partial_own_ = own_.end();
  // The lost link's part of the packet reached nobody: the turns stand again as they did before
  // the packet began, and the next link charges it whole, once.
  PacketList* list = nullptr;
  if (partial_slot_ && relay_buffers[*partial_slot_]->ring.front(list)) {
    RelayPacket& packet = list->packets[list->completed];
    relay_buffers[*partial_slot_]->turn_credit += static_cast<int64_t>(packet.sent);
    packet.sent = 0;
  }
  partial_slot_.reset();
}

void RelaySendQueue::Discard() {
  FreeLists();
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  for (size_t index = 0; index < slot_count; ++index) MaybeResume(*relay_buffers[index]);
}

void RelaySendQueue::FreeLists() {
  own_.clear();
  hosts_.clear();
  latest_.clear();
  queued_queries_.clear();
  query_order_.clear();
  partial_own_ = own_.end();
  partial_slot_.reset();
  turn_open_ = false;
  const size_t slot_count = claimed_.load(std::memory_order_acquire);
  for (size_t index = 0; index < slot_count; ++index) {
    RelayBuffer& slot = *relay_buffers[index];
    slot.turn_credit = 0;
    for (PacketList* list = nullptr; slot.ring.front(list); FreeFrontList(slot)) {
      for (const RelayPacket& packet : std::span(list->packets).subspan(list->completed)) {
        ++slot.written;
        slot.backlog.Return(CostOf(packet.length));
      }
    }
  }
}

bool RelaySendQueue::FreeFrontList(RelayBuffer& slot) {
  PacketList* list = nullptr;
  if (!slot.ring.pop(list)) return false;
  const size_t charged = list->charged;
  std::default_delete<PacketList>()(list);
  slot.backlog.Return(charged);
  return true;
}
