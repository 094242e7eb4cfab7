// The listening socket and the admission of new connections.

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_records.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_dispatcher.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/crypto/crypto_handshake.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_config.h"
#include "service/statistic/report_control.h"

namespace {

// Waiting connections that leave the allocator holding several megabytes once they have gone.
constexpr size_t kCrowdBeforeTrim = 256;

constexpr int kUdpInterfaceIndex = 0;

std::string DescribeAddresses(const net::IPEndPoint& from, const net::IPEndPoint& to) {
  return "IP: [" + from.ToString() + "->" + to.ToString();
}

std::string DescribeDatagram(int fd, const net::IPEndPoint& self, const net::IPEndPoint& peer,
                             uint64_t connection_id) {
  std::ostringstream text;
  text << DescribeAddresses(peer, self) << "], udp_fd: " << fd << " connection_id = 0x" << std::hex
       << connection_id;
  return text.str();
}

}  // namespace

TeskQuicSeverEndPoint::TeskQuicSeverEndPoint(QuicEngine* engine)
    : engine_(engine),
      layer_(engine->getLayer()),
      helper_(std::make_unique<net::TeskQuicConnectionHelper>(engine)),
      config_(std::make_unique<net::QuicConfig>()),
      crypto_config_(std::make_unique<net::QuicCryptoConfig>()),
      book_(helper_->GetRandomGenerator()) {
  if (layer_ == TESK_LAYER_1) config_->SetInitialReceivedConnectionOptions({net::kAFCW});
  RegisterAsReporter();
}

TeskQuicSeverEndPoint::~TeskQuicSeverEndPoint() = default;

void TeskQuicSeverEndPoint::RegisterAsReporter() {
  // An app server's users are those of its layer 2.
  if (layer_ == TESK_LAYER_1 && engine_->WorkMode() == APP_CLIENT_MODE) return;
  const StatisticItem detail =
      layer_ == TESK_LAYER_2 ? kRttStatistic : kServerEndpointCounterStatistic;
  ReportControl::GetInstance()->RegisterReporter(this, 2, kTotalOnlineUser, detail);
}

uint32_t TeskQuicSeverEndPoint::createEndpoint(const net::IPEndPoint& address) {
  TeskEpollProxy* const proxy = engine_->epoll_proxy();
  const int fd = proxy->CreateUdpSocket(kUdpInterfaceIndex, kDirectionDUL);
  uint16_t port = 0;
  const int result = fd < 0 ? fd : proxy->bindLocalAddr(fd, this, address, port);
  if (result != 0) {
    // A port that another process holds is an operator's matter; the caller decides.
    LOG(ERROR) << LogPrefix(__func__) << "cannot listen on UDP " << address.ToString() << ": "
               << std::strerror(errno);
    return 0;
  }

  const uint32_t number = ++endpoint_count_;
  auto dispatcher = std::make_unique<net::TeskQuicDispatcher>(
      this, *config_, crypto_config_.get(), net::QuicSupportedVersions(), helper_.get());
  dispatchers_by_address_[net::IPEndPoint(address.address(), port)] = dispatcher.get();
  dispatchers_by_number_[number] = std::move(dispatcher);
  // Not in the constructor, which runs before the pool has its threads.
  if (!counters_) counters_.emplace(QuicThreadPoolGetThreadCount());
  // Nor this, which runs before the engine has its relay link.
  if (TeskRelay* const relay = layer_ == TESK_LAYER_1 ? engine_->Relay() : nullptr) {
    TimeQueriesBy(relay->GetRelayCtrl()->host_query_budget());
  }

  // Last: datagrams are arriving already, and are dropped until the loop is known.
  base::MessageLoop* const loop = engine_->low_socket_port()->get_runtime_loop(fd);
  dispatch_loop_.store(loop, std::memory_order_release);
  VLOG(0) << LogPrefix(__func__) << "udp_fd:" << fd << " on IP:" << address.ToString()
          << " thread name:" << loop->thread_name();
  return number;
}

void TeskQuicSeverEndPoint::GetJWSKeyPair(const std::string& name, std::string& first,
                                          std::string& second, uint32_t& value) {
  engine_->container()->GetJWSKeyPair(name, first, second, value);
}

// The receive path.

void TeskQuicSeverEndPoint::ClearReserveBits(char* data) {
  data[0] = static_cast<char>(data[0] & net::PACKET_PUBLIC_FLAGS_MAX);
}

bool TeskQuicSeverEndPoint::processSocketDataIn(int fd, const net::IPEndPoint& self,
                                                const net::IPEndPoint& peer, char* data,
                                                int length) {
  const uint64_t connection_id = PeekConnectionId(data, length);
  const auto prefix = [&](const char* from, const char* to) {
    return AccessPrefix(from, to, "processSocketDataIn") +
           DescribeDatagram(fd, self, peer, connection_id);
  };
  if (!getDispatchThread()) {
    STRANGER_INFO << AccessPrefix("EpollProxy", kThisEngine, __func__)
                  << DescribeAddresses(peer, self) << "], udp_fd: " << fd
                  << "has no endpoint to process data!!!";
    return true;
  }
  if (length < 1) return true;
  ClearReserveBits(data);
  CheckRunOnDispatchThread();

  // These were queued before the port learnt the connection's own descriptor.
  if (connections_by_id_.contains(connection_id)) {
    STRANGER_INFO << prefix("EpollProxy", kThisEngine) << " QuicServer is processing!!!";
    return true;
  }
  const auto found = dispatchers_by_address_.find(self);
  if (found == dispatchers_by_address_.end()) {
    STRANGER_INFO << prefix("EpollProxy", kThisEngine)
                  << ", TeskQuicSeverEndPoint is NOT created as this IP: " << self.ToString();
    return true;
  }
  if (data[0] & net::PACKET_PUBLIC_FLAGS_RST) {
    STRANGER_INFO << prefix(kThisEngine, "EpollLowport") << ", public reset";
    processInvalidQuicPacket(connection_id);
    return true;
  }

  STRANGER_INFO << prefix(kThisEngine, "QuicProtocol")
                << ", new packet is going to process, data length: " << length;
  net::TeskQuicDispatcher* const dispatcher = found->second;
  dispatcher->ProcessPacket(self, peer, net::QuicEncryptedPacket(data, length));
  if (!dispatcher->dispatched()) {
    STRANGER_INFO << prefix(kThisEngine, "EpollLowport") << ", Send to QuicDispatcher failed.";
    processInvalidQuicPacket(connection_id);
  }
  return true;
}

void TeskQuicSeverEndPoint::processInvalidQuicPacket(uint64_t connection_id) {
  if (layer_ != TESK_LAYER_1) return;
  STRANGER_VLOG << __func__ << " connection_id = 0x" << std::hex << connection_id;
  engine_->container()->EpollSocketPort()->NotifyInvalidQuicPacket(connection_id);
}

void TeskQuicSeverEndPoint::HanderConnectionUnkownPacket(const net::IPEndPoint& self,
                                                         const net::IPEndPoint& peer,
                                                         uint64_t connection_id) {
  if (layer_ != TESK_LAYER_2) return;
  STRANGER_INFO << AccessPrefix("QuicProtocol", kThisEngine, __func__)
                << DescribeAddresses(peer, self) << "] connection_id = 0x" << std::hex
                << connection_id << " receive unknown packet!!!";
  AskClientToReconnect(connection_id);
}

// New connections.

void TeskQuicSeverEndPoint::HanderNewConnection(const net::IPEndPoint& self,
                                                const net::IPEndPoint& peer,
                                                net::QuicEncryptedPacket packet) {
  CheckRunOnDispatchThread();
  const uint64_t connection_id = PeekConnectionId(packet.data(), packet.length());
  Admit({self, peer, connection_id, HostNamedBy(connection_id), std::move(packet)}, std::nullopt);
}

void TeskQuicSeverEndPoint::Admit(FirstPacket first, std::optional<HostQueryTicket> ticket) {
  const uint64_t connection_id = first.connection_id;
  const uint32_t host_id = first.host_id;
  if (Client* const existing = FindClient(connection_id)) {
    // A hop restart that has had its turn goes back to its own connection, which asks with the
    // ticket. The connection checks on its own loop that it still waits for the hop.
    if (first.hop_of >= 0 && ticket && existing->server->GetSocketFd() == first.hop_of) {
      return existing->server->SendHopTurn(std::move(*ticket), first.peer, std::move(first.packet));
    }
    STRANGER_INFO << DescribeNewConnection(first) << "] connection already exitst, "
                  << DescribeLink(first);
    return;
  }
  // Once the relay has answered for a host, its first packets are judged at once: one that the
  // answer does not admit holds nothing and asks nothing.
  Client* const holder = host_id != 0 ? FindHostHolder(host_id) : nullptr;
  const AdmissionBook::Verdict verdict =
      host_id != 0 ? book_.Judge(host_id, holder ? &holder->admission : nullptr, first.packet)
                   : AdmissionBook::Verdict::kUnjudged;
  if (verdict == AdmissionBook::Verdict::kRefused) {
    STRANGER_INFO << DescribeNewConnection(first) << "] not admitted by the relay's answer, "
                  << DescribeLink(first);
    return processInvalidQuicPacket(connection_id);
  }
  if (holder) return OfferToHolder(*holder, std::move(first), verdict);
  if (verdict == AdmissionBook::Verdict::kProven) {
    return OpenConnection(std::move(first), book_.Kept(host_id));
  }
  // One address that has filled its share of the table can close nobody else's connection. Layer 2
  // takes its first packets from connections that have authenticated, whatever address they bear.
  if (layer_ == TESK_LAYER_1 && !book_.HasRoomFrom(first.peer.address())) {
    STRANGER_INFO << DescribeNewConnection(first) << "] too many unestablished connections from "
                  << first.peer.ToStringWithoutPort() << "," << DescribeLink(first);
    return processInvalidQuicPacket(connection_id);
  }
  OpenConnection(std::move(first), nullptr, std::move(ticket));
}

namespace {

Newcomer NewcomerOf(net::IPEndPoint self, net::IPEndPoint peer, uint64_t connection_id,
                    net::QuicEncryptedPacket packet, CountedPlace place = {}) {
  return {self, peer, connection_id, std::make_unique<net::QuicEncryptedPacket>(std::move(packet)),
          std::move(place)};
}

}  // namespace

// Anyone can write a host id into a first packet, so a newcomer never displaces a host that has
// proved itself. Until the relay has answered it waits beside the holder, and the answer judges it.
void TeskQuicSeverEndPoint::OfferToHolder(Client& holder, FirstPacket first,
                                          AdmissionBook::Verdict verdict) {
  const uint64_t connection_id = first.connection_id;
  const auto refuse = [&](const char* why) {
    STRANGER_INFO << DescribeNewConnection(first) << "] " << why << DescribeLink(first);
    processInvalidQuicPacket(connection_id);
  };
  if (verdict == AdmissionBook::Verdict::kProven) {
    // Also when the holder is closing already: the newcomer opens as soon as it is gone.
    if (!book_.Displace(holder.admission, NewcomerOf(first.self, first.peer, connection_id,
                                                     std::move(first.packet)))) {
      refuse("host is held by another connection, ");
    }
    return;
  }
  if (!book_.Displaceable(holder.admission)) return refuse("host is held by another connection, ");
  std::optional<CountedPlace> place = book_.TakeNewcomerPlace();
  if (!place) return refuse("too many first packets wait, ");
  if (!book_.WaitBeside(holder.admission, NewcomerOf(first.self, first.peer, connection_id,
                                                     std::move(first.packet), std::move(*place)))) {
    processInvalidQuicPacket(connection_id);
  }
}

// A copy that a connection's thread hands over waits in the loop's queue for as long as the loop is
// busy, and a flood of them must not pile up there.
template <typename Task>
bool TeskQuicSeverEndPoint::PostWithPlace(Task task) {
  std::optional<CountedPlace> place = book_.TakeNewcomerPlace();
  if (!place) return false;
  DispatchLoop()->PostTask(
      FROM_HERE,
      [task = std::move(task), place = std::move(*place)]() mutable { task(std::move(place)); });
  return true;
}

bool TeskQuicSeverEndPoint::SendDatagramBeside(uint64_t connection_id, int fd, Newcomer datagram) {
  return PostWithPlace([=, this, datagram = std::move(datagram)](CountedPlace place) mutable {
    Client* const holder = FindClient(connection_id);
    if (holder && holder->server->GetSocketFd() == fd) {
      datagram.place = std::move(place);
      book_.WaitBeside(holder->admission, std::move(datagram));
    }
  });
}

void TeskQuicSeverEndPoint::SendHeardSinceHello(uint64_t connection_id, int fd) {
  DispatchLoop()->PostTask(FROM_HERE, [=, this] {
    Client* const client = FindClient(connection_id);
    if (client && client->server->GetSocketFd() == fd) book_.HeardSinceHello(client->admission);
  });
}

void TeskQuicSeverEndPoint::SendAnswerReached(uint64_t connection_id, int fd,
                                              std::unique_ptr<evtHostQueryRsp> answer,
                                              AdmissionBook::Proof proof,
                                              std::optional<uint64_t> proven_number) {
  DispatchLoop()->PostTask(
      FROM_HERE, [=, this, answer = std::move(answer), proof = std::move(proof)]() mutable {
        HandleAnswerReached(connection_id, fd, std::move(answer), std::move(proof), proven_number);
      });
}

// Whatever reached the holder before this answer is judged here, by the rule that judges what comes
// after it.
void TeskQuicSeverEndPoint::HandleAnswerReached(uint64_t connection_id, int fd,
                                                std::unique_ptr<evtHostQueryRsp> answer,
                                                AdmissionBook::Proof proof,
                                                std::optional<uint64_t> proven_number) {
  Client* holder = FindClient(connection_id);
  if (holder && holder->server->GetSocketFd() != fd) holder = nullptr;
  std::unique_ptr<Newcomer> later =
      book_.KeepAnswer(holder ? &holder->admission : nullptr, connection_id, std::move(answer),
                       std::move(proof), proven_number);
  if (holder) holder->server->SendAnswerJudged(std::move(later));
  ForgetKeptAnswersInTime();
}

// A kept answer holds its host's keys, so it goes when its hold ends, whether or not anything comes
// to ask for it. The alarm rings on the real clock, while the answers age by the budget's, which
// tests move by hand: the alarm checks that clock when it rings and is set again if it is early,
// and the budget wakes the check when its own clock gets there first.
void TeskQuicSeverEndPoint::ForgetKeptAnswersInTime() {
  const std::optional<AdmissionBook::HoldEnd> next = book_.ForgetExpiredUntilNext();
  if (answers_clock_) {
    answers_clock_->WakeAt(next ? std::optional(next->at) : std::nullopt);
  }
  if (!next) return;
  const auto left = std::max(next->left, std::chrono::steady_clock::duration::zero());
  const std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now() + left;
  if (answers_alarm_at_ && *answers_alarm_at_ <= due) return;
  answers_alarm_at_ = due;
  const uint64_t alarm = ++answers_alarm_;
  // Rounded up, so that it never rings before the hold has ended.
  const auto delay =
      std::chrono::ceil<std::chrono::microseconds>(left) + std::chrono::milliseconds(1);
  DispatchLoop()->PostDelayedTask(
      FROM_HERE,
      [this, alarm] {
        if (alarm != answers_alarm_) return;
        answers_alarm_at_.reset();
        ForgetKeptAnswersInTime();
      },
      base::TimeDelta::FromMicroseconds(delay.count()));
}

// A fresh query is always right; the kept answer only spares the relay one.
void TeskQuicSeverEndPoint::OpenSuccessor(Newcomer successor) {
  if (connections_by_id_.contains(successor.connection_id)) return;
  const uint64_t connection_id = successor.connection_id;
  const uint32_t host_id = HostNamedBy(connection_id);
  OpenConnection({successor.self_address, successor.peer_address, connection_id, host_id,
                  std::move(*successor.packet)},
                 book_.Kept(host_id));
}

void TeskQuicSeverEndPoint::SendForgetAnswer(uint32_t host_id) {
  base::MessageLoop* const loop = getDispatchThread();
  if (!loop) return;
  if (loop == base::MessageLoop::current()) return book_.Forget(host_id);
  loop->PostTask(FROM_HERE, [this, host_id] { book_.Forget(host_id); });
}

uint32_t TeskQuicSeverEndPoint::HostNamedBy(uint64_t connection_id) const {
  return layer_ == TESK_LAYER_1 ? HostIdOfConnection(connection_id, engine_->WorkMode()) : 0;
}

UniqueFdDirection TeskQuicSeverEndPoint::DirectionOfLink(const FirstPacket& first) {
  if (!IsBackGatewayLayerOne() || IsMasterHostId(first.host_id)) return kDirectionDUL;
  TeskQuicServer* const master = GetQuicMasterServer(first.host_id);
  if (!master) {
    STRANGER_INFO << DescribeNewConnection(first) << "] did not find master QuicServer, "
                  << DescribeLink(first);
    return kDirectionNone;
  }
  if (const CLIENT_L1_ADD_MULTI_HOST_REQ* plan = PlanToRestore(*master, first.host_id)) {
    STRANGER_VLOG << "HanderNewConnection reset fd direction to master connection_id = 0x"
                  << std::hex << first.connection_id << " master_host_id: 0x" << plan->MasterHostId;
    master->SetSlave(plan->SlaveCount, plan->Direction);
  }
  const UniqueFdDirection direction = master->GetDirection(HOST_ID_SLAVE_INDEX(first.host_id));
  if (direction == kDirectionNone) {
    STRANGER_INFO << DescribeNewConnection(first) << "] fd direction is wrong,"
                  << DescribeLink(first);
    master->SendAddMultiHostResp(kQcMultiHostNotReady);
  }
  return direction;
}

// A stranger's first packets must not cost the relay link more than its bounds allow, so one that
// finds no room waits its turn before anything is built for it, and evicts nobody. While any wait,
// a place that comes free is theirs, not the next datagram's: else the faster strangers send, the
// smaller a device's chance.
std::optional<HostQueryTicket> TeskQuicSeverEndPoint::ReserveHostQuery(const FirstPacket& first) {
  TeskRelay* const relay = layer_ == TESK_LAYER_1 ? engine_->Relay() : nullptr;
  if (!relay) return std::nullopt;
  if (std::optional<HostQueryTicket> ticket = TryReserveHostQuery(first.peer.address())) {
    return ticket;
  }
  STRANGER_INFO << DescribeNewConnection(first) << "] no room for another host query, "
                << DescribeLink(first);
  return HostQueryTicket();
}

std::optional<HostQueryTicket> TeskQuicSeverEndPoint::TryReserveHostQuery(
    const net::IPAddressNumber& from) {
  // The count is the dispatch loop's own on that loop, and at most one turn behind elsewhere.
  if (waiting_addresses_.load() != 0) return std::nullopt;
  return engine_->Relay()->GetRelayCtrl()->host_query_budget().TryReserve(from);
}

bool TeskQuicSeverEndPoint::SendHopToWait(uint64_t connection_id, int fd,
                                          const net::IPEndPoint& self, const net::IPEndPoint& peer,
                                          net::QuicEncryptedPacket packet) {
  // The waiting set bounds what it keeps; the place covers the copy until then.
  return PostWithPlace([=, this, packet = std::move(packet)](CountedPlace) mutable {
    WaitForTurn({self, peer, connection_id, HostNamedBy(connection_id), std::move(packet), fd});
  });
}

void TeskQuicSeverEndPoint::WaitForTurn(FirstPacket first) {
  HostQueryBudget& budget = engine_->Relay()->GetRelayCtrl()->host_query_budget();
  if (!hears_of_free_places_) {
    hears_of_free_places_ = true;
    // Any thread. The endpoint lives as long as the process, and so does the relay link.
    budget.SetOnPlaceFreed([this] {
      if (waiting_addresses_.load() == 0 || turns_posted_.exchange(true)) return;
      DispatchLoop()->PostTask(FROM_HERE, [this] {
        turns_posted_ = false;
        GiveTurns();
      });
    });
  }
  const size_t limit = static_cast<size_t>(std::max(param_waiting_address_limit.get(), 0));
  book_.turns().Keep({first.self, first.peer, std::move(first.packet), first.hop_of}, limit);
  waiting_addresses_ = book_.turns().size();
  GiveTurns();
}

void TeskQuicSeverEndPoint::GiveTurns() {
  // An address past its share of the bounds lets the next ones go first. Past as many as can hold
  // their whole share at once, of the flight limit and of the rate, the next are refused for the
  // bounds themselves. Bounds that the shares do not divide let more than kAddressShares hold it.
  AddressTurns& turns = book_.turns();
  TeskRelay* const relay = layer_ == TESK_LAYER_1 ? engine_->Relay() : nullptr;
  if (turns.empty() || !relay) return;
  HostQueryBudget& budget = relay->GetRelayCtrl()->host_query_budget();
  const size_t passed_over = HostQueryBudget::MostAddressesAtShare();
  size_t skip = 0;
  while (skip < passed_over && budget.HasRoom()) {
    const AddressTurns::Waiting* next = turns.Peek(skip);
    if (!next) break;
    std::optional<HostQueryTicket> ticket = budget.TryReserve(next->peer.address());
    if (!ticket) {
      ++skip;
      continue;
    }
    AddressTurns::Waiting turn = std::move(*turns.Take(skip));
    waiting_addresses_ = turns.size();
    const uint64_t connection_id = PeekConnectionId(turn.packet.data(), turn.packet.length());
    // Judged afresh: a connection, a kept answer or a share may have changed since it came.
    Admit({turn.self, turn.peer, connection_id, HostNamedBy(connection_id), std::move(turn.packet),
           turn.hop_of},
          std::move(ticket));
  }
  waiting_addresses_ = turns.size();
  if (!turns.empty()) GiveTurnsWhenTheRateRenews(budget);
}

// Answers, and queries that run out of patience, give their places back and say so; the rate's
// places come back when its interval ends, which nobody says. Else those who wait for them would
// wait for the next first packet that anyone sends, however long that is. While any wait, the
// turns are given again at the end of each interval; the budget's clock, which tests move by hand,
// tells how far off that is.
void TeskQuicSeverEndPoint::GiveTurnsWhenTheRateRenews(HostQueryBudget& budget) {
  if (turns_alarm_set_) return;
  turns_alarm_set_ = true;
  const auto left =
      std::max(budget.RateIntervalEnd() - budget.now(), HostQueryBudget::Clock::duration::zero());
  // Rounded up, so that it never rings before the interval has ended.
  const auto delay =
      std::chrono::ceil<std::chrono::microseconds>(left) + std::chrono::milliseconds(1);
  DispatchLoop()->PostDelayedTask(
      FROM_HERE,
      [this] {
        turns_alarm_set_ = false;
        GiveTurns();
      },
      base::TimeDelta::FromMicroseconds(delay.count()));
}

int TeskQuicSeverEndPoint::OpenDescriptor(const FirstPacket& first) {
  const UniqueFdDirection direction = DirectionOfLink(first);
  if (direction == kDirectionNone) return -1;
  if (!book_.MakeRoom()) {
    STRANGER_INFO << DescribeNewConnection(first) << "] too many unestablished connections, "
                  << DescribeLink(first);
    return -1;
  }
  return engine_->epoll_proxy()->CreateUdpSocket(kUdpInterfaceIndex, direction);
}

void TeskQuicSeverEndPoint::OpenConnection(FirstPacket first, const AdmissionBook::KeptAnswer* kept,
                                           std::optional<HostQueryTicket> ticket) {
  std::unique_ptr<evtHostQueryRsp> answer = kept ? kept->Copy() : nullptr;
  if (answer) {
    ticket.reset();
  } else if (!ticket && (ticket = ReserveHostQuery(first)) && !*ticket) {
    return WaitForTurn(std::move(first));
  }
  const int fd = OpenDescriptor(first);
  if (fd < 0) return processInvalidQuicPacket(first.connection_id);

  auto client = std::make_unique<Client>();
  client->server = std::make_unique<TeskQuicServer>(this, fd, first.connection_id);
  if (ticket) client->server->TakeHostQueryTicket(std::move(*ticket));
  client->held_host = first.host_id;
  TeskQuicServer* const server = client->server.get();
  book_.Enter(client->admission, server, first.peer.address(), kept ? &kept->proof : nullptr,
              net::get_packet_number_from_header(first.packet.data(), first.packet.length()));
  if (book_.unestablished_count() >= kCrowdBeforeTrim) crowded_ = true;

  uint16_t port = 0;
  const int ret = engine_->epoll_proxy()->bindLocalAddr(
      fd, server, net::IPEndPoint(first.self.address(), 0), port);
  CHECK(ret == 0);
  const net::IPEndPoint local(first.self.address(), port);
  engine_->low_socket_port()->bind_fd_ConnectionID(fd, first.connection_id, &local);

  FileClient(std::move(client));
  STRANGER_INFO << DescribeNewConnection(first) << "], udp_fd: " << fd << DescribeLink(first);
  server->SendVerifyHostReq(local, first.peer, first.connection_id,
                            std::make_unique<net::QuicEncryptedPacket>(std::move(first.packet)),
                            std::move(answer));
}

// One clock times a host query, for the budget that counts it and the connection that waits for its
// answer, and the answers kept for the hosts age by it too.
void TeskQuicSeverEndPoint::TimeQueriesBy(HostQueryBudget& budget) {
  book_.TimeBy(&budget);
  answers_clock_ = &budget;
  // Any thread.
  budget.SetOnWake([this] {
    if (base::MessageLoop* const loop = getDispatchThread()) {
      loop->PostTask(FROM_HERE, [this] { ForgetKeptAnswersInTime(); });
    }
  });
  // Any thread. The endpoint lives as long as the process, and so does the relay link.
  budget.SetOnExpired([this](std::vector<HostQueryBudget::Query> expired) {
    base::MessageLoop* const loop = getDispatchThread();
    if (!loop) return;
    loop->PostTask(FROM_HERE, [this, expired = std::move(expired)] {
      // The connection that asked holds the host until it is removed.
      for (const auto& [host_id, transaction_id] : expired) {
        if (Client* const holder = FindHostHolder(host_id)) {
          holder->server->SendHostQueryExpired(transaction_id);
        }
      }
    });
  });
}

// Threads and log lines.

base::MessageLoop* TeskQuicSeverEndPoint::DispatchLoop() const {
  base::MessageLoop* const msg_loop_ = getDispatchThread();
  CHECK(msg_loop_);
  return msg_loop_;
}

bool TeskQuicSeverEndPoint::OnDispatchLoop() const {
  return DispatchLoop() == base::MessageLoop::current();
}

void TeskQuicSeverEndPoint::CheckRunOnDispatchThread() const {
  base::MessageLoop* const msg_loop_ = getDispatchThread();
  CHECK(msg_loop_ == base::MessageLoop::current());
}

bool TeskQuicSeverEndPoint::IsBackGatewayLayerOne() const {
  return layer_ == TESK_LAYER_1 && engine_->WorkMode() == BACK_GATEWAY_MODE;
}

std::string TeskQuicSeverEndPoint::LogPrefix(const char* operation) const {
  return std::string("[") + engine_->WorkModeName() + ":L" + std::to_string(layer_) + "] " +
         operation + " ";
}

std::string TeskQuicSeverEndPoint::AccessPrefix(const char* from, const char* to,
                                                const char* operation) const {
  const auto name = [this](const char* party) {
    return party ? party : std::string("L") + std::to_string(layer_) + "Engine";
  };
  return " [ACCESS: " + name(from) + "->" + name(to) + "] , " + operation + " ";
}

std::string TeskQuicSeverEndPoint::DescribeNewConnection(const FirstPacket& first) const {
  std::ostringstream text;
  text << AccessPrefix("QuicProtocol", kThisEngine, "HanderNewConnection") << " connection_id = 0x"
       << std::hex << first.connection_id << " " << DescribeAddresses(first.self, first.peer);
  return text.str();
}

std::string TeskQuicSeverEndPoint::DescribeLink(const FirstPacket& first) const {
  // Only the back gateway tells a host's links apart.
  const uint32_t index = IsBackGatewayLayerOne() ? HOST_ID_SLAVE_INDEX(first.host_id) : 0;
  std::ostringstream text;
  text << " QuicServer count: " << connection_count() << " host_id: 0x" << std::hex << first.host_id
       << " IsMaster: " << (index == 0 ? "True" : "False") << " SlaveIndex 0x: " << index;
  return text.str();
}
