/*
 * Tests a select interface whose sets hold descriptors as elements: the caller fills them with
 * what it wants to watch, and the call leaves what is ready and returns the total over the sets
 * passed. Checks of the present state use kNoWait, after a longer wait where data may still be on
 * its way. Calls without a timeout wait until an event, so those that should sleep run on other
 * threads.
 */
#include <gmock/gmock.h>

#include <future>

#include "support/sockets/socket_test.h"

namespace test {
namespace {

using namespace std::chrono_literals;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr timeval kNoWait{};

using Select = SocketTest;

TEST_F(Select, CountsADescriptorOnceForEachSetThatItIsReadyIn) {
  const auto [client, accepted] = Connect();
  SendAll(accepted, "x");
  LumoFdSet read{client}, write{client};
  timeval timeout = kNoWait;
  timeout.tv_sec = 30;
  // Waits until "x" has arrived, so that the polls below can count on it.
  ASSERT_EQ(LumoSelect(client + 1, &read, nullptr, nullptr, &timeout), 1);

  read = write = {client, accepted};
  // The client is readable and both sockets are writable, so 1 + 2 = 3. The first argument is 0
  // and does not limit which descriptors are looked at.
  EXPECT_EQ(LumoSelect(0, &read, &write, nullptr, &kNoWait), 3);
  EXPECT_THAT(read, UnorderedElementsAre(client));
  EXPECT_THAT(write, UnorderedElementsAre(client, accepted));

  // Only the sets that the caller passes are counted.
  read = {accepted};
  LumoFdSet except{accepted, 19'999};
  write = {client, 19'998};
  // 19'998 stands only in the write set but comes back in the except set, while 19'999, named only
  // in the except set, is dropped. With the writable client that makes 1 + 1 = 2.
  EXPECT_EQ(LumoSelect(0, &read, &write, &except, &kNoWait), 2);
  EXPECT_THAT(read, IsEmpty());
  EXPECT_THAT(write, UnorderedElementsAre(client));
  EXPECT_THAT(except, UnorderedElementsAre(19'998));
  // A readable socket named only in the write set is not reported as such.
  write = {accepted};
  SendAll(client, "y");
  ASSERT_EQ(ReceiveUpTo(accepted, 1), "y");
  SendAll(client, "z");
  read = {accepted};
  ASSERT_EQ(LumoSelect(0, &read, nullptr, nullptr, &timeout), 1);
  // "z" is unread, but no read set is passed, so only writability counts.
  EXPECT_EQ(LumoSelect(0, nullptr, &write, nullptr, &kNoWait), 1);
  EXPECT_THAT(write, UnorderedElementsAre(accepted));
}

TEST_F(Select, FailsWithoutASocketToStartFrom) {
  LumoFdSet empty, unknown{19'999};
  const int unbound = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  LumoFdSet unattached{unbound};
  EXPECT_EQ(LumoSelect(0, nullptr, nullptr, nullptr, &kNoWait), -1);
  // Empty sets fail just like null ones. The calls with a null timeout must fail at once, or the
  // test would hang.
  EXPECT_EQ(LumoSelect(0, &empty, &empty, nullptr, nullptr), -1);
  EXPECT_EQ(LumoSelect(0, &unknown, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(LumoSelect(0, &unattached, nullptr, nullptr, nullptr), -1);
  LumoClose(unbound);
}

TEST_F(Select, OneEventWakesEverySelectThatWaitsForIt) {
  const auto [client, accepted] = Connect();
  const auto wait_readable = [fd = accepted] {
    LumoFdSet read{fd};
    return LumoSelect(fd + 1, &read, nullptr, nullptr, nullptr);
  };
  auto first = std::async(std::launch::async, wait_readable);
  // Both threads watch the same socket and neither reads the byte, so it stays ready for both.
  // Waking only one would leave the other get() blocked.
  auto second = std::async(std::launch::async, wait_readable);
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  SendAll(client, "x");
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
}

TEST_F(Select, ACloseDuringTheWaitEndsIt) {
  const auto [client, accepted] = Connect();
  auto waiter = std::async(std::launch::async, [fd = accepted] {
    LumoFdSet read{fd};
    return LumoSelect(fd + 1, &read, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  LumoClose(accepted);
  // The closed descriptor counts as one ready entry, so the endless wait ends with 1, not with an
  // error.
  EXPECT_EQ(waiter.get(), 1);
  LumoClose(client);
}

}  // namespace
}  // namespace test
