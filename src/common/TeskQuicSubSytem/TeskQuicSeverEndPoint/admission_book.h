#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/address_turns.h"
#include "common/TeskQuicSubSytem/address_share.h"
#include "common/TeskQuicSubSytem/keys/wiped_string.h"
#include "net/base/ip_address_number.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/quic_tag.h"

namespace net {
class QuicEncryptedPacket;
class QuicRandom;
}  // namespace net

class HostQueryBudget;
class TeskQuicServer;
class TeskQuicKeyExchangeManager;
struct evtHostQueryRsp;

// The transport keys that a host's first packet must open with. Each copy wipes its own.
struct HostKeys {
  net::QuicTag algorithm = 0;
  WipedString key;
  WipedString old_key;

  static HostKeys Of(const TeskQuicKeyExchangeManager& keys);
};

// Whether a first packet continues the host's packet numbers after `next_recv_hop` and opens with
// its current or previous transport key. The one rule by which first packets of a host are judged,
// by the endpoint against a kept answer and by a connection against its own.
bool ProvesHost(const net::QuicEncryptedPacket& packet, uint64_t next_recv_hop,
                const HostKeys& keys);

// One unit of a count, for as long as it lives.
class CountedPlace {
 public:
  CountedPlace() = default;
  explicit CountedPlace(std::atomic<size_t>& count) : count_(&count) {}
  CountedPlace(CountedPlace&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  CountedPlace& operator=(CountedPlace&& other) noexcept {
    Release();
    count_ = std::exchange(other.count_, nullptr);
    return *this;
  }
  CountedPlace(const CountedPlace&) = delete;
  CountedPlace& operator=(const CountedPlace&) = delete;
  ~CountedPlace() { Release(); }

 private:
  void Release() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
  }
  std::atomic<size_t>* count_ = nullptr;
};

// A datagram that waits beside a connection's first packet for the relay's answer: a first packet
// that names the connection's host under another connection id, or a later datagram under the
// connection's own.
struct Newcomer {
  net::IPEndPoint self_address;
  net::IPEndPoint peer_address;
  uint64_t connection_id = 0;
  std::unique_ptr<net::QuicEncryptedPacket> packet;
  CountedPlace place;  // Among all that wait.
};

// What the endpoint holds for first packets that have not proved themselves: the connections that
// had no hello accepted, with the addresses that sent them and the order of eviction, the
// datagrams that wait beside them for the relay's answer and the newcomers chosen to follow them,
// and the relay's answers kept per host. Whatever a stranger can make the gateway hold for first
// packets is bounded and counted here, and judged here.
//
// Owned by the endpoint. Dispatch loop only, except where a method says otherwise.
class AdmissionBook {
 public:
  // Connections that have had no hello accepted.
  static constexpr size_t kMaxUnestablished = 16'384;
  // Of those, what one address (without its port) may hold.
  static constexpr size_t kAddressShare = AddressShareOf(kMaxUnestablished);
  // Datagrams that wait beside one connection's first packet; the oldest gives way.
  static constexpr size_t kMaxNewcomersOfHost = 16;
  // Datagrams that wait for a connection's relay answer, all connections together.
  static constexpr size_t kMaxWaitingNewcomers = 4'096;
  // Hosts whose relay answer is kept.
  static constexpr size_t kMaxKeptAnswers = 4'096;

  // A connection's place in the book. Lives in the endpoint's record of the connection, and only
  // the book changes it.
  class Entry {
   public:
    bool unestablished() const { return state_ == State::kUnestablished; }

   private:
    friend class AdmissionBook;
    enum class State : uint8_t { kOut, kUnestablished, kEvicted, kEstablished };
    static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

    // In this order the entry packs into 40 bytes: every connection has one.
    TeskQuicServer* server_ = nullptr;
    net::IPAddressNumber address_;
    State state_ = State::kOut;
    uint32_t slot_ = kNoSlot;    // In waiting_, which kMaxUnestablished bounds.
    uint64_t first_number_ = 0;  // Of the first packet that it opened with.
  };

  // What judging a host's first packet needs from the relay's answer.
  struct Proof {
    HostKeys keys;
    uint64_t next_recv_hop = 0;

    bool Proves(const net::QuicEncryptedPacket& packet) const;
  };

  // A relay answer as the book keeps it: its proof, and the answer for the connection that it
  // admits.
  struct KeptAnswer {
    std::unique_ptr<evtHostQueryRsp> answer;
    Proof proof;
    std::chrono::steady_clock::time_point kept_at;
    std::list<uint32_t>::iterator order;

    // Its keys are wiped when it goes, as the kept one's are.
    std::unique_ptr<evtHostQueryRsp> Copy() const;
  };

  // What the book makes of a host's first packet.
  enum class Verdict : uint8_t {
    kUnjudged,  // The relay has not answered for the host: it may wait beside its holder.
    kProven,    // It continues the host's packet numbers and opens with its keys.
    kRefused,   // Anything else: it holds nothing and asks nothing.
  };

  explicit AdmissionBook(net::QuicRandom* random);
  AdmissionBook(const AdmissionBook&) = delete;
  AdmissionBook& operator=(const AdmissionBook&) = delete;
  ~AdmissionBook();

  // Connections.

  // Whether a first packet from `address` may open a connection that asks the relay.
  bool HasRoomFrom(const net::IPAddressNumber& address) const;
  // False when the table is full and none of its connections waits for the relay any more.
  // Otherwise one of those, chosen at random, has been closed if the table was full.
  bool MakeRoom();
  // The connection's first packet is numbered `first_number`. With `proof` when the connection
  // opens with an answer that the relay gave before, by which that packet proves the host.
  void Enter(Entry& entry, TeskQuicServer* server, const net::IPAddressNumber& address,
             const Proof* proof, uint64_t first_number = 0);
  // A hello was accepted. What judges the host's first packets stays until the connection has
  // taken a packet under its keys since.
  void Establish(Entry& entry);
  void HeardSinceHello(Entry& entry);
  // Returns the newcomer chosen to open the host's next connection, if any.
  std::unique_ptr<Newcomer> Leave(Entry& entry);

  size_t unestablished_count() const { return unestablished_; }
  size_t evicted_count() const { return evicted_; }
  // Closed to make room, and not yet removed.
  bool IsEvicted(const Entry& entry) const { return entry.state_ == Entry::State::kEvicted; }
  size_t held_by(const net::IPAddressNumber& address) const;

  // First packets of a host that another connection holds.

  // By the host's kept answer, or else by the answer that its holder had, if any.
  Verdict Judge(uint32_t host_id, const Entry* holder, const net::QuicEncryptedPacket& packet);
  // Whether a newcomer may still take the holder's place: the holder has had no hello accepted,
  // was not closed to make room, and has no successor yet.
  bool Displaceable(const Entry& holder) const;
  // A proven newcomer opens once the holder is gone. False, and nothing changed, unless the holder
  // was displaceable and now closes. A holder that goes on with a first packet that proves the
  // host is displaced only by one of a later hop; so is one whose hello was accepted, and only
  // while it has taken nothing under its keys since, as a recording of an attempt that never got in
  // takes nothing: the device's later attempt proves the host from a later hop.
  bool Displace(Entry& holder, Newcomer successor);
  // Until the holder's answer; after it, one that proves the host displaces a holder that goes on
  // with a first packet that fails. False, and the newcomer dropped, when it does not prove the
  // host, when the holder goes on with one that does, or when the holder can no longer be
  // displaced.
  bool WaitBeside(Entry& holder, Newcomer newcomer);
  // Takes a place among all that wait; empty when there is no room. Any thread.
  std::optional<CountedPlace> TakeNewcomerPlace();
  size_t waiting_newcomer_count() const { return waiting_newcomers_.load(); }
  // Pushed out of a full list of a connection by later ones. Any thread.
  size_t given_way_count() const { return given_way_.load(std::memory_order_relaxed); }

  // Answers.

  // The relay has answered `holder`, which has not authenticated: the answer is kept for the host,
  // and judges what waits beside the holder. Of the first packets that prove the host, the one in
  // the latest hop holds it, as a device's send hop never goes back; a tie keeps the holder, when
  // its own first packet proves the host (`proven_number` is then that packet's number). Among
  // the rest, the last under another connection id is the device's latest attempt, and displaces
  // the holder; else the last under the holder's own id is returned, for the holder to take in
  // its place. Of a holder closed to make room, the last in the latest hop, under any id, follows
  // it. Null `holder`: it has gone meanwhile.
  std::unique_ptr<Newcomer> KeepAnswer(Entry* holder, uint64_t holder_id,
                                       std::unique_ptr<evtHostQueryRsp> answer, Proof proof,
                                       std::optional<uint64_t> proven_number);
  // Null when none is kept, or the one kept is older than the hold time.
  const KeptAnswer* Kept(uint32_t host_id);
  // The answers age by the clock that times the host queries. Without it, by the steady clock.
  void TimeBy(const HostQueryBudget* budget) { clock_ = budget; }
  void Forget(uint32_t host_id);
  size_t kept_answer_count() const { return kept_.size(); }
  // The same, once those past their hold time are forgotten.
  size_t live_kept_answer_count() {
    ForgetExpired();
    return kept_.size();
  }
  // When the hold of the oldest answer that stays ends, by the clock that the answers age by, and
  // how long that is from now.
  struct HoldEnd {
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::duration left;
  };
  // Forgets the answers past their hold time. Nothing when none stays.
  std::optional<HoldEnd> ForgetExpiredUntilNext();

  // First packets that wait for room in the host queries' bounds.
  AddressTurns& turns() { return turns_; }
  const AddressTurns& turns() const { return turns_; }

  // For tests, which make the choice of eviction and replacement repeatable. Null restores the
  // default.
  void SetRandom(net::QuicRandom* random);

 private:
  // What the book holds beside one connection.
  struct Beside {
    std::vector<Newcomer> newcomers;
    std::unique_ptr<Newcomer> successor;
    // The answer that the connection had, or will have without asking: nothing waits after it.
    std::optional<Proof> proof;
    bool answered = false;
    // The connection goes on with a first packet that proves the host, numbered thus, so a
    // datagram under its own id is the device's hello again, which the connection answers itself.
    bool goes_on_proven = false;
    uint64_t proven_number = 0;
  };

  void Release(Entry& entry);
  bool DisplaceUnheard(Entry& holder, Newcomer successor);
  void LeaveWaiting(Entry& entry);
  void Keep(std::unique_ptr<evtHostQueryRsp> answer, Proof proof);
  // `proven_number` is that of the holder's own first packet, if that proves the host.
  void SucceedEvicted(const Entry& holder, const Proof& proof,
                      std::optional<uint64_t> proven_number);
  // The latest in the latest hop of those that prove the host, past `beyond` if given; among
  // those of one hop, the last under another id than `own_id` comes first.
  static std::vector<Newcomer>::iterator Strongest(std::vector<Newcomer>& waiting,
                                                   const Proof& proof, uint64_t own_id,
                                                   std::optional<uint64_t> beyond);
  std::chrono::steady_clock::time_point Now() const;
  void ForgetExpired();
  void Erase(std::unordered_map<uint32_t, KeptAnswer>::iterator kept);

  net::QuicRandom* const default_random_;
  net::QuicRandom* random_;

  size_t unestablished_ = 0;
  size_t evicted_ = 0;
  std::map<net::IPAddressNumber, size_t> held_by_address_;
  // Unestablished connections that may still wait for the relay, in no order. Some may have had
  // their answer since; they leave when a draw finds them.
  std::vector<Entry*> waiting_;
  // Only for connections that have had something to hold.
  std::unordered_map<const Entry*, Beside> beside_;

  std::atomic<size_t> waiting_newcomers_{0};
  std::atomic<size_t> given_way_{0};

  std::unordered_map<uint32_t, KeptAnswer> kept_;
  std::list<uint32_t> kept_order_;          // Oldest first, which is also the order of expiry.
  const HostQueryBudget* clock_ = nullptr;  // Whose clock the answers age by.

  AddressTurns turns_;
};
