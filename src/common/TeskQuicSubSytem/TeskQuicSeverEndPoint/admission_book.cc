#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/admission_book.h"

#include <string_view>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_records.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/relay/host_query_budget.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_random.h"
#include "net/quic/quic_packets.h"

HostKeys HostKeys::Of(const TeskQuicKeyExchangeManager& keys) {
  if (quic_protocol_encrypt_disabled()) return {net::kNULN, {}, {}};
  CIPHER_SUITE suite;
  keys.GetCipherSuite(suite);
  HostKeys result{net::PacketProtectionTag(suite), {}, {}};
  keys.GetTransportKey(result.key);
  keys.GetOldTransportKey(result.old_key);
  return result;
}

bool ProvesHost(const net::QuicEncryptedPacket& packet, uint64_t next_recv_hop,
                const HostKeys& keys) {
  const uint64_t number = net::get_packet_number_from_header(packet.data(), packet.length());
  if (!net::IsPacketNumberHop(number, next_recv_hop)) return false;
  const std::string_view datagram(packet.data(), packet.length());
  return net::OpensWithTransportKey(datagram, keys.key, keys.algorithm) ||
         (keys.old_key != keys.key &&
          net::OpensWithTransportKey(datagram, keys.old_key, keys.algorithm));
}

bool AdmissionBook::Proof::Proves(const net::QuicEncryptedPacket& packet) const {
  return ProvesHost(packet, next_recv_hop, keys);
}

namespace {

uint64_t NumberOf(const net::QuicEncryptedPacket& packet) {
  return net::get_packet_number_from_header(packet.data(), packet.length());
}

// Of two first packets that both prove the host, the later hop holds it: a device's send hop never
// goes back, while a recording of an attempt that never got in stays where it was.
bool InLaterHop(uint64_t number, uint64_t than) {
  return number / net::kPacketNumberHopSize > than / net::kPacketNumberHopSize;
}

}  // namespace

std::unique_ptr<evtHostQueryRsp> AdmissionBook::KeptAnswer::Copy() const {
  return std::make_unique<evtHostQueryRsp>(*answer);
}

AdmissionBook::AdmissionBook(net::QuicRandom* random)
    : default_random_(random), random_(random), turns_(random) {}

AdmissionBook::~AdmissionBook() {
  while (!kept_.empty()) Erase(kept_.begin());
}

void AdmissionBook::SetRandom(net::QuicRandom* random) {
  random_ = random ? random : default_random_;
  turns_.SetRandom(random_);
}

// Connections.

bool AdmissionBook::HasRoomFrom(const net::IPAddressNumber& address) const {
  return held_by(address) < kAddressShare;
}

size_t AdmissionBook::held_by(const net::IPAddressNumber& address) const {
  const auto found = held_by_address_.find(address);
  return found == held_by_address_.end() ? 0 : found->second;
}

// A stranger can fill the table faster than the relay answers. Whom a full table closes is drawn
// from all that wait, so that a device's connection lives as long, on average, as the stranger's
// rate allows, however the stranger times its packets.
bool AdmissionBook::MakeRoom() {
  if (unestablished_ < kMaxUnestablished) return true;
  while (!waiting_.empty()) {
    Entry* const drawn = waiting_[random_->RandUint64() % waiting_.size()];
    LeaveWaiting(*drawn);
    if (!drawn->server_->AwaitsRelayAnswer() || !drawn->server_->CloseUnlessEstablished()) continue;
    STRANGER_INFO << "AdmissionBook connection_id = 0x" << std::hex
                  << drawn->server_->connection_id()
                  << " closed to make room, still waiting for the relay";
    Release(*drawn);
    drawn->state_ = Entry::State::kEvicted;
    ++evicted_;
    // Its answer may already be on its way to it, behind it the close. What waits beside it stays
    // for that answer to judge, within the bound of all that wait, and goes with it otherwise.
    return true;
  }
  return false;
}

void AdmissionBook::Enter(Entry& entry, TeskQuicServer* server, const net::IPAddressNumber& address,
                          const Proof* proof, uint64_t first_number) {
  CHECK(entry.state_ == Entry::State::kOut);
  entry.state_ = Entry::State::kUnestablished;
  entry.server_ = server;
  entry.address_ = address;
  entry.first_number_ = first_number;
  ++unestablished_;
  ++held_by_address_[address];
  // One that opens with an answer that the relay gave before does not wait for the relay, so a
  // full table cannot close it.
  if (!proof) {
    entry.slot_ = static_cast<uint32_t>(waiting_.size());
    waiting_.push_back(&entry);
    return;
  }
  Beside& beside = beside_[&entry];
  beside.proof = *proof;
  beside.answered = true;
  beside.goes_on_proven = true;
  beside.proven_number = first_number;
}

// Until it has taken something under its keys, an established connection may be a recording's,
// and the host's later attempt displaces it: the answer that it had judges that attempt. Only a
// successor that displaced it already waits on.
void AdmissionBook::Establish(Entry& entry) {
  Release(entry);
  LeaveWaiting(entry);
  entry.state_ = Entry::State::kEstablished;
  const auto beside = beside_.find(&entry);
  if (beside == beside_.end()) return;
  beside->second.newcomers.clear();
  if (entry.server_->heard_since_hello() && !beside->second.successor) beside_.erase(beside);
}

void AdmissionBook::HeardSinceHello(Entry& entry) {
  const auto beside = beside_.find(&entry);
  if (entry.state_ == Entry::State::kEstablished && beside != beside_.end() &&
      !beside->second.successor) {
    beside_.erase(beside);
  }
}

std::unique_ptr<Newcomer> AdmissionBook::Leave(Entry& entry) {
  Release(entry);
  LeaveWaiting(entry);
  entry.state_ = Entry::State::kOut;
  const auto beside = beside_.find(&entry);
  if (beside == beside_.end()) return nullptr;
  std::unique_ptr<Newcomer> successor = std::move(beside->second.successor);
  beside_.erase(beside);
  return successor;
}

void AdmissionBook::Release(Entry& entry) {
  if (entry.state_ != Entry::State::kUnestablished) return;
  --unestablished_;
  const auto held = held_by_address_.find(entry.address_);
  if (--held->second == 0) held_by_address_.erase(held);
}

void AdmissionBook::LeaveWaiting(Entry& entry) {
  if (entry.slot_ == Entry::kNoSlot) return;
  Entry* const last = waiting_.back();
  waiting_[entry.slot_] = last;
  last->slot_ = entry.slot_;
  waiting_.pop_back();
  entry.slot_ = Entry::kNoSlot;
}

// First packets of a host that another connection holds.

AdmissionBook::Verdict AdmissionBook::Judge(uint32_t host_id, const Entry* holder,
                                            const net::QuicEncryptedPacket& packet) {
  const Proof* proof = nullptr;
  if (const KeptAnswer* kept = Kept(host_id)) {
    proof = &kept->proof;
  } else if (holder) {
    const auto beside = beside_.find(holder);
    if (beside != beside_.end() && beside->second.proof) proof = &*beside->second.proof;
  }
  if (!proof) return Verdict::kUnjudged;
  return proof->Proves(packet) ? Verdict::kProven : Verdict::kRefused;
}

bool AdmissionBook::Displaceable(const Entry& holder) const {
  if (!holder.unestablished() || holder.server_->IsEstablished()) return false;
  const auto beside = beside_.find(&holder);
  return beside == beside_.end() || !beside->second.successor;
}

bool AdmissionBook::Displace(Entry& holder, Newcomer successor) {
  if (holder.server_->IsEstablished()) return DisplaceUnheard(holder, std::move(successor));
  if (!Displaceable(holder)) return false;
  if (const auto known = beside_.find(&holder);
      known != beside_.end() && known->second.goes_on_proven &&
      !InLaterHop(NumberOf(*successor.packet), known->second.proven_number)) {
    return false;
  }
  if (!holder.server_->CloseUnlessEstablished()) return false;
  Beside& beside = beside_[&holder];
  beside.successor = std::make_unique<Newcomer>(std::move(successor));
  beside.newcomers.clear();
  return true;
}

bool AdmissionBook::DisplaceUnheard(Entry& holder, Newcomer successor) {
  if (holder.state_ == Entry::State::kOut || holder.state_ == Entry::State::kEvicted) return false;
  const auto known = beside_.find(&holder);
  if (known != beside_.end() && known->second.successor) return false;
  if (!InLaterHop(NumberOf(*successor.packet), holder.first_number_)) return false;
  if (!holder.server_->CloseUnlessHeardSinceHello()) return false;
  Beside& beside = beside_[&holder];
  beside.successor = std::make_unique<Newcomer>(std::move(successor));
  beside.newcomers.clear();
  return true;
}

bool AdmissionBook::WaitBeside(Entry& holder, Newcomer newcomer) {
  if (!Displaceable(holder)) return false;
  Beside& beside = beside_[&holder];
  // A datagram under the holder's own id that came while the answer was on its way here, or while
  // its judgement went back. Behind a first packet that fails, the device's hello opens as soon as
  // the holder is gone, unless the holder has been established by then. Behind one that proves the
  // host it is that hello again: a successor under the same id would follow the holder's close to
  // the device, and the device would hear no answer.
  if (beside.answered) {
    return !beside.goes_on_proven && beside.proof && beside.proof->Proves(*newcomer.packet) &&
           Displace(holder, std::move(newcomer));
  }
  if (beside.newcomers.size() >= kMaxNewcomersOfHost) {
    beside.newcomers.erase(beside.newcomers.begin());
    given_way_.fetch_add(1, std::memory_order_relaxed);
  }
  beside.newcomers.push_back(std::move(newcomer));
  return true;
}

std::optional<CountedPlace> AdmissionBook::TakeNewcomerPlace() {
  if (waiting_newcomers_.fetch_add(1) >= kMaxWaitingNewcomers) {
    waiting_newcomers_.fetch_sub(1);
    return std::nullopt;
  }
  return CountedPlace(waiting_newcomers_);
}

// Answers.

const AdmissionBook::KeptAnswer* AdmissionBook::Kept(uint32_t host_id) {
  ForgetExpired();
  const auto found = kept_.find(host_id);
  return found == kept_.end() ? nullptr : &found->second;
}

// The order of keeping is the order of expiry, so the oldest says when the next one goes.
void AdmissionBook::ForgetExpired() {
  const std::chrono::milliseconds hold(param_host_answer_hold_ms.get());
  const std::chrono::steady_clock::time_point now = Now();
  while (!kept_order_.empty()) {
    const auto oldest = kept_.find(kept_order_.front());
    if (now - oldest->second.kept_at < hold) return;
    Erase(oldest);
  }
}

std::optional<AdmissionBook::HoldEnd> AdmissionBook::ForgetExpiredUntilNext() {
  ForgetExpired();
  if (kept_order_.empty()) return std::nullopt;
  const std::chrono::steady_clock::time_point at =
      kept_.at(kept_order_.front()).kept_at +
      std::chrono::milliseconds(param_host_answer_hold_ms.get());
  return HoldEnd{at, at - Now()};
}

std::unique_ptr<Newcomer> AdmissionBook::KeepAnswer(Entry* holder, uint64_t holder_id,
                                                    std::unique_ptr<evtHostQueryRsp> answer,
                                                    Proof proof,
                                                    std::optional<uint64_t> proven_number) {
  Keep(std::move(answer), proof);
  if (!holder) return nullptr;
  if (IsEvicted(*holder)) {
    SucceedEvicted(*holder, proof, proven_number);
    return nullptr;
  }
  if (!holder->unestablished()) return nullptr;
  Beside& beside = beside_[holder];
  beside.answered = true;
  std::vector<Newcomer> waiting = std::exchange(beside.newcomers, {});
  beside.proof = std::move(proof);
  beside.goes_on_proven = proven_number.has_value();
  beside.proven_number = proven_number.value_or(0);
  const auto strongest = Strongest(waiting, *beside.proof, holder_id, proven_number);
  if (strongest == waiting.end()) return nullptr;
  if (strongest->connection_id != holder_id) {
    static_cast<void>(Displace(*holder, std::move(*strongest)));
    return nullptr;
  }
  beside.goes_on_proven = true;
  beside.proven_number = NumberOf(*strongest->packet);
  return std::make_unique<Newcomer>(std::move(*strongest));
}

std::vector<Newcomer>::iterator AdmissionBook::Strongest(std::vector<Newcomer>& waiting,
                                                         const Proof& proof, uint64_t own_id,
                                                         std::optional<uint64_t> beyond) {
  auto strongest = waiting.end();
  uint64_t strongest_number = 0;
  for (auto newcomer = waiting.begin(); newcomer != waiting.end(); ++newcomer) {
    const uint64_t number = NumberOf(*newcomer->packet);
    if (beyond && !InLaterHop(number, *beyond)) continue;
    if (!proof.Proves(*newcomer->packet)) continue;
    if (strongest != waiting.end()) {
      if (InLaterHop(strongest_number, number)) continue;
      const bool same_hop = !InLaterHop(number, strongest_number);
      if (same_hop && strongest->connection_id != own_id && newcomer->connection_id == own_id) {
        continue;
      }
    }
    strongest = newcomer;
    strongest_number = number;
  }
  return strongest;
}

// A holder closed to make room had its answer all the same. Of what waited beside it, the latest
// in the latest hop that proves the host, under any id, is the device's latest attempt, and opens
// the host's next connection once the holder has gone; unless the holder's own first packet proves
// the host from that hop or a later one, when it was the device's latest attempt itself, and the
// device's next hello opens with the answer.
void AdmissionBook::SucceedEvicted(const Entry& holder, const Proof& proof,
                                   std::optional<uint64_t> proven_number) {
  const auto beside = beside_.find(&holder);
  if (beside == beside_.end()) return;
  std::vector<Newcomer> waiting = std::exchange(beside->second.newcomers, {});
  beside->second.answered = true;
  if (beside->second.successor) return;
  const auto strongest = Strongest(waiting, proof, /*own_id=*/0, proven_number);
  if (strongest == waiting.end()) return;
  beside->second.successor = std::make_unique<Newcomer>(std::move(*strongest));
}

void AdmissionBook::Keep(std::unique_ptr<evtHostQueryRsp> answer, Proof proof) {
  const uint32_t host_id = answer->host_id;
  Forget(host_id);
  ForgetExpired();
  if (kept_.size() >= kMaxKeptAnswers) Erase(kept_.find(kept_order_.front()));

  KeptAnswer kept;
  kept.proof = std::move(proof);
  kept.kept_at = Now();
  kept.answer = std::move(answer);
  kept.order = kept_order_.insert(kept_order_.end(), host_id);
  kept_.emplace(host_id, std::move(kept));
}

std::chrono::steady_clock::time_point AdmissionBook::Now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

void AdmissionBook::Forget(uint32_t host_id) {
  const auto found = kept_.find(host_id);
  if (found != kept_.end()) Erase(found);
}

// Its keys are wiped as they go.
void AdmissionBook::Erase(std::unordered_map<uint32_t, KeptAnswer>::iterator kept) {
  kept_order_.erase(kept->second.order);
  kept_.erase(kept);
}
