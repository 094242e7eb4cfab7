#pragma once

// A front or back gateway in this process, its endpoint, a scripted relay and a peer, for the
// endpoint's stories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/udp_packet_item.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection_counts.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/address_share.h"
#include "common/TeskQuicSubSytem/gateway_socket_system.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/qc_module.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "first_packet.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/quic_random.h"
#include "service/statistic/counters.h"
#include "support/device/test_device.h"
#include "support/hex.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/quic/simulated_link.h"
#include "support/relay/scripted_relay.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace test::endpoint {

inline constexpr uint32_t kHost = 0x105;

// Random numbers as a test gives them, then zeros.
class GivenDraws : public net::QuicRandom {
 public:
  void RandBytes(void* data, size_t len) override { std::memset(data, 0, len); }
  uint64_t RandUint64() override {
    if (values.empty()) return 0;
    const uint64_t value = values.front();
    values.pop_front();
    return value;
  }
  void Reseed(const void*, size_t) override {}

  std::deque<uint64_t> values;
};

class Endpoint : public testing::Test {
 protected:
  // The listening descriptor's thread gets no connection of its own.
  void Start(TESK_SOCKET_WORK_MODE mode, int general_threads = 2) {
    // No kept answer runs out while a slow build floods.
    param_host_answer_hold_ms.set(600'000);
    relay_.UseForThisProcess();
    qc_module_init(mode);
    tesk_module_thread_init();
    qc_epoll_module_init({.downlink = 1, .uplink = 1, .total = 2 + general_threads});
    if (mode == FRONT_GATEWAY_MODE) {
      system_ = QuicTeskFrontGWSystem::GetInstance();
      qc_create_front_gate_way("127.0.0.1", 0);
    } else {
      system_ = QuicTeskBackGWSystem::GetInstance();
      qc_create_back_gate_way("127.0.0.1", 0);
    }
    endpoint_ = system_->L1QuicEngine()->server_ep();
    const EpollSocketLowPort* const port = system_->EpollSocketPort();
    address_ = port->GetFdInforInAddrMap(port->real_fd(0))->self_address;
  }

  template <typename Function>
  auto OnDispatchLoop(Function function) {
    return test::RunOn(endpoint_->getDispatchThread(), function);
  }

  uint64_t IdOf(uint32_t host, uint32_t low = 0) const {
    const bool swapped = system_->WorkMode() == BACK_GATEWAY_MODE;
    return uint64_t{swapped ? __builtin_bswap32(host) : host} << 32 | low;
  }

  // Straight to the endpoint, so that none is lost and each has been judged on return.
  void Offer(std::string datagram) {
    OnDispatchLoop([&] {
      endpoint_->processSocketDataIn(0, address_, peer_.address(), datagram.data(),
                                     static_cast<int>(datagram.size()));
    });
  }

  // As if from 127.<1 + n / 65536>.<n / 256 % 256>.<n % 256>: one sender among many, none of them
  // the peer.
  void OfferFrom(std::string datagram, uint32_t n) {
    const net::IPEndPoint source({127, static_cast<uint8_t>(1 + (n >> 16)),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                                 4000);
    OnDispatchLoop([&] {
      endpoint_->processSocketDataIn(0, address_, source, datagram.data(),
                                     static_cast<int>(datagram.size()));
    });
  }

  // Stalls the connections' threads, so that however long a flood takes to offer, no connection
  // starts its wait for the relay, nor ends it, until the stalls go.
  std::vector<std::unique_ptr<test::LoopStall>> StallConnectionThreads() const {
    constexpr int kFirstDescriptor = 100'000;
    std::set<base::MessageLoop*> loops;
    for (int fd = kFirstDescriptor; fd < kFirstDescriptor + 64; ++fd) {
      loops.insert(QuicThreadPoolGetMessageLoop(fd));
    }
    loops.erase(endpoint_->getDispatchThread());
    std::vector<std::unique_ptr<test::LoopStall>> stalls;
    for (base::MessageLoop* loop : loops) stalls.push_back(std::make_unique<test::LoopStall>(loop));
    return stalls;
  }

  // Hosts 1 to the table's size, each from an address of its own, in tasks that each end within
  // the patience of a slow build.
  void FillTable() {
    constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
    constexpr uint32_t kTask = kCap / 4;
    for (uint32_t first = 1; first <= kCap; first += kTask) {
      OnDispatchLoop([&] {
        for (uint32_t host = first; host < first + kTask; ++host) {
          OfferFrom(FirstPacket(IdOf(host)), host);
        }
      });
    }
  }

  // 0 without such a connection.
  int DescriptorOf(uint64_t id) {
    return OnDispatchLoop([&] {
      const TeskQuicServer* const server = endpoint_->GetQuicServer(id);
      return server ? server->GetSocketFd() : 0;
    });
  }

  // Opens a connection, and has the endpoint hear what an accepted hello would tell it.
  void Connect(uint32_t host) {
    Offer(FirstPacket(IdOf(host)));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host));
    endpoint_->OnEvtConnected(host, IdOf(host));
  }

  // Offers a first packet that comes to hold kHost while the relay's answer to it is held back.
  void HoldHostAwaitingItsAnswer(const std::string& first_packet) {
    relay_.Hold(test::relay_type::kQuery);
    Offer(first_packet);
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  }

  // A stranger's forged first packet under `id` holds kHost while the relay's answer is held back.
  void HoldHostUnderJunk(uint64_t id) {
    HoldHostAwaitingItsAnswer(test::ForgedFirstPacket(id, 400'001));
  }

  // Starts the front gateway, with junk under IdOf(kHost, 7) holding kHost while the relay's answer
  // is held back; the id.
  uint64_t StartWithJunkHoldingTheHost() {
    Start(FRONT_GATEWAY_MODE);
    const uint64_t id = IdOf(kHost, 7);
    HoldHostUnderJunk(id);
    return id;
  }

  // Holds kHost under a forged first packet while the relay's answer is held back, offers the
  // device's first packet under IdOf(kHost, 8) and then `other`, and lets the answer go.
  void AnswerAHolderWithANewcomerBeside(const std::string& other) {
    HoldHostUnderJunk(IdOf(kHost, 7));
    if (HasFatalFailure()) return;
    Offer(FirstPacket(IdOf(kHost, 8), 400'001));
    Offer(other);
    relay_.Release(test::relay_type::kQuery);
  }

  // The relay has been asked `queries` in all while it held its answers. Its answers, which show
  // that the flood's senders lack the keys, free room for the newest first packet of each address
  // that waited for it, and then leave no query in flight, no connection and no address waiting.
  // `queries` becomes all that the relay has been asked by then.
  void AnswerTheFlood(HostQueryBudget& budget, size_t& queries) {
    ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, queries));
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery), queries);
    const size_t waiting = OnDispatchLoop([&] { return endpoint_->waiting_address_count(); });
    relay_.Release(test::relay_type::kQuery);
    // Turns are given on the dispatch loop alone, so what it sees there is the whole of it.
    ASSERT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] {
        return endpoint_->waiting_address_count() == 0 && budget.in_flight() == 0 &&
               endpoint_->unestablished_count() == 0;
      });
    }));
    const size_t asked_in_turn = relay_.Count(test::relay_type::kQuery) - queries;
    EXPECT_LE(asked_in_turn, waiting);
    queries += asked_in_turn;
  }

  // A front gateway whose host-query bounds let a test fill the table twice, on a budget clock that
  // stands still: however slowly the test runs, none of the table's queries, which the relay drops,
  // runs out of patience while a case counts its own answer among them. The caller sets the clock
  // back at its end.
  HostQueryBudget& StartForFullTables() {
    constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
    param_host_query_flight_limit.set(4 * kCap);
    param_host_query_rate.set(4 * kCap);
    Start(FRONT_GATEWAY_MODE);
    const HostQueryBudget::Clock::time_point frozen = HostQueryBudget::Clock::now();
    Budget().SetClock([frozen] { return frozen; });
    return Budget();
  }

  // Lets the held answer to the connection under `id` go and, while it waits on the connection's
  // loop with the connection's close behind it, fills the table with draws that close that
  // connection to make room.
  void AnswerAndCloseToMakeRoom(uint64_t id) {
    auto stalls = StallConnectionThreads();
    HostQueryBudget& budget = Budget();
    const size_t in_flight = budget.in_flight();
    relay_.Release(test::relay_type::kQuery);
    ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == in_flight - 1; }));
    test::RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [] {});
    OnDispatchLoop([] {});
    relay_.Drop(test::relay_type::kQuery);
    GivenDraws draws;  // Each draw is 0, the first place: the connection's.
    OnDispatchLoop([&] { endpoint_->admissions().SetRandom(&draws); });
    const size_t evicted = OnDispatchLoop([&] { return endpoint_->evicted_count(); });
    FillTable();
    OnDispatchLoop([&] {
      EXPECT_EQ(endpoint_->evicted_count(), evicted + 1);
      EXPECT_TRUE(endpoint_->IsEvicted(id));
      endpoint_->admissions().SetRandom(nullptr);
    });
  }

  // The table's strangers go, and `kept` connections are left.
  void EmptyTable(size_t kept) {
    constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
    OnDispatchLoop([&] {
      for (uint32_t stranger = 1; stranger <= kCap; ++stranger) {
        endpoint_->SendRemoveClientByHostIDReq(stranger, kQcRemovedByRelay, /*need_wait=*/false);
      }
    });
    ASSERT_TRUE(test::WaitUntil(
        [&] { return OnDispatchLoop([&] { return endpoint_->connection_count(); }) == kept; }));
  }

  // Lets the held answer go and waits until the relay link has handed it on to the holder's loop.
  void ReleaseTheAnswerToTheHolder() {
    TeskRelayCtrl* const ctrl = system_->L1QuicEngine()->Relay()->GetRelayCtrl();
    relay_.Release(test::relay_type::kQuery);
    ASSERT_TRUE(test::WaitUntil([&] { return ctrl->host_query_budget().in_flight() == 0; }));
    test::RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [] {});
  }

  // Hands `holder` the device's hello under `id` from `device`, on the holder's loop, as the
  // packet port does.
  void HandHelloToHolder(TeskQuicServer* holder, const net::IPEndPoint& device, uint64_t id,
                         uint64_t number = 400'001) {
    std::string hello = FirstPacket(id, number);
    holder->processSocketDataIn(holder->GetSocketFd(), address_, device, hello.data(),
                                static_cast<int>(hello.size()));
  }

  // The device's connection under `id` is admitted from `device`, with one query for its host.
  void ExpectAdmittedFrom(uint64_t id, const net::IPEndPoint& device) {
    TeskQuicServer* const server = Admitted(id);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->remtoe_addr(), device);
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  }

  // Runs `function` on the loop of connection `id`, or returns nothing without such a connection.
  // The task is posted from the dispatch loop, so it reaches the connection's loop ahead of the
  // task that frees a connection removed after the look-up.
  template <typename Function>
  auto OnServerLoop(uint64_t id, Function function) {
    using Result = std::invoke_result_t<Function&, TeskQuicServer*>;
    std::promise<std::optional<Result>> answer;
    std::future<std::optional<Result>> answered = answer.get_future();
    OnDispatchLoop([&] {
      TeskQuicServer* const server = endpoint_->GetQuicServer(id);
      if (!server) return answer.set_value(std::nullopt);
      server->GetMessageLoop()->PostTask(
          FROM_HERE, [server, &function, &answer] { answer.set_value(function(server)); });
    });
    return answered.get();
  }

  bool HasSession(uint64_t id) {
    return OnServerLoop(id, [](TeskQuicServer* server) { return server->sessions() != nullptr; })
        .value_or(false);
  }

  // A device with its own loop.
  struct LiveDevice {
    LiveDevice(uint16_t gateway_port, uint32_t host) : device(loop, gateway_port, {.host = host}) {}

    test::DeviceLoop loop;
    test::TestDevice device;
  };

  // A device of `host` whose hello was accepted and whose host the relay has registered; null, with
  // a failure, when either does not happen.
  std::unique_ptr<LiveDevice> ConnectRegisteredDevice(uint32_t host) {
    auto live = std::make_unique<LiveDevice>(address_.port(), host);
    live->device.Connect();
    if (!live->loop.RunUntil([&] { return live->device.connected(); })) {
      ADD_FAILURE() << "the device of host 0x" << std::hex << host << " did not connect";
      return nullptr;
    }
    if (!relay_.WaitForHost(test::relay_type::kRegister, host)) {
      ADD_FAILURE() << "host 0x" << std::hex << host << " was not registered";
      return nullptr;
    }
    return live;
  }

  // One more frame of `live`'s device, once it has reached the relay; `frames` counts the frames
  // that the relay has had.
  testing::AssertionResult FrameReachesTheRelay(LiveDevice& live, size_t& frames,
                                                const std::string& text) {
    live.device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(0x206, kHost, text));
    ++frames;
    if (live.loop.RunUntil([&] { return relay_.Count(test::relay_type::kStream) >= frames; })) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "frame " << frames << " did not reach the relay";
  }

  // A front gateway whose strangers may hold `share` datagrams on their way to the listening
  // socket, and whose one flooding address may have `alone_in_flight` host queries waiting (half
  // the limit), with a registered device whose first frame has reached the relay. The relay's
  // answers to that connection come through the listening socket's thread; once a frame has passed,
  // the connection needs nothing more from it. Null, with a failure, otherwise.
  std::unique_ptr<LiveDevice> StartBesideStrangers(int share, int alone_in_flight) {
    param_stranger_datagram_limit.set(share);
    param_host_query_flight_limit.set(2 * alone_in_flight);
    Start(FRONT_GATEWAY_MODE);
    std::unique_ptr<LiveDevice> live = ConnectRegisteredDevice(kHost);
    if (!live) return nullptr;
    live->device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(0x206, kHost, "first"));
    if (!live->loop.RunUntil([&] { return relay_.Count(test::relay_type::kStream) >= 1; })) {
      ADD_FAILURE() << "the device's first frame did not reach the relay";
      return nullptr;
    }
    return live;
  }

  HostQueryBudget& Budget() {
    return system_->L1QuicEngine()->Relay()->GetRelayCtrl()->host_query_budget();
  }

  // A front gateway whose host queries are bounded by `flight_limit` in flight and by no rate, on a
  // budget's clock that stands still, so that no query runs out of patience however slowly the
  // test runs.
  HostQueryBudget& StartWithQueriesInFlight(size_t flight_limit) {
    param_host_query_flight_limit.set(static_cast<int>(flight_limit));
    param_host_query_rate.set(1 << 20);
    Start(FRONT_GATEWAY_MODE);
    HostQueryBudget& budget = Budget();
    const HostQueryBudget::Clock::time_point frozen = HostQueryBudget::Clock::now();
    budget.SetClock([frozen] { return frozen; });
    clock_frozen_ = true;
    return budget;
  }

  // The budget's clock, standing still but for the whole seconds that the story moves it by, and
  // counting how often it is read; the real one again once the story ends, also at a failed
  // assertion.
  struct HandClock {
    std::atomic<int> seconds{0};
    std::atomic<int> reads{0};
  };
  HandClock& MoveBudgetClockByHand() {
    hand_clock_ = std::make_shared<HandClock>();
    const HostQueryBudget::Clock::time_point start = HostQueryBudget::Clock::now();
    Budget().SetClock([clock = hand_clock_, start] {
      ++clock->reads;
      return start + std::chrono::seconds(clock->seconds.load());
    });
    clock_frozen_ = true;
    return *hand_clock_;
  }

  void TearDown() override {
    if (clock_frozen_) Budget().SetClock(HostQueryBudget::Clock::now);
  }

  // Once its session has been built, which happens on its own loop after the relay's answer.
  TeskQuicServer* Admitted(uint64_t id) {
    if (!test::WaitUntil([&] { return HasSession(id); })) return nullptr;
    return OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  }

  void ExpectSilentIdleClose(TESK_SOCKET_WORK_MODE mode);

  // Whatever the gateway sent to the peer has arrived by the time it has been sent.
  bool PeerHasMail() const {
    char byte;
    return recv(peer_.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  test::ScriptedRelay& relay_ = test::Immortal<test::ScriptedRelay>();
  test::UdpPeer peer_;
  TeskQuicSocketSystem* system_ = nullptr;
  TeskQuicSeverEndPoint* endpoint_ = nullptr;
  net::IPEndPoint address_;
  bool clock_frozen_ = false;
  std::shared_ptr<HandClock> hand_clock_;
};

}  // namespace test::endpoint
