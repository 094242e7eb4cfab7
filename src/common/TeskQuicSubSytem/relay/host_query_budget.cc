#include "common/TeskQuicSubSytem/relay/host_query_budget.h"

#include <algorithm>

#include "common/TeskQuicSubSytem/address_share.h"
#include "common/util/parameters.h"

namespace {

constexpr std::chrono::seconds kRateInterval{1};

size_t Setting(const Parameter<int>& parameter) {
  return static_cast<size_t>(std::max(parameter.get(), 0));
}

size_t CountOf(const std::map<net::IPAddressNumber, size_t>& counts,
               const net::IPAddressNumber& from) {
  const auto found = counts.find(from);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

HostQueryTicket& HostQueryTicket::operator=(HostQueryTicket&& other) noexcept {
  if (this != &other) {
    Cancel();
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

std::optional<std::chrono::steady_clock::duration> HostQueryTicket::Spend(uint32_t host_id,
                                                                          uint32_t transaction_id) {
  HostQueryBudget* const budget = std::exchange(budget_, nullptr);
  if (!budget) return std::nullopt;
  return budget->Spend(id_, host_id, transaction_id);
}

void HostQueryTicket::Cancel() {
  if (HostQueryBudget* const budget = std::exchange(budget_, nullptr)) budget->Cancel(id_);
}

std::optional<HostQueryTicket> HostQueryBudget::TryReserve(const net::IPAddressNumber& from) {
  std::optional<HostQueryTicket> ticket;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    Refresh(now);
    if (HasRoomFrom(from)) {
      ++begun_in_interval_;
      ++begun_from_[from];
      ++in_flight_from_[from];
      const uint64_t id = next_id_++;
      entries_.emplace(id, Entry{.deadline = now + kHostQueryPatience,
                                 .from = from,
                                 .interval = interval_start_,
                                 .query = {}});
      ticket = HostQueryTicket(this, id);
    } else {
      ++refused_;
    }
  }
  NotifyExpired();
  return ticket;
}

bool HostQueryBudget::HasRoomFrom(const net::IPAddressNumber& from) const {
  const size_t flight_limit = Setting(param_host_query_flight_limit);
  const size_t rate = Setting(param_host_query_rate);
  if (entries_.size() >= flight_limit || begun_in_interval_ >= rate) return false;
  const bool within_flight_share = !CrowdsOthersOut(entries_.size(), flight_limit) ||
                                   CountOf(in_flight_from_, from) < AddressShareOf(flight_limit);
  const bool within_rate_share = !CrowdsOthersOut(begun_in_interval_, rate) ||
                                 CountOf(begun_from_, from) < AddressShareOf(rate);
  return within_flight_share && within_rate_share;
}

std::optional<HostQueryBudget::Clock::duration> HostQueryBudget::Spend(uint64_t id,
                                                                       uint32_t host_id,
                                                                       uint32_t transaction_id) {
  std::optional<Clock::duration> left;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    ForgetExpired(now);
    const auto entry = entries_.find(id);
    if (entry != entries_.end()) {
      const Query query{host_id, transaction_id};
      // A connection that asks again for the same transaction pays once.
      if (const auto earlier = spent_.find(query); earlier != spent_.end()) {
        if (const auto paid = entries_.find(earlier->second); paid != entries_.end()) Erase(paid);
      }
      entry->second.query = query;
      spent_[query] = id;
      left = entry->second.deadline - now;
    }
  }
  NotifyExpired();
  return left;
}

void HostQueryBudget::Cancel(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    if (entry == entries_.end() || entry->second.query) return;
    // Nothing was asked, so the rate has not been spent either.
    if (entry->second.interval == interval_start_) {
      --begun_in_interval_;
      if (const auto from = begun_from_.find(entry->second.from);
          from != begun_from_.end() && --from->second == 0) {
        begun_from_.erase(from);
      }
    }
    Erase(entry);
  }
  NotifyPlaceFreed();
}

void HostQueryBudget::Answered(uint32_t host_id, uint32_t transaction_id) {
  {
    std::lock_guard lock(mutex_);
    const auto query = spent_.find({host_id, transaction_id});
    if (query == spent_.end()) return;
    const auto entry = entries_.find(query->second);
    if (entry == entries_.end()) return;
    Erase(entry);
  }
  NotifyPlaceFreed();
}

bool HostQueryBudget::HasRoom() {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    Refresh(now_());
    room = entries_.size() < Setting(param_host_query_flight_limit) &&
           begun_in_interval_ < Setting(param_host_query_rate);
  }
  NotifyExpired();
  return room;
}

size_t HostQueryBudget::MostAddressesAtShare() {
  return AddressesAtShareOf(Setting(param_host_query_flight_limit)) +
         AddressesAtShareOf(Setting(param_host_query_rate));
}

void HostQueryBudget::SetOnPlaceFreed(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_place_freed_ = std::move(handler);
}

void HostQueryBudget::NotifyPlaceFreed() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_place_freed_;
  }
  if (handler) handler();
}

bool HostQueryBudget::Counts(uint32_t host_id, uint32_t transaction_id) {
  return TimeLeft(host_id, transaction_id).has_value();
}

std::optional<HostQueryBudget::Clock::duration> HostQueryBudget::TimeLeft(uint32_t host_id,
                                                                          uint32_t transaction_id) {
  std::optional<Clock::duration> left;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    ForgetExpired(now);
    if (const auto query = spent_.find({host_id, transaction_id}); query != spent_.end()) {
      left = entries_.at(query->second).deadline - now;
    }
  }
  NotifyExpired();
  return left;
}

void HostQueryBudget::SetOnExpired(std::function<void(std::vector<Query>)> handler) {
  std::lock_guard lock(mutex_);
  on_expired_ = std::move(handler);
}

void HostQueryBudget::SetOnWake(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_wake_ = std::move(handler);
}

void HostQueryBudget::WakeAt(std::optional<Clock::time_point> at) {
  std::lock_guard lock(mutex_);
  wake_at_ = at;
}

void HostQueryBudget::NotifyExpired() {
  // A caller that found expired entries sees its own note, so the others need not take the lock.
  if (!has_expired_.load(std::memory_order_relaxed)) return;
  std::vector<Query> expired;
  std::function<void(std::vector<Query>)> handler;
  std::function<void()> wake;
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    expired.swap(expired_);
    freed = std::exchange(place_expired_, false);
    has_expired_.store(false, std::memory_order_relaxed);
    handler = on_expired_;
    if (std::exchange(wake_due_, false)) wake = on_wake_;
  }
  if (handler && !expired.empty()) handler(std::move(expired));
  // Else a place that ran out of time would wait for the next first packet, while one waits for it.
  if (freed) NotifyPlaceFreed();
  if (wake) wake();
}

size_t HostQueryBudget::in_flight() {
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ForgetExpired(now_());
    count = entries_.size();
  }
  NotifyExpired();
  return count;
}

HostQueryBudget::Clock::time_point HostQueryBudget::RateIntervalEnd() {
  Clock::time_point end;
  {
    std::lock_guard lock(mutex_);
    Refresh(now_());
    end = interval_start_ + kRateInterval;
  }
  NotifyExpired();
  return end;
}

uint64_t HostQueryBudget::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

HostQueryBudget::Clock::time_point HostQueryBudget::now() const {
  std::lock_guard lock(mutex_);
  return now_();
}

void HostQueryBudget::SetClock(Now now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void HostQueryBudget::Erase(std::map<uint64_t, Entry>::iterator entry) {
  if (entry->second.query) spent_.erase(*entry->second.query);
  const auto from = in_flight_from_.find(entry->second.from);
  if (--from->second == 0) in_flight_from_.erase(from);
  entries_.erase(entry);
}

void HostQueryBudget::Refresh(Clock::time_point now) {
  ForgetExpired(now);
  if (now - interval_start_ < kRateInterval) return;
  interval_start_ = now;
  begun_in_interval_ = 0;
  begun_from_.clear();
}

void HostQueryBudget::ForgetExpired(Clock::time_point now) {
  if (wake_at_ && *wake_at_ <= now) {
    wake_at_.reset();
    wake_due_ = true;
    has_expired_.store(true, std::memory_order_relaxed);
  }
  while (!entries_.empty() && entries_.begin()->second.deadline <= now) {
    if (const std::optional<Query>& query = entries_.begin()->second.query) {
      expired_.push_back(*query);
    }
    place_expired_ = true;
    has_expired_.store(true, std::memory_order_relaxed);
    Erase(entries_.begin());
  }
}
