// The bounds on the host queries of connections that are not admitted yet.

#include "common/TeskQuicSubSytem/relay/host_query_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/util/parameters.h"

namespace {

using namespace std::chrono_literals;

class QueryBudget : public testing::Test {
 protected:
  static constexpr int kFlightLimit = 8;
  static constexpr int kRate = 20;

  QueryBudget() {
    param_host_query_flight_limit.set(kFlightLimit);
    param_host_query_rate.set(kRate);
  }
  ~QueryBudget() override {
    param_host_query_flight_limit.set(1'024);
    param_host_query_rate.set(10'000);
  }

  // A new address for each call, none of them `kOneAddress`.
  net::IPAddressNumber NextAddress() {
    ++next_address_;
    return {10, static_cast<uint8_t>(next_address_ >> 16), static_cast<uint8_t>(next_address_ >> 8),
            static_cast<uint8_t>(next_address_)};
  }

  // Tries `count` first packets, each of which spends its ticket on a query of its own at once.
  // Each comes from an address of its own unless `from` is given.
  int Flood(int count, bool answer_at_once = false,
            std::optional<net::IPAddressNumber> from = std::nullopt) {
    int granted = 0;
    for (int i = 0; i < count; ++i) {
      std::optional<HostQueryTicket> ticket = budget_.TryReserve(from ? *from : NextAddress());
      if (!ticket) continue;
      ++granted;
      const uint32_t host = next_host_++;
      ticket->Spend(host, host + 7);
      if (answer_at_once) budget_.Answered(host, host + 7);
    }
    return granted;
  }

  static inline const net::IPAddressNumber kOneAddress{192, 0, 2, 1};

  HostQueryBudget::Clock::time_point now_{1h};
  HostQueryBudget budget_{[this] { return now_; }};
  uint32_t next_host_ = 0x10000;
  uint32_t next_address_ = 0;
};

TEST_F(QueryBudget, AFloodWaitsForNoMoreAnswersThanTheFlightLimitUntilTheyComeOrTimeOut) {
  EXPECT_EQ(Flood(10 * kFlightLimit), kFlightLimit);
  EXPECT_EQ(budget_.in_flight(), size_t{kFlightLimit});
  EXPECT_EQ(budget_.refused(), uint64_t{9 * kFlightLimit});

  // An answer for another transaction, or one that came already, frees nothing.
  budget_.Answered(0x10000, 1);
  budget_.Answered(0x10000, 0x10007);
  budget_.Answered(0x10000, 0x10007);
  EXPECT_EQ(budget_.in_flight(), size_t{kFlightLimit - 1});
  now_ += 5s;
  EXPECT_EQ(Flood(10 * kFlightLimit), 1);

  // What the relay never answers counts until its patience has run out.
  now_ += kHostQueryPatience - 5s - 1ms;
  EXPECT_EQ(Flood(10 * kFlightLimit), 0);
  now_ += 1ms;
  EXPECT_EQ(budget_.in_flight(), 1u);
  EXPECT_EQ(Flood(10 * kFlightLimit), kFlightLimit - 1);
}

TEST_F(QueryBudget, AFloodThatIsAnsweredAtOnceBeginsNoMoreQueriesASecondThanTheRate) {
  EXPECT_EQ(Flood(10 * kRate, /*answer_at_once=*/true), kRate);
  now_ += 999ms;
  EXPECT_EQ(Flood(10 * kRate, true), 0);
  now_ += 1ms;
  EXPECT_EQ(Flood(10 * kRate, true), kRate);
  EXPECT_EQ(budget_.in_flight(), 0u);
  EXPECT_EQ(budget_.refused(), uint64_t{28 * kRate});
}

// A connection that is closed to make room, or fails before it asks, must not take the place of a
// query that it never sent, nor give back that of one that it sent.
TEST_F(QueryBudget, ATicketGivesItsPlaceBackOnlyWhileItIsUnspent) {
  std::vector<HostQueryTicket> unspent;
  for (int i = 0; i < kFlightLimit; ++i) unspent.push_back(*budget_.TryReserve(NextAddress()));
  EXPECT_FALSE(budget_.TryReserve(NextAddress()));
  unspent.resize(2);
  EXPECT_EQ(budget_.in_flight(), 2u);

  HostQueryTicket spent = std::move(unspent[0]);
  spent.Spend(0x105, 9);
  unspent.clear();
  { const HostQueryTicket gone = std::move(spent); }
  EXPECT_EQ(budget_.in_flight(), 1u);
  budget_.Answered(0x105, 9);
  EXPECT_EQ(budget_.in_flight(), 0u);

  // Zero turns every stranger away.
  param_host_query_flight_limit.set(0);
  EXPECT_FALSE(budget_.TryReserve(NextAddress()));
}

// Only a query that the relay was asked and has not answered runs out of patience, and its
// connection hears of it once, at its deadline on the budget's clock; a ticket spent after its
// deadline has no patience left, and its query is not to be asked.
TEST_F(QueryBudget, TellsOfEachSpentQueryThatRunsOutOfPatienceOnceAtItsDeadline) {
  std::vector<HostQueryBudget::Query> heard;
  budget_.SetOnExpired([&](std::vector<HostQueryBudget::Query> expired) {
    heard.insert(heard.end(), expired.begin(), expired.end());
  });
  std::optional<HostQueryTicket> answered = budget_.TryReserve(NextAddress());
  std::optional<HostQueryTicket> waiting = budget_.TryReserve(NextAddress());
  std::optional<HostQueryTicket> unspent = budget_.TryReserve(NextAddress());
  std::optional<HostQueryTicket> late = budget_.TryReserve(NextAddress());
  now_ += 1s;
  EXPECT_EQ(answered->Spend(0x105, 1), kHostQueryPatience - 1s);
  EXPECT_EQ(waiting->Spend(0x106, 2), kHostQueryPatience - 1s);
  budget_.Answered(0x105, 1);

  now_ += kHostQueryPatience - 1s - 1ms;
  EXPECT_EQ(budget_.TimeLeft(0x106, 2), 1ms);
  EXPECT_EQ(budget_.TimeLeft(0x105, 1), std::nullopt);
  EXPECT_TRUE(heard.empty());
  now_ += 1ms;
  EXPECT_EQ(budget_.in_flight(), 0u);
  EXPECT_EQ(heard, (std::vector<HostQueryBudget::Query>{{0x106, 2}}));
  EXPECT_EQ(late->Spend(0x107, 3), std::nullopt);
  EXPECT_FALSE(budget_.Counts(0x106, 2));
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(HostQueryTicket().Spend(0x108, 4), std::nullopt);
}

// A ticket given back unspent never asked the relay, so it gives back its part of the rate, and
// only of the interval that counted it: reserving and cancelling asks the relay nothing, however
// often.
TEST_F(QueryBudget, AnUnspentTicketGivesBackItsPartOfTheRateAndASpentOneDoesNot) {
  param_host_query_flight_limit.set(10 * kRate);
  enum class Ending { kCancelled, kSpentAndAnswered, kCancelledInTheNextInterval };
  const struct {
    const char* name;
    Ending ending;
    bool from_one_address;
    int granted_after;  // Of a flood that follows in the interval in which the tickets went.
  } kCases[] = {
      {"cancelled", Ending::kCancelled, false, kRate},
      {"cancelled, from one address", Ending::kCancelled, true, kRate / 2},
      {"spent and answered", Ending::kSpentAndAnswered, false, 0},
      {"cancelled in the next interval", Ending::kCancelledInTheNextInterval, false, kRate / 2},
  };
  for (const auto& c : kCases) {
    now_ += 1h;
    // One address gets half of a round before it is held to its share: fill what it may have.
    const int count = c.from_one_address ? kRate / 2 : kRate;
    std::vector<HostQueryTicket> tickets;
    for (int i = 0; i < count; ++i) {
      std::optional<HostQueryTicket> ticket =
          budget_.TryReserve(c.from_one_address ? kOneAddress : NextAddress());
      ASSERT_TRUE(ticket) << c.name << " " << i;
      tickets.push_back(std::move(*ticket));
    }
    if (c.ending == Ending::kSpentAndAnswered) {
      for (HostQueryTicket& ticket : tickets) {
        const uint32_t host = next_host_++;
        ticket.Spend(host, 1);
        budget_.Answered(host, 1);
      }
    }
    if (c.ending == Ending::kCancelledInTheNextInterval) {
      now_ += 1s;
      EXPECT_EQ(Flood(kRate / 2, true), kRate / 2) << c.name;
    }
    tickets.clear();
    EXPECT_EQ(budget_.in_flight(), 0u) << c.name;
    EXPECT_EQ(
        Flood(2 * kRate, true, c.from_one_address ? std::optional(kOneAddress) : std::nullopt),
        c.granted_after)
        << c.name;
  }
}

// A flood from one address must not take every query from the devices of all others, whether the
// relay is slow to answer or fast; nor may a share hold back the devices behind one busy address
// while nobody else is crowded out.
TEST_F(QueryBudget,
       OneAddressTakesHalfOfTheQueriesInFlightOrOfARoundAndOthersTheirSharesOfTheRest) {
  constexpr int kLimit = 16 * kFlightLimit;  // 128 in flight; a share is 8.
  constexpr int kRound = 16 * kRate;         // 320 a second; a share is 20.
  param_host_query_flight_limit.set(kLimit);
  param_host_query_rate.set(kRound);
  const net::IPAddressNumber kOther{192, 0, 2, 2};

  EXPECT_EQ(Flood(10 * kLimit, false, kOneAddress), kLimit / 2);
  EXPECT_EQ(Flood(10 * kLimit, false, kOther), kLimit / 16);
  EXPECT_EQ(Flood(10 * kLimit), kLimit / 2 - kLimit / 16);
  EXPECT_EQ(budget_.in_flight(), size_t{kLimit});
  // An answer gives the first address no room while others are crowded out.
  budget_.Answered(0x10000, 0x10007);
  EXPECT_EQ(Flood(1, false, kOneAddress), 0);
  EXPECT_EQ(Flood(1), 1);

  // The same for the queries begun in a second, with every answer at once.
  now_ += kHostQueryPatience;
  EXPECT_EQ(budget_.in_flight(), 0u);
  EXPECT_EQ(Flood(10 * kRound, true, kOneAddress), kRound / 2);
  EXPECT_EQ(Flood(10 * kRound, true, kOther), kRound / 16);
  EXPECT_EQ(Flood(10 * kRound, true), kRound / 2 - kRound / 16);
  now_ += 1s;
  EXPECT_EQ(Flood(10 * kRound, true, kOneAddress), kRound / 2);
}

// Below half of both bounds one address is not held to its share: many devices behind it connect
// at the pace of the relay's answers.
TEST_F(QueryBudget, OneAddressBelowHalfOfTheBoundsIsHeldToNoShare) {
  param_host_query_flight_limit.set(16 * kFlightLimit);
  param_host_query_rate.set(16 * kRate);
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(Flood(16 * kFlightLimit / 2 - 1, true, kOneAddress), 16 * kFlightLimit / 2 - 1);
    now_ += 1s;
  }
  EXPECT_EQ(budget_.refused(), 0u);
}

// A stranger's connection goes long before the relay's patience runs out, and its query still
// counts against its address until then; after it, the address has its room again and holds
// nothing more.
TEST_F(QueryBudget,
       AnAddressWhoseQueriesAreNeverAnsweredGetsItsShareBackOnlyWhenTheirPatienceRunsOut) {
  constexpr int kLimit = 16 * kFlightLimit;
  // What one address alone may have in flight: half the limit.
  constexpr int kAlone = kLimit / 2;
  param_host_query_flight_limit.set(kLimit);
  param_host_query_rate.set(16 * kLimit);
  for (int i = 0; i < 10 * kLimit; ++i) {
    std::optional<HostQueryTicket> ticket = budget_.TryReserve(kOneAddress);
    if (!ticket) continue;
    const uint32_t host = next_host_++;
    ticket->Spend(host, host + 7);
  }
  EXPECT_EQ(budget_.in_flight(), size_t{kAlone});
  now_ += 1s;
  EXPECT_EQ(Flood(10 * kLimit, false, kOneAddress), 0);
  now_ += kHostQueryPatience - 1s - 1ms;
  EXPECT_EQ(Flood(10 * kLimit, false, kOneAddress), 0);
  now_ += 1ms;
  EXPECT_EQ(budget_.in_flight(), 0u);
  EXPECT_EQ(Flood(10 * kLimit, false, kOneAddress), kAlone);
}

}  // namespace
