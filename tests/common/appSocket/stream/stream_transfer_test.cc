#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/stream/lumo_stream_socket.h"
#include "common/util/parameters.h"
#include "support/io/loops.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

constexpr uint32_t kFirstStream = 257;
constexpr int kSendCap = 367'001;

uint64_t ReceiveTotal(const SocketHost& host) {
  return host.manager().GetSocketBufferPool()->total_recv_consumed_buffer();
}

int InStream(int fd) {
  return static_cast<LumoStreamSocket&>(*SocketOf(fd)).GetAvailableDriverDataCount();
}

bool Shows(int fd, int event) { return SocketOf(fd)->GetPollerStatus() & event; }

// Connection windows that stay at their first 16 KiB, which one stream's unread bytes fill.
void KeepTheFirstWindows(SocketLink& link) {
  for (LinkEnd* end : {&link.device(), &link.server()}) {
    end->Run([end] { end->session().flow_controller()->set_auto_tune_receive_window(false); });
  }
}

// Makes a socket non-blocking and gives it 100,000 bytes to send, more than the peer's windows
// take while its end of the stream reads nothing.
testing::AssertionResult LeaveBytesUnsent(int fd) {
  SetNonblocking(fd);
  const std::string data = Pattern(100'000);
  if (LumoSend(fd, data.data(), data.size(), 0) > 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the send failed: " << errno;
}

// What a non-blocking socket receives until it has `count` bytes, or kPatience has passed. The
// bytes of one send may come in pieces, as the connection's window opens to them bit by bit.
std::string ReceiveInPieces(int fd, size_t count) {
  std::string received;
  static_cast<void>(WaitUntil([&] {
    char buffer[4096];
    while (received.size() < count) {
      const ssize_t piece =
          LumoReceive(fd, buffer, std::min(sizeof(buffer), count - received.size()), 0);
      if (piece <= 0) return false;
      received.append(buffer, piece);
    }
    return true;
  }));
  return received;
}

bool WaitUntilClosing(int fd) {
  return WaitUntil([&] { return SocketOf(fd)->IsClosing(); });
}

void WriteInTwoPieces(int fd, std::string_view data) {
  constexpr size_t kCall = 100'000;
  for (; !data.empty(); data.remove_prefix(std::min(kCall, data.size()))) {
    const size_t size = std::min(kCall, data.size());
    char* bytes = const_cast<char*>(data.data());
    const iovec pieces[] = {{bytes, size / 3}, {bytes + size / 3, size - size / 3}};
    ASSERT_EQ(LumoWritev(fd, pieces, 2), static_cast<ssize_t>(size)) << errno;
  }
}

// Small reads, and now and then a pause that lets every buffer on the way fill up.
std::string ReadSlowlyToTheEnd(int fd, bool vectored) {
  std::string received;
  char buffer[4001];
  const iovec pieces[] = {{buffer, 700}, {nullptr, 0}, {buffer + 700, sizeof(buffer) - 700}};
  for (int reads = 1;; ++reads) {
    const ssize_t count =
        vectored ? LumoReadv(fd, pieces, 3) : LumoReceive(fd, buffer, sizeof(buffer), 0);
    EXPECT_GE(count, 0) << errno;
    if (count <= 0) return received;
    received.append(buffer, count);
    if (reads % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether to buffer, whether to fetch, and whether the accepted end is the one that sends.
class BulkTransferTest : public SocketTest,
                         public testing::WithParamInterface<std::tuple<bool, bool, bool>> {};

TEST_P(BulkTransferTest, EveryByteSentBeforeACloseArrivesInOrder) {
  const auto [buffer, fetch, downstream] = GetParam();
  param_buffer_tcp_data.set(buffer);
  param_fetch_tcp_data.set(fetch);
  // Each mode gets the vectored calls in one direction and the plain ones in the other.
  const bool vectored = downstream;
  listener();
  const size_t free_descriptors = FreeDescriptors();
  const Pair pair = Connect();
  const int sender = downstream ? pair.accepted : pair.client;
  const int reader = downstream ? pair.client : pair.accepted;

  const std::string data = Pattern(10 << 20);
  std::jthread sending([&] {
    vectored ? WriteInTwoPieces(sender, data) : SendAll(sender, data);
    EXPECT_EQ(LumoClose(sender), 0);
  });
  const std::string received = ReadSlowlyToTheEnd(reader, vectored);
  sending.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);

  EXPECT_EQ(LumoClose(reader), 0);
  EXPECT_EQ(FreeDescriptors(), free_descriptors);
  EXPECT_EQ(ReceiveTotal(device_) + ReceiveTotal(server_), 0u);

  const Pair next = Connect();
  const std::string more = Pattern(50'000);
  sending = std::jthread(
      [&, downstream = downstream] { SendAll(downstream ? next.accepted : next.client, more); });
  EXPECT_TRUE(ReceiveUpTo(downstream ? next.client : next.accepted, more.size()) == more);
}

INSTANTIATE_TEST_SUITE_P(Modes, BulkTransferTest,
                         testing::Combine(testing::Bool(), testing::Bool(), testing::Bool()));

class StreamSendTest : public SocketTest {
 protected:
  // A non-blocking socket whose stream has used up its window, with an empty ring.
  int StalledSocket() {
    link_.server().Intercept(kFirstStream);
    const int fd = ConnectedSocket(device_, server_, kPort);
    SendAll(fd, std::string(kWindow, 'w'));
    EXPECT_TRUE(WaitUntil([&] { return SocketOf(fd)->CanClose(); }));
    SetNonblocking(fd);
    return fd;
  }

  // The device's socket of a round that it gives up, on the connection's second stream, which the
  // peer's end reads nothing of, with bytes that it has not sent yet.
  int GivenUpSocket() {
    link_.server().Intercept(kGivenUpStream);
    const int fd = ConnectedSocket(device_, server_, kPort);
    EXPECT_TRUE(LeaveBytesUnsent(fd));
    return fd;
  }

  // What the connect record leaves of the connection's window.
  static constexpr size_t kWindow = 16'384 - 44;
  static constexpr uint32_t kGivenUpStream = kFirstStream + 2;
};

TEST_F(StreamSendTest, AStalledSocketTakesItsCapAndTurnsWritableWhenDrained) {
  const int fd = StalledSocket();
  const std::string data = Pattern(400'000);
  EXPECT_EQ(LumoSend(fd, data.data(), data.size(), 0), kSendCap);
  EXPECT_EQ(LumoSend(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(Shows(fd, kSocketEvtWritable));

  const std::string arrived = link_.server().Read(kFirstStream, kWindow + kSendCap);
  EXPECT_TRUE(arrived.substr(kWindow) == data.substr(0, kSendCap));
  EXPECT_TRUE(Shows(fd, kSocketEvtWritable));
  EXPECT_GT(SocketOf(fd)->GetAvaliableWriteBufferSize(), 0);
}

TEST_F(StreamSendTest, AStalledSocketTakes1023SmallSends) {
  const int fd = StalledSocket();
  int sends = 0;
  while (sends < 2000 && LumoSend(fd, "x", 1, 0) == 1) ++sends;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(sends, 1023);

  EXPECT_EQ(link_.server().Read(kFirstStream, kWindow + 1023).size(), kWindow + 1023);
  EXPECT_TRUE(WaitUntil([&] { return Shows(fd, kSocketEvtWritable); }));
}

TEST_F(StreamSendTest, ADeferredCloseEndsWhenTheStreamDoes) {
  for (const bool reset : {false, true}) {
    const size_t free_descriptors = FreeDescriptors();
    const int fd = StalledSocket();
    SendAll(fd, "never sent");
    EXPECT_EQ(LumoClose(fd), 0);
    Flush(link_.device().loop());
    EXPECT_EQ(FreeDescriptors(), free_descriptors - 1);

    link_.Settle();
    reset ? link_.Disconnect() : link_.server().CloseStream(kFirstStream);
    EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_descriptors; })) << reset;
    EXPECT_EQ(device_.manager().GetSocketBufferScheduler()->GetConsumedWriteBufferSize(
                  link_.device().loop(), fd),
              0);
    link_.Reconnect();
  }
}

// An application gives up on a stream whose bytes cannot leave and closes it, as a device does
// after its patience, without reading what came. The peer takes none of it and goes on sending on
// it, as an echo does that waits for room to send back: before the close (true) or after it
// (false), in each receive mode. What comes on the given-up stream is dropped, so that the
// connection's window stays for the stream that the application still reads.
class GivenUpStreamTest : public StreamSendTest,
                          public testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(GivenUpStreamTest, AStreamGivenUpWithUnsentBytesLeavesTheWindowToTheOtherStreams) {
  const auto [fetch, peer_sends_first] = GetParam();
  param_fetch_tcp_data.set(fetch);
  // The windows stay at their first 16 KiB, which one given-up stream fills; grown, as they are
  // through the whole overlay, they take a few such streams.
  KeepTheFirstWindows(link_);
  const Pair kept = Connect();
  const int given_up = GivenUpSocket();
  if (HasFailure()) return;
  ASSERT_FALSE(SocketOf(given_up)->CanClose());

  const std::string echo = Pattern(200'000);
  if (peer_sends_first) {
    link_.server().Write(kGivenUpStream, echo);
    // What the ring does not hold waits in the stream, up to the connection's window.
    ASSERT_TRUE(WaitUntil([&] { return InStream(given_up) > 0; }));
  }
  EXPECT_EQ(LumoClose(given_up), 0);
  if (!peer_sends_first) link_.server().Write(kGivenUpStream, echo);
  // The peer has sent on it all that the connection's window lets it send.
  LinkEnd& peer = link_.server();
  ASSERT_TRUE(WaitUntil([&] {
    return peer.Run([&] {
      const net::TeskQuicDataStream* stream = peer.session().FindDataStream(kGivenUpStream);
      return stream->stream_bytes_written() == echo.size() ||
             peer.session().flow_controller()->IsBlocked();
    });
  }));

  SendAll(kept.accepted, "through the kept stream");
  EXPECT_TRUE(WaitUntil([&] { return Shows(kept.client, kSocketEvtReadable); }));
  SetNonblocking(kept.client);
  EXPECT_EQ(ReceiveInPieces(kept.client, 23), "through the kept stream");
}

INSTANTIATE_TEST_SUITE_P(ModesAndOrders, GivenUpStreamTest,
                         testing::Combine(testing::Bool(), testing::Bool()));

// The same story with two rounds given up at once on the one connection, on the device (true) or
// on the app server (false), whose peer then is the device's end of the streams.
class GivenUpAtEitherEndTest : public StreamSendTest, public testing::WithParamInterface<bool> {};

TEST_P(GivenUpAtEitherEndTest, TwoStreamsGivenUpAtOnceLeaveTheWindowToTheOtherStreams) {
  const bool device_gives_up = GetParam();
  constexpr uint16_t kDevicePort = kPort + 1;
  const Pair kept = Connect();
  ListeningSocket(device_, kDevicePort);
  LinkEnd& peer = device_gives_up ? link_.server() : link_.device();
  const std::string echo = Pattern(200'000);
  std::vector<uint32_t> given_up_streams;
  for (int round = 0; round < 2; ++round) {
    const int given_up = device_gives_up ? ConnectedSocket(device_, server_, kPort)
                                         : ConnectedSocket(server_, device_, kDevicePort);
    const uint32_t stream_id = SocketOf(given_up)->GetStreamId();
    peer.Intercept(stream_id);
    ASSERT_TRUE(LeaveBytesUnsent(given_up));
    ASSERT_FALSE(SocketOf(given_up)->CanClose());
    EXPECT_EQ(LumoClose(given_up), 0);
    peer.Write(stream_id, echo);
    given_up_streams.push_back(stream_id);
  }
  // The peer has sent on them all that the connection's window lets it send.
  ASSERT_TRUE(WaitUntil([&] {
    return peer.Run([&] {
      return peer.session().flow_controller()->IsBlocked() ||
             std::ranges::all_of(given_up_streams, [&](uint32_t id) {
               const net::TeskQuicDataStream* stream = peer.session().FindDataStream(id);
               return stream && stream->stream_bytes_written() == echo.size();
             });
    });
  }));

  const int sender = device_gives_up ? kept.accepted : kept.client;
  const int reader = device_gives_up ? kept.client : kept.accepted;
  SendAll(sender, "through the kept stream");
  EXPECT_TRUE(WaitUntil([&] { return Shows(reader, kSocketEvtReadable); }));
  SetNonblocking(reader);
  EXPECT_EQ(ReceiveInPieces(reader, 23), "through the kept stream");
}

INSTANTIATE_TEST_SUITE_P(Ends, GivenUpAtEitherEndTest, testing::Bool());

// The peer answers a window's worth and ends the stream, whose last bytes wait in the socket unread
// and keep their credit out of the connection's window, when the application gives the round up
// with bytes still unsent. Nobody reads them after the close, which must leave that credit to the
// stream that the application still reads, long before the close's own patience runs out.
TEST_F(StreamSendTest, AStreamEndedByThePeerAndThenGivenUpLeavesTheWindowToTheOtherStreams) {
  const CloseClock clock;
  param_fetch_tcp_data.set(0);
  KeepTheFirstWindows(link_);
  const Pair kept = Connect();
  const int given_up = GivenUpSocket();
  if (HasFailure()) return;

  const std::string answer = Pattern(16'384);
  link_.server().Write(kGivenUpStream, answer);
  ASSERT_TRUE(WaitUntil([&] { return InStream(given_up) == static_cast<int>(answer.size()); }));
  link_.server().CloseStream(kGivenUpStream);
  ASSERT_TRUE(WaitUntilClosing(given_up));
  EXPECT_EQ(LumoClose(given_up), 0);

  const std::string through = Pattern(40'000);
  SendAll(kept.accepted, through);
  EXPECT_EQ(ReceiveUpTo(kept.client, through.size()), through);
  EXPECT_EQ(
      link_.device().Run([&] { return link_.device().session().flow_controller()->withheld(); }),
      0u);
}

// A connection keeps the last bytes of a closed stream unread while other connections spend the
// receive total: its window offers nothing more until the total has room again. Once it has, the
// window opens again for the stream that the application reads, without waiting for the
// application to read the kept bytes first.
TEST_F(StreamSendTest, AWindowHeldWhileTheTotalIsSpentOpensOnceItHasRoomAgain) {
  param_fetch_tcp_data.set(0);
  KeepTheFirstWindows(link_);
  const Pair kept = Connect();
  constexpr uint32_t kEndedStream = kFirstStream + 2;
  link_.server().Intercept(kEndedStream);
  const int ended = ConnectedSocket(device_, server_, kPort);
  link_.server().Write(kEndedStream, Pattern(1'000));
  ASSERT_TRUE(WaitUntil([&] { return InStream(ended) == 1'000; }));
  link_.server().CloseStream(kEndedStream);
  ASSERT_TRUE(WaitUntilClosing(ended));
  LinkEnd& device = link_.device();
  const auto withheld = [&] {
    return device.Run([&] { return device.session().flow_controller()->withheld(); });
  };
  ASSERT_EQ(withheld(), 1'000u);

  LumoSocketBufferPool& pool = *device_.manager().GetSocketBufferPool();
  const uint64_t room = LumoSocketBufferPool::kMaxRecvBufferTotal - ReceiveTotal(device_);
  pool.ReserveRecvBuffer(room);
  const std::string through = Pattern(40'000);
  SendAll(kept.accepted, through);
  SetNonblocking(kept.client);
  std::string received;
  const auto read_what_came = [&] {
    char buffer[4096];
    for (ssize_t count; (count = LumoReceive(kept.client, buffer, sizeof(buffer), 0)) > 0;) {
      received.append(buffer, count);
    }
  };
  LinkEnd& peer = link_.server();
  ASSERT_TRUE(WaitUntil([&] {
    read_what_came();
    return peer.Run([&] { return peer.session().flow_controller()->IsBlocked(); }) &&
           InStream(kept.client) == 0;
  }));
  Flush(device.loop());
  read_what_came();
  EXPECT_LT(received.size(), through.size());

  pool.UpdateRecvBufferSize(room);
  EXPECT_TRUE(WaitUntil([&] {
    read_what_came();
    return received.size() == through.size();
  })) << received.size();
  EXPECT_TRUE(received == through);
  EXPECT_EQ(withheld(), 1'000u);
}

TEST_F(StreamSendTest, SendToGoesToTheConnectedPeerWhateverTheTarget) {
  const Pair pair = Connect();
  SocketAddress other(77, 9);
  EXPECT_EQ(LumoSendTo(pair.client, "ab", 2, 0, other, SocketAddress::kSize), 2);
  EXPECT_EQ(LumoSendTo(pair.client, "cd", 2, 0, nullptr, 0), 2);
  EXPECT_EQ(LumoSendTo(pair.client, "no", 2, 0, other, 4), -1);
  EXPECT_EQ(ReceiveUpTo(pair.accepted, 4), "abcd");
}

TEST_F(StreamSendTest, NeitherSendNorReadWaitsForTheProtocolThread) {
  const Pair pair = Connect();
  SendAll(pair.accepted, "ping");
  ASSERT_TRUE(WaitUntil([&] { return Shows(pair.client, kSocketEvtReadable); }));
  {
    LoopStall stall(link_.device().loop());
    EXPECT_EQ(ReceiveUpTo(pair.client, 4), "ping");
    SendAll(pair.client, "pong");
  }
  EXPECT_EQ(ReceiveUpTo(pair.accepted, 4), "pong");
}

class StreamReceiveTest : public SocketTest {
 protected:
  // The data waits in the stream until the accept, and so arrives in one piece.
  int AcceptWith(std::string_view data) {
    listener();
    client_ = ConnectedSocket(device_, server_, kPort);
    SendAll(client_, data);
    EXPECT_TRUE(WaitUntil([&] {
      return link_.server().node()->GetAvailableDataCount(kFirstStream) ==
             static_cast<int>(data.size());
    }));
    const int fd = AcceptFrom(listener());
    Flush(link_.server().loop());
    return fd;
  }

  // Fills the ring with whole nodes, and leaves `extra` bytes in the stream.
  std::string Overfill(const Pair& pair, int extra) {
    const std::string data = Pattern(34 * 1500 + extra);
    for (int node = 0; node < 34; node += 2) {
      link_.server().Intercept(kFirstStream);
      SendAll(pair.client, data.substr(node * 1500, 3000));
      EXPECT_TRUE(WaitUntil([&] { return InStream(pair.accepted) == 3000; }));
      Announce();
    }
    SendAll(pair.client, data.substr(34 * 1500));
    EXPECT_TRUE(WaitUntil([&] { return InStream(pair.accepted) == extra; }));
    Announce();
    return data;
  }

  void Announce() {
    LinkEnd& end = link_.server();
    end.Run([&] { server_.manager().OnSocketDataAvailable(end.node(), kFirstStream); });
  }

  int client_ = -1;
};

TEST_F(StreamReceiveTest, AnArrivalIsCutIntoNodesWhoseUnreadBytesAreCounted) {
  const std::string data = Pattern(4000);
  const int fd = AcceptWith(data);
  EXPECT_EQ(SocketOf(fd)->GetAvailableDataCount(), 3);
  EXPECT_EQ(ReceiveTotal(server_), 4000u);

  EXPECT_EQ(ReceiveUpTo(fd, 1499), data.substr(0, 1499));
  EXPECT_EQ(SocketOf(fd)->GetAvailableDataCount(), 3);
  EXPECT_EQ(ReceiveUpTo(fd, 1501), data.substr(1499, 1501));
  EXPECT_EQ(SocketOf(fd)->GetAvailableDataCount(), 1);
  EXPECT_EQ(ReceiveTotal(server_), 1000u);

  LumoClose(fd);
  EXPECT_TRUE(WaitUntil([&] { return ReceiveTotal(server_) == 0; }));
}

TEST_F(StreamReceiveTest, AnUnreadSocketStopsAt34NodesUntilTheNextRead) {
  const Pair pair = Connect();
  const std::string data = Overfill(pair, 1500);
  EXPECT_EQ(SocketOf(pair.accepted)->GetAvailableDataCount(), 34);
  EXPECT_EQ(ReceiveTotal(server_), 51'000u);
  EXPECT_EQ(InStream(pair.accepted), 1500);

  EXPECT_EQ(ReceiveUpTo(pair.accepted, 1500), data.substr(0, 1500));
  EXPECT_TRUE(WaitUntil([&] { return InStream(pair.accepted) == 0; }));
  EXPECT_TRUE(ReceiveUpTo(pair.accepted, 51'000) == data.substr(1500));
  EXPECT_TRUE(WaitUntil([&] { return !Shows(pair.accepted, kSocketEvtReadable); }));
}

TEST_F(StreamReceiveTest, BytesBeyondTheCapSurviveThePeersCloseAndTheEndStaysReadable) {
  const Pair pair = Connect();
  const std::string data = Overfill(pair, 9000);
  LumoClose(pair.client);
  ASSERT_TRUE(WaitUntilClosing(pair.accepted));
  // The last bytes are charged with the node that holds them.
  constexpr uint64_t kLast = 9000;
  EXPECT_EQ(ReceiveTotal(server_), data.size() + LumoSocketBufferPool::ChunkCharge(kLast) - kLast);

  EXPECT_TRUE(ReceiveUpTo(pair.accepted, data.size()) == data);
  Flush(link_.server().loop());
  EXPECT_TRUE(Shows(pair.accepted, kSocketEvtReadable));
  char byte;
  EXPECT_EQ(LumoReceive(pair.accepted, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(ReceiveTotal(server_), 0u);
}

TEST_F(StreamReceiveTest, AFullRingStillHasRoomForTheLastBytes) {
  const Pair pair = Connect();
  const std::string data = Pattern(1100);
  const auto socket = SocketOf(pair.accepted);
  for (int node = 0; node < 1023; ++node) {
    SendAll(pair.client, data.substr(node, 1));
    while (socket->GetAvailableDataCount() <= node) std::this_thread::yield();
  }
  SendAll(pair.client, data.substr(1023));
  ASSERT_TRUE(WaitUntil([&] { return InStream(pair.accepted) == 1100 - 1023; }));
  LumoClose(pair.client);
  ASSERT_TRUE(WaitUntilClosing(pair.accepted));
  EXPECT_EQ(ReceiveUpTo(pair.accepted, 2000), data);
}

TEST_F(StreamReceiveTest, AFetchRefusedWithAnEmptyRingIsTriedAgain) {
  LumoSocketBufferPool& pool = *server_.manager().GetSocketBufferPool();
  pool.ReserveRecvBuffer(LumoSocketBufferPool::kMaxRecvBufferTotal);
  const int fd = AcceptWith("late");
  EXPECT_FALSE(Shows(fd, kSocketEvtReadable));

  pool.UpdateRecvBufferSize(LumoSocketBufferPool::kMaxRecvBufferTotal);
  EXPECT_TRUE(WaitUntil([&] { return Shows(fd, kSocketEvtReadable); }));
  EXPECT_EQ(ReceiveUpTo(fd, 4), "late");
}

TEST_F(StreamReceiveTest, SwitchingTheFetchModeKeepsTheOrder) {
  const int fd = AcceptWith("ring ");
  param_fetch_tcp_data.set(0);
  SendAll(client_, "stream stays");
  ASSERT_TRUE(WaitUntil([&] { return InStream(fd) == 12; }));
  EXPECT_EQ(ReceiveUpTo(fd, 12), "ring stream ");
  param_fetch_tcp_data.set(1);
  EXPECT_EQ(ReceiveUpTo(fd, 5), "stays");
}

class FetchModeTest : public StreamReceiveTest, public testing::WithParamInterface<bool> {
 protected:
  FetchModeTest() { param_fetch_tcp_data.set(GetParam()); }
};

TEST_P(FetchModeTest, APeekRunsOnAcrossElementsAndConsumesNothing) {
  const std::string data = Pattern(1520);
  const int fd = AcceptWith(data);
  ASSERT_EQ(ReceiveUpTo(fd, 1485), data.substr(0, 1485));

  std::string peeked(30, '\0');
  iovec pieces[] = {{peeked.data(), 10}, {nullptr, 0}, {peeked.data() + 10, 20}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 3;
  EXPECT_EQ(LumoRecvMsg(fd, &message, MSG_PEEK), 30);
  EXPECT_EQ(peeked, data.substr(1485, 30));
  EXPECT_EQ(ReceiveUpTo(fd, 35), data.substr(1485));
}

TEST_P(FetchModeTest, AClosedSocketLeavesTheNextUserOfItsStreamIdAlone) {
  const Pair old = Connect();
  link_.Reconnect();
  const Pair fresh = Connect();
  ASSERT_EQ(LumoGetSocketStreamID(fresh.accepted), LumoGetSocketStreamID(old.accepted));
  SendAll(fresh.client, "fresh");
  ASSERT_TRUE(WaitUntil([&] { return Shows(fresh.accepted, kSocketEvtReadable); }));

  char byte;
  EXPECT_EQ(LumoReceive(old.accepted, &byte, 1, 0), 0);
  EXPECT_EQ(LumoSend(old.client, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  LumoClose(old.client);
  LumoClose(old.accepted);

  SendAll(fresh.client, " data");
  EXPECT_EQ(ReceiveUpTo(fresh.accepted, 10), "fresh data");
}

INSTANTIATE_TEST_SUITE_P(Fetch, FetchModeTest, testing::Bool());

TEST_F(StreamReceiveTest, AConnectionTimeOutEndsABlockedRead) {
  const Pair pair = Connect();
  auto reading = std::async(std::launch::async, [&] {
    char byte;
    return LumoReceive(pair.client, &byte, 1, 0);
  });
  link_.device().Run([&] { link_.device().driver()->OnConnectionTimeoutNotify(); });
  EXPECT_EQ(reading.get(), 0);
  EXPECT_EQ(SocketOf(pair.client)->GetSocketStatus(), SOCKET_CONN_TIMEOUT);
  LumoClose(pair.client);
  EXPECT_TRUE(WaitUntilClosing(pair.accepted));
}

}  // namespace
}  // namespace test
