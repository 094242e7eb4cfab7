#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "common/util/parameters.h"
#include "net/quic/session/held_frames_total.h"
#include "support/setting.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

using net::kByteStreamProtocol;
using net::kDatagramProtocol;

class SocketManager : public SocketTest {
 protected:
  bool HasRecord(uint32_t stream_id) const {
    return server_.manager().GetSocketConnectionCtrlInfor(kConnectionId, stream_id) != nullptr;
  }
  bool HasArrived(uint32_t stream_id) const {
    return WaitUntil([&] { return link_.server().IsStreamOpen(stream_id); });
  }
  bool HasClosed(uint32_t stream_id) const {
    return WaitUntil([&] { return !link_.server().IsStreamOpen(stream_id); });
  }
  int Pending() { return SocketOf(listener())->CheckAcceptPendingSize(); }

  LinkEnd& peer_ = link_.device();
};

TEST_F(SocketManager, ComesWithTheSocketSystemOfItsRole) {
  EXPECT_EQ(device_.manager().port_name(), "UE_CLIENT");
  EXPECT_EQ(server_.manager().port_name(), "APP_SERVER");
}

TEST_F(SocketManager, TellsStreamsApartWhoseIdsHaveTheSameSum) {
  SocketHost& two = SocketHost::Start(2, APP_CLIENT_MODE);
  SocketHost& four = SocketHost::Start(4, APP_CLIENT_MODE);
  SocketLink::Start(device_, two);
  SocketLink::Start(device_, four, {.device_thread = 2, .server_thread = 3});
  const int listener_two = ListeningSocket(two, kPort);
  const int listener_four = ListeningSocket(four, kPort);
  ConnectedSocket(device_, two, kPort);
  AcceptFrom(listener_two);
  const int to_two = ConnectedSocket(device_, two, kPort);
  const int to_four = ConnectedSocket(device_, four, kPort);
  ASSERT_EQ(LumoGetSocketStreamID(to_two), 259);
  ASSERT_EQ(LumoGetSocketStreamID(to_four), 257);

  LumoClose(AcceptFrom(listener_two));
  EXPECT_EQ(ReceiveUpTo(to_two, 1), "");
  LumoClose(to_two);

  const int at_four = AcceptFrom(listener_four);
  SendAll(to_four, "ping");
  EXPECT_EQ(ReceiveUpTo(at_four, 4), "ping");
  LumoClose(at_four);
  EXPECT_EQ(ReceiveUpTo(to_four, 1), "");
}

TEST_F(SocketManager, KeepsEarlyDataAndEarlyRecordsForTheirSocket) {
  peer_.WriteRecord(Record(kByteStreamProtocol, 257));
  peer_.Write(259, "data first");
  link_.Settle();
  ASSERT_TRUE(HasArrived(259));
  EXPECT_TRUE(HasRecord(257));

  // The listener that appears takes the connect that waits for it, with or without its data, and
  // not the data that waits for its record.
  listener();
  ASSERT_TRUE(WaitUntil([&] { return Pending() == 1; }));
  link_.Settle();
  EXPECT_EQ(Pending(), 1);
  peer_.Write(257, "record first");
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 12), "record first");
  peer_.WriteRecord(Record(kByteStreamProtocol, 259));
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 10), "data first");
  EXPECT_FALSE(HasRecord(257) || HasRecord(259));
}

// On a lossy path a connect's bytes and its end can overtake its record. The record that comes
// later still hands them to a listener, there already or appearing later, as it does the bytes
// of a stream that is still open; a reset of the connection drops them, and so does a datagram
// record, as it does any datagram stream that ended before its socket took it.
TEST_F(SocketManager, KeepsWhatAStreamSentAndEndedBeforeItsRecord) {
  const auto held = [&] {
    return link_.server().Run([&] { return link_.server().session().bytes_held_by_frames(); });
  };
  // kResetFirst: the connection resets before the record comes, and the stream id starts again.
  enum Then { kAccept, kReset, kDatagram, kResetFirst };
  const struct {
    bool listen_first;
    Then then;
    int fetch = 1;
  } kCases[] = {{true, kResetFirst}, {true, kAccept}, {false, kAccept}, {false, kAccept, 0},
                {true, kReset},      {false, kReset}, {true, kDatagram}};
  uint16_t port = kPort + 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "listen first " << c.listen_first << ", then " << c.then
                                    << ", fetch " << c.fetch);
    const Setting fetch(param_fetch_tcp_data, c.fetch);
    const uint32_t stream_id = 257 + 2 * (port - kPort - 1);
    const size_t free_before = FreeDescriptors();
    const uint64_t held_before = held();
    const bool datagram = c.then == kDatagram;
    int listening = -1;
    if (c.listen_first) {
      listening =
          datagram ? BoundSocket(server_, SOCK_DGRAM, port) : ListeningSocket(server_, port);
    }
    peer_.Write(stream_id, "early bytes");
    ASSERT_TRUE(HasArrived(stream_id));
    peer_.CloseStream(stream_id);
    ASSERT_TRUE(HasClosed(stream_id));
    // Kept for the record, at what they held in the stream.
    EXPECT_GE(held(), held_before + 11);
    if (c.then == kResetFirst) {
      link_.Reconnect();
      EXPECT_FALSE(HasRecord(stream_id));
      // The new connection's stream of the same id, ended before its record too, gets its own
      // bytes only.
      peer_.Write(stream_id, "new");
      ASSERT_TRUE(HasArrived(stream_id));
      peer_.CloseStream(stream_id);
      ASSERT_TRUE(HasClosed(stream_id));
      peer_.WriteRecord(Record(kByteStreamProtocol, stream_id, port));
      const int accepted = AcceptFrom(listening);
      EXPECT_EQ(ReceiveUpTo(accepted, 12), "new");
      LumoClose(accepted);
      LumoClose(listening);
      EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before; }));
      ++port;
      continue;
    }
    peer_.WriteRecord(Record(datagram ? kDatagramProtocol : kByteStreamProtocol, stream_id, port));
    link_.Settle();
    if (datagram) {
      EXPECT_FALSE(HasRecord(stream_id));
      EXPECT_TRUE(WaitUntil([&] { return held() == held_before; }));
      LumoClose(listening);
      ++port;
      continue;
    }
    if (!c.listen_first) {
      EXPECT_TRUE(HasRecord(stream_id));
      listening = ListeningSocket(server_, port);
    }
    const auto pending = [&] { return SocketOf(listening)->CheckAcceptPendingSize(); };
    ASSERT_TRUE(WaitUntil([&] { return pending() == 1; }));
    if (c.then == kAccept) {
      const int accepted = AcceptFrom(listening);
      EXPECT_EQ(ReceiveUpTo(accepted, 12), "early bytes");
      EXPECT_EQ(ReceiveUpTo(accepted, 1), "");
      LumoClose(accepted);
      EXPECT_TRUE(WaitUntil([&] { return held() == held_before; }));
    } else {
      link_.Reconnect();
      EXPECT_TRUE(WaitUntil([&] { return pending() == 0; }));
    }
    EXPECT_FALSE(HasRecord(stream_id));
    LumoClose(listening);
    EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before; }));
    ++port;
  }
}

// What streams ended before their records keep is bounded as the records are, and a stream past
// the bound goes as before: it costs the connection nothing more.
TEST_F(SocketManager, StreamsEndedBeforeTheirRecordsAreKeptWithinTheRecordBound) {
  constexpr int kLimit = 8;
  constexpr int kStreams = 20;
  const Setting limit(param_connect_record_limit, kLimit);
  const auto held = [&] {
    return link_.server().Run([&] { return link_.server().session().bytes_held_by_frames(); });
  };
  const uint64_t held_before = held();
  uint64_t held_at_limit = 0;
  for (int i = 0; i < kStreams; ++i) {
    const uint32_t stream_id = 257 + 2 * i;
    peer_.Write(stream_id, Pattern(100));
    ASSERT_TRUE(HasArrived(stream_id));
    peer_.CloseStream(stream_id);
    ASSERT_TRUE(HasClosed(stream_id));
    if (i + 1 == kLimit) held_at_limit = held();
  }
  EXPECT_GE(held_at_limit, held_before + kLimit * 100);
  EXPECT_EQ(held(), held_at_limit);

  listener();
  for (int i = 0; i < kStreams; ++i) {
    peer_.WriteRecord(Record(kByteStreamProtocol, 257 + 2 * i));
  }
  link_.Settle();
  ASSERT_TRUE(WaitUntil([&] { return Pending() == kLimit; }));
  for (int i = 0; i < kLimit; ++i) {
    const int accepted = AcceptFrom(listener());
    EXPECT_EQ(ReceiveUpTo(accepted, 101), Pattern(100)) << i;
    LumoClose(accepted);
  }
  EXPECT_TRUE(WaitUntil([&] { return held() == held_before; }));
  EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), 0u);
}

// A queued connection keeps what it received and its end however they reached its socket: from
// its open stream (the record came first), from a copy kept while it waited for a listener, or
// from one kept while its record was late. A reset that comes again after the end reports it once
// more, and changes nothing once the socket holds it all; a reset of the connection before the
// accept still drops it, with its charge and its descriptor.
TEST_F(SocketManager, AQueuedConnectionKeepsItsBytesAndItsEndWhenTheEndIsReportedAgain) {
  const auto held = [&] {
    return link_.server().Run([&] { return link_.server().session().bytes_held_by_frames(); });
  };
  enum Order { kRecordFirst, kListenLate, kEndFirst };
  enum Then { kAccept, kReset };
  struct Case {
    Order order;
    int fetch;
    Then then;
    net::QuicRstStreamErrorCode late_reset;
    bool again_before_queued = false;  // The reset comes again while the end waits too.
  };
  std::vector<Case> cases;
  for (const Order order : {kRecordFirst, kListenLate, kEndFirst}) {
    for (const int fetch : {1, 0}) {
      cases.push_back({order, fetch, kAccept, net::QUIC_RST_ACKNOWLEDGEMENT});
      // The stream had ended cleanly: a reset for a cause after that takes nothing back.
      cases.push_back({order, fetch, kAccept, net::QUIC_STREAM_CANCELLED});
      cases.push_back({order, fetch, kReset, net::QUIC_RST_ACKNOWLEDGEMENT});
    }
    if (order != kRecordFirst)
      cases.push_back({order, 1, kAccept, net::QUIC_STREAM_CANCELLED, true});
  }
  uint16_t port = kPort + 1;
  uint32_t stream_id = 257;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << ", fetch " << c.fetch << ", then "
                                    << c.then << ", late reset " << c.late_reset
                                    << ", again before queued " << c.again_before_queued);
    const Setting fetch(param_fetch_tcp_data, c.fetch);
    const size_t free_before = FreeDescriptors();
    const uint64_t held_before = held();
    const uint64_t process_before = net::HeldFramesTotal::Shared().held();
    int listening = c.order == kListenLate ? -1 : ListeningSocket(server_, port);
    if (c.order != kEndFirst) {
      peer_.WriteRecord(Record(kByteStreamProtocol, stream_id, port));
      link_.Settle();
    }
    peer_.Write(stream_id, "short report");
    ASSERT_TRUE(HasArrived(stream_id));
    peer_.CloseStream(stream_id);
    ASSERT_TRUE(HasClosed(stream_id));
    // The device's close is a reset, and one sent again (its first packet seemed lost, say)
    // reports the end once more.
    const auto reset_again = [&] {
      peer_.Run([&] { peer_.session().SendRstStream(stream_id, c.late_reset, 12); });
      link_.Settle();
    };
    if (c.again_before_queued) reset_again();
    if (c.order == kEndFirst) {
      peer_.WriteRecord(Record(kByteStreamProtocol, stream_id, port));
      link_.Settle();
    }
    if (c.order == kListenLate) listening = ListeningSocket(server_, port);
    const auto pending = [&] { return SocketOf(listening)->CheckAcceptPendingSize(); };
    ASSERT_TRUE(WaitUntil([&] { return pending() == 1; }));
    EXPECT_GE(held(), held_before + 12);
    EXPECT_GE(net::HeldFramesTotal::Shared().held(), process_before + 12);

    reset_again();
    ASSERT_EQ(pending(), 1);
    ASSERT_TRUE(HasRecord(stream_id));
    if (c.then == kAccept) {
      const int accepted = AcceptFrom(listening);
      EXPECT_EQ(ReceiveUpTo(accepted, 13), "short report");
      EXPECT_EQ(ReceiveUpTo(accepted, 1), "");
      LumoClose(accepted);
    } else {
      link_.Reconnect();
      EXPECT_TRUE(WaitUntil([&] { return pending() == 0; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return held() == held_before; }));
    EXPECT_TRUE(WaitUntil([&] { return net::HeldFramesTotal::Shared().held() == process_before; }));
    EXPECT_FALSE(HasRecord(stream_id));
    EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), 0u);
    LumoClose(listening);
    EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before; }));
    ++port;
    // The new connection's streams start from the first id again.
    stream_id = c.then == kReset ? 257 : stream_id + 2;
  }
}

TEST_F(SocketManager, ForgetsRecordsThatNobodyCanTake) {
  const auto [client, accepted] = Connect();
  const size_t free_before = FreeDescriptors();
  peer_.Write(301, "gone");
  ASSERT_TRUE(HasArrived(301));
  peer_.CloseStream(301);
  ASSERT_TRUE(HasClosed(301));
  AppSocketConnectInfo foreign = Record(kByteStreamProtocol, 303);
  ++foreign.connection_id;
  for (const auto& record :
       {Record(kByteStreamProtocol, 1), Record(kByteStreamProtocol, 5),
        Record(kDatagramProtocol, 301), Record(kByteStreamProtocol, 301), foreign}) {
    peer_.WriteRecord(record);
    link_.Settle();
    EXPECT_FALSE(HasRecord(record.stream_id)) << record.to_string();
  }

  // These wait for a socket, but no longer than their stream or their connection lasts; a connect
  // that sent something and ended waits with it for a listener, as long as its connection lasts.
  const struct {
    AppSocketConnectInfo record;
    bool kept;
  } kWaiting[] = {{Record(kByteStreamProtocol, 305, kPort + 1), true},
                  {Record(kDatagramProtocol, 307, kPort + 1), false},
                  {Record(kDatagramProtocol, 309, kPort), false},
                  {Record(/*protocol=*/1, 311), false}};
  for (const auto& [record, kept] : kWaiting) {
    peer_.WriteRecord(record);
    peer_.Write(record.stream_id, "x");
    link_.Settle();
    ASSERT_TRUE(HasArrived(record.stream_id));
    EXPECT_TRUE(HasRecord(record.stream_id)) << record.to_string();
    peer_.CloseStream(record.stream_id);
    ASSERT_TRUE(HasClosed(record.stream_id));
    EXPECT_EQ(HasRecord(record.stream_id), kept) << record.to_string();
  }
  EXPECT_EQ(Pending(), 0);
  SendAll(client, "unharmed");
  EXPECT_EQ(ReceiveUpTo(accepted, 8), "unharmed");

  peer_.WriteRecord(Record(kByteStreamProtocol, 313, kPort + 1));
  peer_.WriteRecord(Record(kByteStreamProtocol, 315));
  link_.Settle();
  EXPECT_EQ(Pending(), 1);
  link_.Disconnect();
  EXPECT_FALSE(HasRecord(305) || HasRecord(313) || HasRecord(315));
  EXPECT_EQ(Pending(), 0);
  EXPECT_EQ(FreeDescriptors(), free_before);
}

TEST_F(SocketManager, ARepeatedRecordMovesTheStreamToANewSocket) {
  listener();
  peer_.Write(257, "");
  peer_.WriteRecord(Record(kByteStreamProtocol, 257));
  peer_.WriteRecord(Record(kByteStreamProtocol, 257));
  link_.Settle();
  EXPECT_EQ(Pending(), 1);
  const int first = AcceptFrom(listener());

  peer_.WriteRecord(Record(kByteStreamProtocol, 257));
  const int second = AcceptFrom(listener());
  EXPECT_EQ(ReceiveUpTo(first, 1), "");
  LumoClose(first);
  peer_.Write(257, "second");
  EXPECT_EQ(ReceiveUpTo(second, 6), "second");

  // With no listener to take it over, the stream outlives its socket.
  LumoClose(listener());
  peer_.WriteRecord(Record(kByteStreamProtocol, 257));
  EXPECT_EQ(ReceiveUpTo(second, 1), "");
  LumoClose(second);
  peer_.Write(257, "third");
  EXPECT_TRUE(WaitUntil([&] { return link_.server().driver()->GetAvailableDataCount(257) == 5; }));
}

TEST_F(SocketManager, AClosedSocketGetsNothingOfALaterStreamWithItsId) {
  const auto [client, accepted] = Connect();
  LumoClose(client);
  EXPECT_EQ(ReceiveUpTo(accepted, 1), "");
  const int receiver = BoundSocket(server_, SOCK_DGRAM, kPort + 1);
  link_.Reconnect();

  using namespace std::string_literals;
  peer_.Write(257, "\x0A\x00\xCD\xAB\x01\x00\x00\x00hi"s);
  ASSERT_TRUE(HasArrived(257));
  peer_.WriteRecord(Record(kDatagramProtocol, 257, kPort + 1));
  char bytes[8];
  EXPECT_EQ(LumoRecvFrom(receiver, bytes, sizeof(bytes), 0, nullptr, nullptr), 2);
  EXPECT_EQ(ReceiveUpTo(accepted, 1), "");
}

// The close lands before, during and after the accept. Whichever it is, an accepted socket has all
// its bytes and then ends. A connection closed before its accept waits in the queue with its bytes,
// so an acceptor that falls behind may see the queue's bound refuse some connects.
TEST_F(SocketManager, ACloseThatRacesWithAcceptLosesNothing) {
  listener();
  const size_t free_before = FreeDescriptors();
  std::atomic<int> accepted = 0;
  auto acceptor = std::async(std::launch::async, [&] {
    for (std::string bytes; bytes != "stop";) {
      const int fd = LumoAccept(listener(), nullptr, nullptr);
      // The listener closes when the story fails.
      if (fd <= 0) return;
      bytes = ReceiveUpTo(fd, 5);
      EXPECT_EQ(bytes.size(), 4u);
      LumoClose(fd);
      ++accepted;
    }
  });
  // Whatever fails below, the acceptor stops before the story ends.
  const auto stop_acceptor = [&](void*) { LumoClose(listener()); };
  const std::unique_ptr<void, decltype(stop_acceptor)> guard(&accepted, stop_acceptor);
  for (uint32_t stream_id = 257; stream_id < 2257; stream_id += 2) {
    peer_.Run([&] {
      peer_.WriteRecord(Record(kByteStreamProtocol, stream_id));
      peer_.Write(stream_id, "data");
    });
    // Without waiting for the acknowledgement, but only once the bytes are out.
    ASSERT_TRUE(WaitUntil([&] {
      return peer_.Run([&] {
        net::TeskQuicDataStream* stream = peer_.session().FindDataStream(stream_id);
        // A connection that sent and closed waits for its accept with its bytes, and counts among
        // those queued: past their bound a connect is refused and its stream reset, as it would
        // be if it had stayed open. The peer hears of it, and nothing of it is accepted.
        if (stream == nullptr) return true;
        if (stream->HasBufferedData()) return false;
        stream->TryCloseStream();
        return true;
      });
    }));
  }
  // The last connect finds room once the acceptor has caught up.
  ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }));
  peer_.WriteRecord(Record(kByteStreamProtocol, 3001));
  peer_.Write(3001, "stop");
  ASSERT_TRUE(
      WaitUntil([&] { return !!server_.manager().GetLumoBaseSocket(kConnectionId, 3001); }));
  peer_.CloseStream(3001);
  acceptor.get();
  // Every connect that was not refused was accepted with all its bytes.
  EXPECT_EQ(accepted + server_.manager().dropped_connect_records(), 1001u);
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before; }));
}

}  // namespace
}  // namespace test
