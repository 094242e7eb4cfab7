// Stories of a device whose connects and datagrams reach services of its app server that are down.

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "support/setting.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

// The connection's window in the fixture, and each stream's.
constexpr size_t kWindow = 16 * 1024;
constexpr uint32_t kFirstStream = 257;
constexpr std::string_view kLive = "a request to the live service.";

class ServiceDown : public SocketTest {
 protected:
  // The bytes that the app server has of the streams, read or not.
  size_t ArrivedOn(const std::vector<uint32_t>& stream_ids) {
    return link_.server().Run([&] {
      size_t arrived = 0;
      for (const uint32_t id : stream_ids) {
        arrived +=
            static_cast<size_t>(std::max(0, link_.server().driver()->GetAvailableDataCount(id)));
      }
      return arrived;
    });
  }

  uint64_t HeldByFrames() {
    return link_.server().Run([&] { return link_.server().session().bytes_held_by_frames(); });
  }

  uint64_t ReceivedByTheConnection() {
    return link_.server().Run(
        [&] { return link_.server().session().flow_controller()->highest_received_byte_offset(); });
  }

  // A connect to the live service, whose request the app server must see while the others wait.
  bool LiveServiceAnswers() {
    const int client = ConnectedSocket(device_, server_, kPort);
    SendAll(client, kLive);
    if (!WaitUntil([&] { return SocketOf(listener())->GetAvailableDataSize() == 1; })) {
      return false;
    }
    const int accepted = AcceptFrom(listener());
    SetTimeout(accepted, SO_RCVTIMEO, kPatience);
    const bool answered = ReceiveUpTo(accepted, kLive.size()) == kLive;
    LumoClose(client);
    LumoClose(accepted);
    return answered;
  }
};

// Requests that reach a port with no listener wait, without holding the connection's window for
// the live service; the listener that comes takes them at once, with all their bytes.
TEST_F(ServiceDown, ConnectsToAServiceThatIsDownWaitWithoutStallingTheOthersAndReachItOnceUp) {
  const struct {
    int connects;
    size_t bytes;
    int fetch;   // system:fetch_tcp
    int buffer;  // system:buffer_tcp; without, a send to what nobody reads blocks past the window
    bool restarts;  // The service was up before, and stops before the connects.
  } kCases[] = {{1, 8'000, 1, 1, false},  {1, 17'000, 1, 1, false}, {4, 4'500, 1, 1, false},
                {20, 1'000, 1, 1, false}, {1, 17'000, 0, 1, false}, {4, 4'500, 0, 0, false},
                {20, 1'000, 0, 1, true},  {4, 4'500, 1, 1, true}};
  uint16_t port = kPort + 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.connects << " x " << c.bytes << " bytes to port " << port << ", fetch "
                 << c.fetch << ", buffer " << c.buffer << (c.restarts ? ", restarted" : ""));
    const Setting fetch(param_fetch_tcp_data, c.fetch);
    const Setting buffer(param_buffer_tcp_data, c.buffer);
    if (c.restarts) {
      const int before = ListeningSocket(server_, port);
      const int client = ConnectedSocket(device_, server_, port);
      SendAll(client, "up");
      const int accepted = AcceptFrom(before);
      EXPECT_EQ(ReceiveUpTo(accepted, 2), "up");
      for (const int fd : {client, accepted, before}) LumoClose(fd);
    }
    std::vector<int> waiting;
    std::vector<uint32_t> stream_ids;
    for (int i = 0; i < c.connects; ++i) {
      waiting.push_back(ConnectedSocket(device_, server_, port));
      stream_ids.push_back(static_cast<uint32_t>(LumoGetSocketStreamID(waiting.back())));
      SendAll(waiting.back(), Pattern(c.bytes));
    }
    const size_t total = c.connects * std::min(c.bytes, kWindow);
    ASSERT_TRUE(WaitUntil([&] { return ArrivedOn(stream_ids) >= std::min(total, kWindow); }));
    EXPECT_TRUE(LiveServiceAnswers());
    EXPECT_TRUE(WaitUntil([&] { return ArrivedOn(stream_ids) == total; }));

    // The service starts, and finds every connect that waits for it.
    const int service = ListeningSocket(server_, port);
    ASSERT_TRUE(WaitUntil([&] { return SocketOf(service)->GetAvailableDataSize() == c.connects; }));
    for (int i = 0; i < c.connects; ++i) {
      const int accepted = AcceptFrom(service);
      SetTimeout(accepted, SO_RCVTIMEO, kPatience);
      EXPECT_EQ(ReceiveUpTo(accepted, c.bytes), Pattern(c.bytes));
      LumoClose(accepted);
    }
    for (const int fd : waiting) LumoClose(fd);
    LumoClose(service);
    ++port;
  }
  EXPECT_TRUE(
      link_.server().Run([&] { return link_.server().session().connection()->connected(); }));
}

// Connections that a service has not accepted yet, whose device sent more than the connection's
// window and closed them, wait for that accept without holding the window: the device's accepted
// socket goes on, what they kept counts against the connection's bound until it is read or the
// service closes, and the accept gives every byte and the end.
TEST_F(ServiceDown, ConnectsClosedBeforeTheirAcceptLeaveTheConnectionsWindowToTheOthers) {
  constexpr int kConnects = 10;
  constexpr size_t kBytes = 4'500;
  const Pair live = Connect();
  SetTimeout(live.accepted, SO_RCVTIMEO, kPatience);
  uint16_t port = kPort + 1;
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "accepted" : "the service closes");
    const uint64_t held_before = HeldByFrames();
    const int service = ListeningSocket(server_, port);
    std::vector<uint32_t> stream_ids;
    for (int i = 0; i < kConnects; ++i) {
      const int fd = ConnectedSocket(device_, server_, port);
      stream_ids.push_back(static_cast<uint32_t>(LumoGetSocketStreamID(fd)));
      SendAll(fd, Pattern(kBytes));
      EXPECT_EQ(LumoClose(fd), 0);
    }
    ASSERT_TRUE(WaitUntil([&] {
      return std::ranges::none_of(stream_ids,
                                  [&](uint32_t id) { return link_.server().IsStreamOpen(id); });
    }));
    ASSERT_TRUE(WaitUntil([&] { return SocketOf(service)->GetAvailableDataSize() == kConnects; }));
    EXPECT_GE(HeldByFrames(), held_before + kConnects * kBytes);
    SendAll(live.client, kLive);
    EXPECT_EQ(ReceiveUpTo(live.accepted, kLive.size()), kLive);
    for (int i = 0; accepts && i < kConnects; ++i) {
      const int accepted = AcceptFrom(service);
      SetTimeout(accepted, SO_RCVTIMEO, kPatience);
      EXPECT_EQ(ReceiveUpTo(accepted, kBytes + 1), Pattern(kBytes)) << i;
      EXPECT_EQ(ReceiveUpTo(accepted, 1), "") << i;
      LumoClose(accepted);
    }
    LumoClose(service);
    EXPECT_TRUE(WaitUntil([&] { return HeldByFrames() == held_before; })) << HeldByFrames();
    ++port;
  }
  EXPECT_TRUE(
      link_.server().Run([&] { return link_.server().session().connection()->connected(); }));
}

// A restart of the device drops what waited for the service, and what the device sends after it
// waits again, and is taken once the service is up.
TEST_F(ServiceDown, ARestartOfTheDeviceDropsWhatWaitedAndWhatComesAfterWaitsAgain) {
  constexpr uint16_t kDown = kPort + 4;
  const int before = ConnectedSocket(device_, server_, kDown);
  SendAll(before, Pattern(kWindow));
  ASSERT_TRUE(WaitUntil([&] { return server_.manager().ConnectRecordCount(kConnectionId) == 1; }));
  link_.Reconnect();
  EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), 0u);
  EXPECT_TRUE(
      WaitUntil([&] { return SocketOf(before)->GetSocketStatus() == SOCKET_CLOSE_WAITING; }));

  const int after = ConnectedSocket(device_, server_, kDown);
  SendAll(after, Pattern(kWindow));
  const auto stream_id = static_cast<uint32_t>(LumoGetSocketStreamID(after));
  ASSERT_TRUE(WaitUntil([&] { return ArrivedOn({stream_id}) == kWindow; }));
  EXPECT_TRUE(LiveServiceAnswers());
  const int service = ListeningSocket(server_, kDown);
  const int accepted = AcceptFrom(service);
  SetTimeout(accepted, SO_RCVTIMEO, kPatience);
  EXPECT_EQ(ReceiveUpTo(accepted, kWindow), Pattern(kWindow));
  EXPECT_EQ(SocketOf(service)->GetAvailableDataSize(), 0);
}

// Together the streams that wait hold no more than the connection's bound on buffered frames; past
// it the stream that would pass it is reset, so that its device socket fails, and the connection
// and the streams that still wait go on.
TEST_F(ServiceDown, WhatWaitsStaysWithinTheConnectionsBoundAndPastItTheConnectFails) {
  constexpr uint16_t kDown = kPort + 3;
  // The least bound, what the connection's window takes twice over in full frames.
  const size_t bound = link_.server().Run([&] {
    link_.server().session().set_gap_bytes_limit(0);
    return link_.server().session().HeldFramesLimit();
  });
  // Past the bound by more than one stream's window.
  const int kConnects = static_cast<int>(bound / kWindow) + 3;
  // A socket of the live service, accepted before the connects come, whose reader reads late.
  const Setting fetch(param_fetch_tcp_data, 0);
  const Pair live = Connect();
  std::vector<int> waiting;
  std::vector<uint32_t> stream_ids;
  for (int i = 0; i < kConnects; ++i) {
    waiting.push_back(ConnectedSocket(device_, server_, kDown));
    stream_ids.push_back(static_cast<uint32_t>(LumoGetSocketStreamID(waiting.back())));
    SendAll(waiting.back(), Pattern(kWindow));
  }
  const auto refused = [&](int fd) {
    return SocketOf(fd)->GetSocketStatus() == SOCKET_CLOSE_WAITING;
  };
  // Each connect has either been refused or brought its stream's window in full.
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kConnects; ++i) {
      if (!refused(waiting[i]) && ArrivedOn({stream_ids[i]}) < kWindow) return false;
    }
    return true;
  }));
  const auto [held, limit] = link_.server().Run([&] {
    return std::pair{link_.server().session().bytes_held_by_frames(),
                     link_.server().session().HeldFramesLimit()};
  });
  EXPECT_LE(held, limit) << kConnects;
  const auto failed = std::ranges::count_if(waiting, refused);
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, kConnects);
  for (const int fd : waiting) {
    if (refused(fd)) {
      EXPECT_EQ(LumoSend(fd, "lost", 4, 0), -1);
      EXPECT_EQ(errno, EPIPE);
    }
  }
  // What waits for the service that is down leaves room for a new connect to the live service,
  // which waits for its accept: it is neither refused nor cut short.
  {
    constexpr size_t kFresh = kWindow / 2;
    const int fresh = ConnectedSocket(device_, server_, kPort);
    SendAll(fresh, Pattern(kFresh));
    const auto fresh_id = static_cast<uint32_t>(LumoGetSocketStreamID(fresh));
    // All of it waits for the accept first.
    ASSERT_TRUE(WaitUntil([&] { return refused(fresh) || ArrivedOn({fresh_id}) == kFresh; }));
    ASSERT_FALSE(refused(fresh));
    const int accepted = AcceptFrom(listener());
    SetTimeout(accepted, SO_RCVTIMEO, kPatience);
    EXPECT_EQ(ReceiveUpTo(accepted, kFresh), Pattern(kFresh));
    LumoClose(accepted);
    LumoClose(fresh);
  }
  // What waits leaves room for a live stream's bytes that its reader has not read yet: half the
  // connection's window, which the connection's other bytes share.
  {
    constexpr size_t kUnread = kWindow / 2;
    SendAll(live.client, Pattern(kUnread));
    const auto live_id = static_cast<uint32_t>(LumoGetSocketStreamID(live.client));
    EXPECT_TRUE(WaitUntil([&] { return ArrivedOn({live_id}) == kUnread; }));
    EXPECT_TRUE(
        link_.server().Run([&] { return link_.server().session().connection()->connected(); }));
    SetTimeout(live.accepted, SO_RCVTIMEO, kPatience);
    EXPECT_EQ(ReceiveUpTo(live.accepted, kUnread), Pattern(kUnread));
  }
  EXPECT_TRUE(
      link_.server().Run([&] { return link_.server().session().connection()->connected(); }));

  // The service starts and takes the connects that still wait, with all their bytes.
  const int service = ListeningSocket(server_, kDown);
  ASSERT_TRUE(
      WaitUntil([&] { return SocketOf(service)->GetAvailableDataSize() == kConnects - failed; }));
  for (int i = 0; i < kConnects - failed; ++i) {
    const int accepted = AcceptFrom(service);
    SetTimeout(accepted, SO_RCVTIMEO, kPatience);
    EXPECT_EQ(ReceiveUpTo(accepted, kWindow), Pattern(kWindow));
  }
}

// The same bound holds from a stream's first frame, before its record has come: streams of one
// frame each, past it, are reset, and the connection goes on.
TEST_F(ServiceDown, StreamsWhoseDataComesBeforeTheirRecordStayWithinTheSameBound) {
  constexpr size_t kFrame = 1'000;
  const size_t bound = link_.server().Run([&] {
    link_.server().session().set_gap_bytes_limit(0);
    return link_.server().session().HeldFramesLimit();
  });
  const int streams = static_cast<int>(bound / kFrame) * 9 / 10;
  // A socket of the live service, accepted before the streams come.
  const Pair live = Connect();
  std::vector<uint32_t> stream_ids;
  link_.device().Run([&] {
    for (int i = 0; i < streams; ++i) {
      stream_ids.push_back(kFirstStream + 2 + 2 * static_cast<uint32_t>(i));
      link_.device()
          .session()
          .createStreamWithId(stream_ids.back())
          ->WriteOrBufferData(Pattern(kFrame), false, nullptr);
    }
  });
  const auto reset = [&](uint32_t id) { return !link_.device().IsStreamOpen(id); };
  ASSERT_TRUE(WaitUntil([&] {
    return std::ranges::all_of(stream_ids,
                               [&](uint32_t id) { return reset(id) || ArrivedOn({id}) == kFrame; });
  }));
  const auto held =
      link_.server().Run([&] { return link_.server().session().bytes_held_by_frames(); });
  EXPECT_LE(held, bound);
  const auto refused = std::ranges::count_if(stream_ids, reset);
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, streams);
  EXPECT_TRUE(
      link_.server().Run([&] { return link_.server().session().connection()->connected(); }));
  // What waits leaves the live socket its room; a new connect would wait for its accept too, and
  // may be refused while what waits holds its part of the bound.
  SendAll(live.client, kLive);
  SetTimeout(live.accepted, SO_RCVTIMEO, kPatience);
  EXPECT_EQ(ReceiveUpTo(live.accepted, kLive.size()), kLive);
}

// Datagrams to a port that nothing binds wait in their stream; the socket that binds it later
// receives them, and meanwhile the connection's other streams go on.
TEST_F(ServiceDown, DatagramsToAnUnboundPortWaitWithoutStallingTheOthersAndArriveOnceItIsBound) {
  constexpr uint16_t kUnbound = kPort + 2;
  constexpr int kDatagrams = 20;
  constexpr size_t kSize = 1'000;
  const int sender = BoundSocket(device_, SOCK_DGRAM);
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string bytes = std::to_string(i) + Pattern(kSize);
    ASSERT_EQ(LumoSendTo(sender, bytes.data(), kSize, 0, SocketAddress(kServerId, kUnbound),
                         SocketAddress::kSize),
              static_cast<int>(kSize));
  }
  // As far as the windows let them come.
  ASSERT_TRUE(WaitUntil([&] { return ReceivedByTheConnection() >= kWindow; }));
  EXPECT_TRUE(LiveServiceAnswers());

  const int receiver = BoundSocket(server_, SOCK_DGRAM, kUnbound);
  SetTimeout(receiver, SO_RCVTIMEO, kPatience);
  for (int i = 0; i < kDatagrams; ++i) {
    std::string bytes(kSize + 1, '\0');
    SocketAddress source;
    socklen_t length = 0;
    ASSERT_EQ(LumoRecvFrom(receiver, bytes.data(), bytes.size(), 0, source, &length),
              static_cast<int>(kSize))
        << i;
    bytes.resize(kSize);
    EXPECT_EQ(bytes, (std::to_string(i) + Pattern(kSize)).substr(0, kSize)) << i;
  }
  EXPECT_TRUE(LiveServiceAnswers());
}

}  // namespace
}  // namespace test
