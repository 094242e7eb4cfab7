// Strangers that keep the host queries' bounds full, from many addresses, and the devices among
// them.

#include <ostream>

#include "base/memory/held_cost.h"
#include "endpoint_fixture.h"
#include "net/quic/connection/packet_number_hop.h"

#include "support/allocated_bytes.h"

namespace {

using test::AllocatedBytes;
using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// Before any thread starts, so that the allocator's count covers the protocol threads too.
const bool kOneArena = test::AllocateFromOneArena();

// Strangers from many addresses keep the host queries' bounds full, each sending first packets of
// new hosts every half second, while the relay answers, when the test lets it, as many queries as
// may be in flight. A device that sends one hello every half second waits for the addresses ahead
// of it and no longer, however fast the strangers send and whether it sends before them or after,
// and whether the shares divide the flight limit or not.
class EndpointTurns : public Endpoint, public testing::WithParamInterface<size_t> {};

TEST_P(EndpointTurns,
       ADeviceIsAskedAboutInItsTurnWhileStrangersFromManyAddressesKeepTheQueriesFull) {
  const size_t kFlightLimit = GetParam();
  const auto kAddresses = static_cast<uint32_t>(6 * kFlightLimit);
  // Half seconds in which the addresses, and the device after them, have their turns.
  const auto kTurns = static_cast<int>((kAddresses + 1 + kFlightLimit - 1) / kFlightLimit);
  HostQueryBudget& budget = StartWithQueriesInFlight(kFlightLimit);

  const struct {
    int packets_per_address;  // Each half second.
    bool device_first;
  } kCases[] = {{1, false}, {4, false}, {40, false}, {40, true}};
  uint32_t forged = 0x10000;
  uint32_t device = kHost;
  size_t queries = 0;
  for (const auto& c : kCases) {
    const auto row = testing::Message() << c.packets_per_address << " a half second"
                                        << (c.device_first ? ", the device first" : "");
    relay_.Hold(test::relay_type::kQuery);
    int asked_in = -1;
    for (int half = 0; half <= 3 * kTurns && asked_in < 0; ++half) {
      const std::string hello = FirstPacket(IdOf(device), 1 + half);
      OnDispatchLoop([&] {
        if (c.device_first) Offer(hello);
        for (int k = 0; k < c.packets_per_address; ++k) {
          for (uint32_t a = 1; a <= kAddresses; ++a) {
            OfferFrom(test::ForgedFirstPacket(IdOf(forged++), 1), a);
          }
        }
        if (!c.device_first) Offer(hello);
      });
      // The bounds are full again.
      queries += kFlightLimit;
      ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, queries)) << row << ", " << half;
      EXPECT_EQ(relay_.Count(test::relay_type::kQuery), queries) << row << ", " << half;
      if (relay_.Count(test::relay_type::kQuery, device) > 0) asked_in = half;
      // The relay answers what it was asked, and holds what comes after. The turns that its
      // answers free wait for the stall's end, and so does a turn given when the rate's second
      // ends, which could otherwise come between the answers and the hold.
      test::LoopStall listening(endpoint_->getDispatchThread());
      ASSERT_TRUE(listening.WaitUntilHeld());
      relay_.Release(test::relay_type::kQuery);
      relay_.Hold(test::relay_type::kQuery);
      ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; })) << row;
    }
    EXPECT_GE(asked_in, 0) << row;
    EXPECT_LE(asked_in, kTurns) << row;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, device), 1u) << row;

    // Those still waiting have their turns once the relay answers at once.
    relay_.Release(test::relay_type::kQuery);
    ASSERT_TRUE(test::WaitUntil([&] {
      // Turns are given on that loop alone.
      return OnDispatchLoop(
          [&] { return endpoint_->waiting_address_count() == 0 && budget.in_flight() == 0; });
    })) << row;
    queries = relay_.Count(test::relay_type::kQuery);
    EXPECT_NE(Admitted(IdOf(device)), nullptr) << row;
    ++device;
  }
}

INSTANTIATE_TEST_SUITE_P(, EndpointTurns, testing::Values(8, 7, 13, 100), [](const auto& info) {
  return "FlightLimit" + std::to_string(info.param);
});

// The first packets that wait for room are bounded by the number of addresses: past it, a new
// address takes the place of one drawn at random, and each address keeps its newest packet only.
TEST_F(Endpoint, FirstPacketsThatWaitForRoomAreOnePerAddressUpToTheirBound) {
  constexpr size_t kFlightLimit = 4;
  constexpr size_t kWaiting = 8;
  constexpr uint32_t kAddresses = 10 * kWaiting;
  param_waiting_address_limit.set(kWaiting);
  HostQueryBudget& budget = StartWithQueriesInFlight(kFlightLimit);
  relay_.Hold(test::relay_type::kQuery);
  const AddressTurns& turns = endpoint_->admissions().turns();
  // The largest first packet that a stranger can send, many times from each address.
  const std::string body(1'200, 'f');
  uint32_t forged = 0x10000;
  OnDispatchLoop([&] {
    for (int round = 0; round < 4; ++round) {
      for (uint32_t a = 1; a <= kAddresses; ++a) {
        OfferFrom(test::ForgedFirstPacket(IdOf(forged++), 1, body), a);
      }
    }
    EXPECT_EQ(budget.in_flight(), kFlightLimit);
    EXPECT_EQ(turns.size(), kWaiting);
    const size_t packet = test::ForgedFirstPacket(IdOf(forged), 1, body).size();
    EXPECT_GE(turns.held_bytes(), kWaiting * held_cost::OfAllocation(packet));
    EXPECT_LE(turns.held_bytes(), kWaiting * 2 * held_cost::OfAllocation(packet));
    // Each address that came after the set was full took a place, and gave it up in its turn to
    // one that came after it.
    EXPECT_GE(turns.replaced_count(), kAddresses - kWaiting - kFlightLimit);
  });
  relay_.Release(test::relay_type::kQuery);
  ASSERT_TRUE(test::WaitUntil([&] {
    return OnDispatchLoop([&] {
      return turns.empty() && budget.in_flight() == 0 && endpoint_->unestablished_count() == 0 &&
             turns.held_bytes() == 0;
    });
  }));
  // What waited was asked about once it had its turn, and no more.
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kFlightLimit + kWaiting);
}

// Places that answers free while the listening thread is still busy with datagrams that came before
// them go first to the address that has waited longest, not to the first of those datagrams that
// the thread comes to.
TEST_F(Endpoint, APlaceThatComesFreeWhileTheListeningThreadIsBusyGoesToTheAddressThatWaits) {
  constexpr uint32_t kFlightLimit = 4;
  HostQueryBudget& budget = StartWithQueriesInFlight(kFlightLimit);
  relay_.Hold(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t a = 1; a <= kFlightLimit; ++a) {
      OfferFrom(test::ForgedFirstPacket(IdOf(0x10000 + a), 1), a);
    }
    Offer(FirstPacket(IdOf(kHost)));
  });
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kFlightLimit));
  ASSERT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);
  {
    test::LoopStall listening(endpoint_->getDispatchThread());
    // New strangers' first packets, each from an address of its own, are ahead of the places.
    endpoint_->getDispatchThread()->PostTask(FROM_HERE, [this] {
      for (uint32_t a = 1; a <= kFlightLimit; ++a) {
        OfferFrom(test::ForgedFirstPacket(IdOf(0x20000 + a), 1), kFlightLimit + a);
      }
    });
    relay_.Release(test::relay_type::kQuery);
    relay_.Hold(test::relay_type::kQuery);
    ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; }));
  }
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, 2 * kFlightLimit));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), 2 * kFlightLimit);
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);
  relay_.Release(test::relay_type::kQuery);
}

// A first packet that waited for a place is judged at its turn as if it had just come, by what has
// changed since: the answer to a stranger's packet of the same host that had its turn just before
// admits the device's, or refuses it at an earlier hop, without another query; and the device's
// connection that opened just before turns a stranger's packet of its host away from the relay. The
// place that such a packet does not take goes on at once to the address that waited after it.
TEST_F(Endpoint, AFirstPacketThatHasItsTurnIsJudgedAsIfItHadJustCome) {
  constexpr size_t kFlightLimit = 4;
  const struct {
    const char* name;
    bool device_first;
    uint64_t number;  // Of the device's packet.
    bool device_opens;
  } kCases[] = {
      {"after a stranger's of its host", false, 400'001, true},
      {"at an earlier hop, after a stranger's of its host", false, 200'001, false},
      {"before a stranger's of its host", true, 400'001, true},
  };
  HostQueryBudget& budget = StartWithQueriesInFlight(kFlightLimit);
  const AddressTurns& turns = endpoint_->admissions().turns();
  uint32_t host = 0x300;
  uint32_t stranger = 0x10000;
  for (const auto& c : kCases) {
    ++host;
    ++stranger;
    relay_.SetHost(host, {.receive_hop = 400'000});
    const uint64_t device = IdOf(host, 2);
    const uint64_t forged = IdOf(host, 3);
    relay_.Hold(test::relay_type::kQuery);
    // With the bounds full, both packets of the host wait, each from an address of its own, and a
    // stranger's after them.
    std::vector<HostQueryTicket> held;
    for (uint8_t a = 1; a <= kFlightLimit; ++a) {
      std::optional<HostQueryTicket> ticket = budget.TryReserve({127, 9, 9, a});
      ASSERT_TRUE(ticket) << c.name;
      held.push_back(std::move(*ticket));
    }
    OnDispatchLoop([&] {
      const auto offer_device = [&] { OfferFrom(FirstPacket(device, c.number), 0x20000 + host); };
      if (c.device_first) offer_device();
      OfferFrom(test::ForgedFirstPacket(forged, 400'001), 0x30000 + host);
      if (!c.device_first) offer_device();
      OfferFrom(test::ForgedFirstPacket(IdOf(stranger), 1), stranger);
    });
    ASSERT_EQ(OnDispatchLoop([&] { return turns.size(); }), 3u) << c.name;

    // The first has its turn and asks; the relay holds its answer.
    held.pop_back();
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    // The next place: the answer to the stranger's packet when it went first, which shows that its
    // sender lacks the keys; else one that comes free while the device's query waits.
    if (c.device_first) {
      held.pop_back();
    } else {
      relay_.Release(test::relay_type::kQuery);
      relay_.Hold(test::relay_type::kQuery);
    }
    EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, stranger)) << c.name;
    EXPECT_TRUE(test::WaitUntil([&] { return OnDispatchLoop([&] { return turns.empty(); }); }))
        << c.name;
    // Nothing was built for the stranger's packet behind the device's connection.
    if (c.device_first) {
      EXPECT_EQ(DescriptorOf(forged), 0) << c.name;
    }
    relay_.Release(test::relay_type::kQuery);
    held.clear();
    ASSERT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] { return turns.empty() && budget.in_flight() == 0; });
    })) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
    // A stranger's connection that asked closes on its own thread once the answer has reached it.
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(forged) == 0; })) << c.name;
    if (c.device_opens) {
      EXPECT_NE(Admitted(device), nullptr) << c.name;
    } else {
      EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(device) == 0; })) << c.name;
    }
  }
}

// A connected device that starts again under its own id restarts its connection at a hop, which
// asks the relay as a newcomer does. While strangers keep the bounds full, from a few addresses or
// from many that offer again every half second, the hop waits its turn under its address and is
// asked about in it, with one query: also when strangers send from the device's own address, and
// when the old connection goes while the hop waits.
TEST_F(Endpoint, ADevicesHopRestartIsAskedAboutInItsTurnWhileStrangersKeepTheQueriesFull) {
  constexpr size_t kFlightLimit = 4;
  enum class Old { kStays, kCloses };
  const struct {
    const char* name;
    uint32_t addresses;      // Each offers once a half second.
    uint32_t beside_device;  // Of those, sending from the device's own address.
    Old old_connection;
  } kCases[] = {
      {"the bounds full, nobody else waiting", kFlightLimit, 0, Old::kStays},
      {"12 addresses waiting", 12, 0, Old::kStays},
      {"12 addresses waiting, one of them the device's", 12, 1, Old::kStays},
      {"the old connection closes while the hop waits", kFlightLimit, 0, Old::kCloses},
  };
  HostQueryBudget& budget = StartWithQueriesInFlight(kFlightLimit);
  const AddressTurns& turns = endpoint_->admissions().turns();
  uint32_t forged = 0x10000;
  uint32_t host = kHost;
  for (const auto& c : kCases) {
    // Half seconds in which the addresses, and the device after them, have their turns.
    const int kTurns = static_cast<int>((c.addresses + 1 + kFlightLimit - 1) / kFlightLimit);
    test::DeviceLoop loop;
    test::TestDevice device(loop, address_.port(), {.host = host});
    device.Connect();
    ASSERT_TRUE(loop.RunUntil([&] { return device.connected(); })) << c.name;
    ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; })) << c.name;
    const uint64_t id = device.connection_id();
    const int old_fd = DescriptorOf(id);
    // By the listening thread's own look: the hop that the device has just started waits, not only
    // an earlier one, which may have its turn before the newer reaches the listening thread.
    uint64_t newest_hop = 0;
    const auto hop_waits = [&] {
      return OnDispatchLoop([&] {
        for (size_t k = 0; const AddressTurns::Waiting* waiting = turns.Peek(k); ++k) {
          const uint64_t number =
              net::get_packet_number_from_header(waiting->packet.data(), waiting->packet.length());
          if (waiting->hop_of == old_fd && number > newest_hop) {
            newest_hop = number;
            return true;
          }
        }
        return false;
      });
    };
    size_t queries = relay_.Count(test::relay_type::kQuery);
    relay_.Hold(test::relay_type::kQuery);
    int asked_in = -1;
    for (int half = 0; half <= 3 * kTurns && asked_in < 0; ++half) {
      OnDispatchLoop([&] {
        for (uint32_t a = 1; a <= c.addresses; ++a) {
          std::string packet = test::ForgedFirstPacket(IdOf(forged++), 1);
          if (a <= c.beside_device) {
            Offer(std::move(packet));
          } else {
            OfferFrom(std::move(packet), a);
          }
        }
      });
      // The bounds are full again.
      queries += kFlightLimit;
      ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, queries)) << c.name << ", " << half;
      EXPECT_EQ(relay_.Count(test::relay_type::kQuery), queries) << c.name << ", " << half;
      if (relay_.Count(test::relay_type::kQuery, host) > 1) {
        asked_in = half;
        break;
      }
      device.Connect();
      ASSERT_TRUE(loop.RunUntil(hop_waits)) << c.name << ", " << half;
      // The connection goes on as it was while its hop waits.
      EXPECT_EQ(DescriptorOf(id), old_fd) << c.name;
      if (c.old_connection == Old::kCloses && half == 0) {
        endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
        ASSERT_EQ(DescriptorOf(id), 0) << c.name;
      }
      // The relay answers what it was asked, and holds what comes after. The turns that its
      // answers free wait for the stall's end, and so does a turn given when the rate's second
      // ends, which could otherwise come between the answers and the hold.
      test::LoopStall listening(endpoint_->getDispatchThread());
      ASSERT_TRUE(listening.WaitUntilHeld());
      relay_.Release(test::relay_type::kQuery);
      relay_.Hold(test::relay_type::kQuery);
      ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; })) << c.name;
    }
    EXPECT_GE(asked_in, 0) << c.name;
    EXPECT_LE(asked_in, kTurns) << c.name;

    relay_.Release(test::relay_type::kQuery);
    ASSERT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] { return turns.empty() && budget.in_flight() == 0; });
    })) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 2u) << c.name;
    if (c.old_connection == Old::kStays) {
      EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); })) << c.name;
      EXPECT_EQ(DescriptorOf(id), old_fd) << c.name;
    } else {
      // The hop, which waited as any first packet does, opened the device's next connection.
      EXPECT_NE(Admitted(id), nullptr) << c.name;
    }
    ++host;
  }
}

// A connected device of kHost whose hop restart waits its turn, as strangers' tickets fill the host
// queries' bounds.
class EndpointWaitingHop : public Endpoint {
 protected:
  static constexpr size_t kFlightLimit = 4;

  void StartWithTheHopWaiting() {
    HostQueryBudget& budget = StartWithQueriesInFlight(kFlightLimit);
    device_ = std::make_unique<test::TestDevice>(loop_, address_.port(),
                                                 test::DeviceOptions{.host = kHost});
    device_->Connect();
    ASSERT_TRUE(loop_.RunUntil([&] { return device_->connected(); }));
    ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; }));
    fd_ = DescriptorOf(device_->connection_id());
    for (uint8_t a = 1; a <= kFlightLimit; ++a) {
      std::optional<HostQueryTicket> ticket = budget.TryReserve({127, 9, 9, a});
      ASSERT_TRUE(ticket);
      held_.push_back(std::move(*ticket));
    }
    device_->Connect();
    ASSERT_TRUE(
        loop_.RunUntil([&] { return OnDispatchLoop([&] { return turns().size() == 1; }); }));
  }

  const AddressTurns& turns() { return endpoint_->admissions().turns(); }

  test::DeviceLoop loop_;
  std::unique_ptr<test::TestDevice> device_;
  int fd_ = 0;  // Of the device's connection before the hop.
  std::vector<HostQueryTicket> held_;
};

// A copy of a device's hop hello that waits under another address after the device's own has had
// its turn and got the device back in is no hop any more by then: it leaves the connection alone
// and asks nothing.
TEST_F(EndpointWaitingHop,
       AHopThatWaitedUnderAnotherAddressLeavesAConnectionThatHasRestartedSinceAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheHopWaiting());
  const AddressTurns& turns = this->turns();
  const uint64_t id = device_->connection_id();
  // A stranger waits after the device, and the copy after the stranger.
  OfferFrom(test::ForgedFirstPacket(IdOf(0x10001), 1), 1);
  ASSERT_EQ(OnDispatchLoop([&] { return turns.size(); }), 2u);
  std::string hop = OnDispatchLoop([&] {
    const AddressTurns::Waiting* waiting = turns.Peek(0);
    return std::string(waiting->packet.data(), waiting->packet.length());
  });
  const net::IPEndPoint elsewhere({127, 8, 8, 8}, 4000);
  OnServerLoop(id, [&](TeskQuicServer* server) {
    return server->processSocketDataIn(server->GetSocketFd(), address_, elsewhere, hop.data(),
                                       static_cast<int>(hop.size()));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return OnDispatchLoop([&] { return turns.size() == 3; }); }));

  // The device's own turn gets it back in, and the place that its answer frees goes to the
  // stranger, whose query the relay holds.
  relay_.Hold(test::relay_type::kQuery);
  held_.pop_back();
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost, 2));
  {
    test::LoopStall listening(endpoint_->getDispatchThread());
    ASSERT_TRUE(listening.WaitUntilHeld());
    relay_.Release(test::relay_type::kQuery);
    relay_.Hold(test::relay_type::kQuery);
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return device_->connected(); }));
  ASSERT_NE(Admitted(id), nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return OnDispatchLoop([&] { return turns.size() == 1; }); }));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 2u);

  // The copy's turn, and then whatever it made the connection do on its loop.
  held_.pop_back();
  ASSERT_TRUE(test::WaitUntil([&] { return OnDispatchLoop([&] { return turns.empty(); }); }));
  EXPECT_EQ(DescriptorOf(id), fd_);
  ASSERT_TRUE(HasSession(id));
  EXPECT_NE(Admitted(id)->remtoe_addr(), elsewhere);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 2u);
  relay_.Release(test::relay_type::kQuery);
}

// A hop restart that must wait its turn is handed to the listening thread as a copy, which waits in
// that thread's queue until the thread comes to it. A flood of hop restarts while the thread is
// busy holds no more copies there than the bound of all datagrams that wait for it; past the
// bound they are dropped, and the connection's device still gets its turn.
TEST_F(EndpointWaitingHop,
       HopRestartsHandedToABusyListeningThreadHoldNoMoreThanTheWaitingDatagramsBound) {
  constexpr size_t kBound = AdmissionBook::kMaxWaitingNewcomers;
  constexpr size_t kFlood = 4 * kBound;
  ASSERT_NO_FATAL_FAILURE(StartWithTheHopWaiting());
  const AddressTurns& turns = this->turns();
  const AdmissionBook& book = endpoint_->admissions();
  const uint64_t id = device_->connection_id();
  std::string hop;
  net::IPEndPoint device_address;
  OnDispatchLoop([&] {
    const AddressTurns::Waiting* waiting = turns.Peek(0);
    hop.assign(waiting->packet.data(), waiting->packet.length());
    device_address = waiting->peer;
  });
  TeskQuicServer* const server = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  ASSERT_NE(server, nullptr);

  ASSERT_TRUE(kOneArena);
  size_t held_by_flood = 0;
  {
    test::LoopStall listening(endpoint_->getDispatchThread());
    const size_t before = AllocatedBytes();
    test::RunOn(server->GetMessageLoop(), [&] {
      for (size_t i = 0; i < kFlood; ++i) {
        std::string copy = hop;
        server->processSocketDataIn(server->GetSocketFd(), address_, device_address, copy.data(),
                                    static_cast<int>(copy.size()));
      }
    });
    held_by_flood = AllocatedBytes() - before;
    EXPECT_EQ(book.waiting_newcomer_count(), kBound);
  }
  // Each copy is one block of its bytes and a task that holds it; the flood's would be four times
  // the bound's.
  EXPECT_LT(held_by_flood, 2 * kBound * held_cost::OfAllocation(hop.size()));
  ASSERT_TRUE(test::WaitUntil([&] {
    return OnDispatchLoop([&] { return book.waiting_newcomer_count() == 0 && turns.size() == 1; });
  }));

  held_.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return OnDispatchLoop([&] { return turns.empty(); }); }));
  EXPECT_TRUE(loop_.RunUntil([&] { return device_->connected(); }));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 2u);
}

// A place in the bounds goes to the address that has waited longest among those not at their
// share, however many ahead of it are, and whatever the bounds, divisible by the number of shares
// or not: while as many addresses as fit hold their whole share of one bound and wait again, a
// device's first packet that comes after them, with a place left, is asked about at once.
struct PassedOverCase {
  const char* name;
  int flight_limit;
  int rate;
};

// Names the row where CTest lists the test.
void PrintTo(const PassedOverCase& c, std::ostream* out) { *out << c.name; }

class EndpointPassedOver : public Endpoint, public testing::WithParamInterface<PassedOverCase> {};

TEST_P(EndpointPassedOver, ADeviceBehindEveryAddressAtItsShareTakesThePlaceLeft) {
  const PassedOverCase& c = GetParam();
  // The bound that the strangers fill, and what each of them holds of it.
  const size_t bound = static_cast<size_t>(std::min(c.flight_limit, c.rate));
  const size_t share = AddressShareOf(bound);
  const size_t strangers = (bound - 1) / share;
  HostQueryBudget& budget = StartWithQueriesInFlight(static_cast<size_t>(c.flight_limit));
  param_host_query_rate.set(c.rate);
  relay_.Hold(test::relay_type::kQuery);
  const AddressTurns& turns = endpoint_->admissions().turns();
  uint32_t forged = 0x10000;
  OnDispatchLoop([&] {
    for (uint32_t a = 1; a <= strangers; ++a) {
      for (size_t k = 0; k < share; ++k) OfferFrom(test::ForgedFirstPacket(IdOf(forged++), 1), a);
    }
    ASSERT_EQ(budget.in_flight(), strangers * share);
    for (uint32_t a = 1; a <= strangers; ++a) {
      OfferFrom(test::ForgedFirstPacket(IdOf(forged++), 1), a);
    }
    ASSERT_EQ(turns.size(), strangers);
    Offer(FirstPacket(IdOf(kHost)));
    EXPECT_EQ(budget.in_flight(), strangers * share + 1);
    EXPECT_EQ(turns.size(), strangers);
  });
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  relay_.Release(test::relay_type::kQuery);
}

INSTANTIATE_TEST_SUITE_P(, EndpointPassedOver,
                         testing::Values(PassedOverCase{"Flight7", 7, 1 << 20},
                                         PassedOverCase{"Flight13", 13, 1 << 20},
                                         PassedOverCase{"Flight31", 31, 1 << 20},
                                         PassedOverCase{"Flight100", 100, 1 << 20},
                                         PassedOverCase{"Rate13", 1 << 20, 13},
                                         PassedOverCase{"Rate31", 1 << 20, 31},
                                         PassedOverCase{"Rate100", 1 << 20, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
