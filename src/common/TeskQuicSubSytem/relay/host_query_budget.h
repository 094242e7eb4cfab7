#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/base/ip_address_number.h"

// How long a host query counts against the budget below, and so how long its connection waits for
// the relay's answer. Only the budget reads it, on its own clock: a connection learns from the
// budget what is left of its query's patience, and gives up when the budget stops counting it.
inline constexpr std::chrono::seconds kHostQueryPatience{10};

class HostQueryBudget;

// The right to send one host query. Until it is spent on a query it gives its place back when it
// goes, and its part of the rate too, since the relay was never asked; once spent, the query counts
// until its answer comes or its patience runs out, whatever becomes of the connection that made it.
// Move-only; any thread.
class HostQueryTicket {
 public:
  HostQueryTicket() = default;
  HostQueryTicket(HostQueryTicket&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), id_(other.id_) {}
  HostQueryTicket& operator=(HostQueryTicket&& other) noexcept;
  ~HostQueryTicket() { Cancel(); }

  explicit operator bool() const { return budget_ != nullptr; }
  // The query that the ticket pays for, and what is left of its patience. Nothing when the ticket
  // is empty or has run out of patience before it was spent: the link would not write the query.
  std::optional<std::chrono::steady_clock::duration> Spend(uint32_t host_id,
                                                           uint32_t transaction_id);

 private:
  friend class HostQueryBudget;
  HostQueryTicket(HostQueryBudget* budget, uint64_t id) : budget_(budget), id_(id) {}
  void Cancel();

  HostQueryBudget* budget_ = nullptr;
  uint64_t id_ = 0;
};

// The host queries of connections that nobody has admitted yet. Anyone can send a first packet, so
// what those cost the relay link is bounded apart from the traffic of the hosts already in: by
// `system:host_query_flight_limit` queries that wait for their answers, and by
// `system:host_query_rate` queries begun in each second. Once half of either is taken, one address
// (without its port) may take no more than its share of it. A first packet that finds no room gets
// no connection until a place comes free (the endpoint keeps it for its address's turn, or drops
// it). Owned by the relay link; any thread.
class HostQueryBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // A spent query: host id and transaction id.
  using Query = std::pair<uint32_t, uint32_t>;

  explicit HostQueryBudget(Now now = Clock::now) : now_(std::move(now)) {}
  HostQueryBudget(const HostQueryBudget&) = delete;
  HostQueryBudget& operator=(const HostQueryBudget&) = delete;

  // For a first packet from `from`. Nothing when the bounds leave no room now.
  std::optional<HostQueryTicket> TryReserve(const net::IPAddressNumber& from);
  // The relay has answered this query, whichever connection it was for.
  void Answered(uint32_t host_id, uint32_t transaction_id);
  // Whether a spent query still counts: it has neither been answered nor run out of patience. The
  // link drops a query that no longer counts before writing it, so that what it holds of queries
  // stays within the flight limit.
  bool Counts(uint32_t host_id, uint32_t transaction_id);
  // What is left of a spent query's patience; nothing once it no longer counts.
  std::optional<Clock::duration> TimeLeft(uint32_t host_id, uint32_t transaction_id);
  // Called, on the thread that found them and with no lock held, with the spent queries that have
  // just run out of patience, so that their connections give up waiting at that moment. Whoever
  // calls the budget finds them; a connection that waits calls it when their time has come.
  void SetOnExpired(std::function<void(std::vector<Query>)> handler);

  size_t in_flight();
  // Whether the bounds leave room now for a query from some address.
  bool HasRoom();
  // How many addresses the bounds can hold to their shares at once, both bounds together. While
  // the bounds have room, an address beyond as many that are refused is refused for no share.
  static size_t MostAddressesAtShare();
  // Called, on the thread that gave a place back and with no lock held, whenever an answer or a
  // ticket that was not spent gives one back. Places that run out of time free themselves, and
  // are found by the next caller, which then calls it too.
  void SetOnPlaceFreed(std::function<void()> handler);
  // Called, on the thread that found it and with no lock held, once the clock has reached the time
  // last given to WakeAt, which is then forgotten: found, as the queries that run out of patience
  // are, by whoever calls the budget. What else ages by this clock, such as the answers that the
  // endpoint keeps, wakes by it, also when a test moves it by hand.
  void SetOnWake(std::function<void()> handler);
  void WakeAt(std::optional<Clock::time_point> at);
  // When the rate's interval under way ends, by the clock below: one that is over has been begun
  // anew, so the end is always still to come. A place of the rate comes free then by the clock
  // alone, and no handler hears of it.
  Clock::time_point RateIntervalEnd();
  // The first packets turned away so far.
  uint64_t refused() const;

  // The clock that times the queries, and the answers that the endpoint keeps. Tests set it, and
  // move time on by hand.
  Clock::time_point now() const;
  void SetClock(Now now);

 private:
  friend class HostQueryTicket;
  struct Entry {
    Clock::time_point deadline;
    net::IPAddressNumber from;
    Clock::time_point interval;  // The start of the rate's interval that it was counted in.
    std::optional<Query> query;  // Once spent.
  };

  std::optional<Clock::duration> Spend(uint64_t id, uint32_t host_id, uint32_t transaction_id);
  void Cancel(uint64_t id);
  // With the mutex held.
  bool HasRoomFrom(const net::IPAddressNumber& from) const;
  void Erase(std::map<uint64_t, Entry>::iterator entry);
  // With the mutex held. The spent ones are noted for NotifyExpired.
  void ForgetExpired(Clock::time_point now);
  // With the mutex held: expired queries gone, and the rate's interval begun anew when it is over.
  void Refresh(Clock::time_point now);
  void NotifyPlaceFreed();
  // Without the mutex, after each call that may have forgotten expired queries.
  void NotifyExpired();

  mutable std::mutex mutex_;
  Now now_;
  uint64_t next_id_ = 1;
  // By id, which is also the order of their deadlines.
  std::map<uint64_t, Entry> entries_;
  std::map<Query, uint64_t> spent_;
  std::map<net::IPAddressNumber, size_t> in_flight_from_;
  Clock::time_point interval_start_{};
  size_t begun_in_interval_ = 0;
  std::map<net::IPAddressNumber, size_t> begun_from_;  // In this interval.
  uint64_t refused_ = 0;
  std::function<void()> on_place_freed_;
  std::vector<Query> expired_;
  bool place_expired_ = false;            // Since the last NotifyExpired.
  std::atomic<bool> has_expired_{false};  // Whether expired_ holds any, or a place ran out.
  std::function<void(std::vector<Query>)> on_expired_;
  std::optional<Clock::time_point> wake_at_;
  bool wake_due_ = false;  // Since the last NotifyExpired.
  std::function<void()> on_wake_;
};
