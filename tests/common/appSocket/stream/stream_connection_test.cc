#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log_rate_limiter.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/proxy/orvel_socket5_proxy_client.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/setting.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

constexpr uint32_t kFirstStream = 257;

int ConnectTo(int fd, uint32_t host_id, uint16_t port) {
  return LumoConnect(fd, SocketAddress(host_id, port), SocketAddress::kSize);
}

int TakeError(int fd) {
  int error = -1;
  socklen_t length = sizeof(error);
  LumoGetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

int TryAccept(int listener) {
  SocketAddress peer;
  socklen_t length = 0;
  return LumoAccept(listener, peer, &length);
}

bool WaitForPending(int listener, int count) {
  return WaitUntil([&] { return SocketOf(listener)->GetAvailableDataSize() == count; });
}

bool IsReadable(int fd) { return SocketOf(fd)->GetPollerStatus() & kSocketEvtReadable; }

using StreamConnectTest = SocketTest;

TEST_F(StreamConnectTest, AnnouncesTheStreamAndNeedsNoAnswer) {
  link_.server().Intercept(L2_CONTROL_STREAM);
  const int fd = ConnectedSocket(device_, server_, 80);
  EXPECT_EQ(link_.server().Read(L2_CONTROL_STREAM, 44),
            FromHex("00000000 24000000 00000006 0000000100000002 00000101 0A000001 00000005"
                    "0002 0050 00000000 0000 0000"));
  EXPECT_EQ(SocketOf(fd)->GetSocketStatus(), SOCKET_CONNECTED);
  EXPECT_TRUE(SocketOf(fd)->GetPollerStatus() & kSocketEvtWritable);
}

TEST_F(StreamConnectTest, AFailedConnectLeavesTheSocketUsable) {
  listener();
  const int fd = LumoSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeError(fd), EINVAL);
  EXPECT_EQ(TakeError(fd), 0);
  EXPECT_EQ(LumoListen(fd, 1), -1);
  EXPECT_EQ(TakeError(fd), EINVAL);
  ASSERT_EQ(LumoBind(fd, SocketAddress(kDeviceId, 0), SocketAddress::kSize), 0);

  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  EXPECT_EQ(LumoConnect(fd, reinterpret_cast<sockaddr*>(&ipv6), sizeof(ipv6)), -1);
  EXPECT_EQ(TakeError(fd), EINVAL);
  EXPECT_EQ(LumoConnect(fd, SocketAddress(kServerId, kPort), 8), -1);
  EXPECT_EQ(TakeError(fd), EINVAL);
  EXPECT_EQ(ConnectTo(fd, kServerId + 1, kPort), -1);
  EXPECT_EQ(TakeError(fd), ENETUNREACH);
  link_.Disconnect();
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), -1);
  EXPECT_EQ(TakeError(fd), ENETUNREACH);

  link_.Reconnect();
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), 0);
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), -1);
  EXPECT_EQ(TakeError(fd), EISCONN);
  SendAll(fd, "hello");
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 5), "hello");
}

TEST_F(StreamConnectTest, FailsAndClosesItsStreamWhenTheRecordCannotBeWritten) {
  Connect();
  link_.Settle();
  link_.device().CloseStream(L2_CONTROL_STREAM);
  ASSERT_FALSE(link_.device().IsStreamOpen(L2_CONTROL_STREAM));

  const int fd = BoundSocket(device_, SOCK_STREAM);
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(SocketOf(fd)->GetSocketStatus(), SOCKET_CREATED);
  EXPECT_EQ(LumoGetSocketStreamID(fd), 0);
  EXPECT_EQ(link_.device().OpenApplicationStreams(), 1u);
}

TEST_F(StreamConnectTest, WorksFromTheProtocolThreadItself) {
  listener();
  const int fd = link_.device().Run([&] { return ConnectedSocket(device_, server_, kPort); });
  const int accepted = AcceptFrom(listener());
  EXPECT_EQ(link_.device().Run([&] { return LumoClose(fd); }), 0);
  EXPECT_EQ(ReceiveUpTo(accepted, 1), "");
}

TEST_F(StreamConnectTest, AProxyClientReachesTheProxyAndNamesItsTarget) {
  const int proxy = ListeningSocket(server_, 1080, kLumoProxyDomain);
  const OrvelSocket5ProxyClient client(std::to_string(kDeviceId).c_str(), "0.0.0.5");
  const int fd = client.CreateSocket(true);
  ASSERT_EQ(client.Connect(fd, SocketAddress(0x5DB8D822, 443), SocketAddress::kSize), 0);
  SendAll(fd, "GET");

  SocketAddress address;
  socklen_t length = 0;
  const int accepted = LumoAccept(proxy, address, &length);
  EXPECT_EQ(address.text(), "10.0.0.1:2");
  char bytes[3];
  EXPECT_EQ(LumoRecvFrom(accepted, bytes, sizeof(bytes), 0, address, &length), 3);
  EXPECT_EQ(address.text(), "93.184.216.34:443");

  ASSERT_EQ(LumoProxyServerGet(client.CreateSocket(false), address, &length), 0);
  EXPECT_EQ(address.text(), "0.0.0.5:1081");
}

TEST_F(StreamConnectTest, AProxyClientThatCannotBindKeepsNoDescriptor) {
  const size_t free_descriptors = FreeDescriptors();
  EXPECT_EQ(OrvelSocket5ProxyClient("9.9.9.9", "0.0.0.5").CreateSocket(true), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(FreeDescriptors(), free_descriptors);
}

using StreamAcceptTest = SocketTest;

TEST_F(StreamAcceptTest, HandsOutConnectionsInOrderAndIsReadableMeanwhile) {
  SetNonblocking(listener());
  EXPECT_EQ(LumoListen(listener(), 1), 0);
  EXPECT_EQ(TryAccept(listener()), -1);
  EXPECT_EQ(errno, EAGAIN);

  link_.device().WriteRecord(Record(net::kByteStreamProtocol, 301, kPort, 4001));
  link_.device().WriteRecord(Record(net::kByteStreamProtocol, 301, kPort, 4001));
  link_.device().WriteRecord(Record(net::kByteStreamProtocol, 303, kPort, 4002));
  link_.Settle();
  for (const char* source : {"10.0.0.1:4001", "10.0.0.1:4002"}) {
    EXPECT_TRUE(IsReadable(listener()));
    const auto socket = SocketOf(AcceptFrom(listener()));
    EXPECT_EQ(socket->GetRemoteAddress().ToString(), source);
    EXPECT_EQ(socket->GetLocalAddress().ToString(), "0.0.0.5:80");
    EXPECT_TRUE(socket->IsNonblocking());
  }
  EXPECT_FALSE(IsReadable(listener()));
  EXPECT_EQ(TryAccept(listener()), -1);
}

TEST_F(StreamAcceptTest, TellsApartPendingStreamsWhoseIdsHaveTheSameSum) {
  listener();
  SocketLink& other = SocketLink::Start(SocketHost::Start(kDeviceId + 1, UE_CLIENT_MODE), server_,
                                        {.connection_id = kConnectionId + 2, .server_thread = 2});
  AppSocketConnectInfo record = Record(net::kByteStreamProtocol, 257);
  record.connection_id = other.connection_id();
  record.source = SocketAddress(kDeviceId + 1, 4000).endpoint();
  other.device().WriteRecord(record);
  other.device().Write(257, "kept");
  ASSERT_TRUE(WaitForPending(listener(), 1));
  link_.device().Write(259, "");
  link_.device().WriteRecord(Record(net::kByteStreamProtocol, 259));
  ASSERT_TRUE(WaitForPending(listener(), 2));

  link_.device().CloseStream(259);
  ASSERT_TRUE(WaitForPending(listener(), 1));
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 4), "kept");
}

TEST_F(StreamAcceptTest, ConnectionsClosedBeforeTheAcceptCostNoDescriptor) {
  const Pair bystander = Connect();
  const size_t free_descriptors = FreeDescriptors();
  constexpr int kBatch = 100;
  uint32_t stream_id = 1001;
  for (int made = 0; made < 30'000; made += kBatch, stream_id += 2 * kBatch) {
    link_.device().Run([&] {
      for (uint32_t id = stream_id; id < stream_id + 2 * kBatch; id += 2) {
        link_.device().session().createStreamWithId(id);
        link_.device().node()->getL2ControlStreamSocket()->write(
            Record(net::kByteStreamProtocol, id));
      }
    });
    ASSERT_TRUE(WaitForPending(listener(), kBatch));
    link_.device().Run([&] {
      for (uint32_t id = stream_id; id < stream_id + 2 * kBatch; id += 2) {
        link_.device().node()->CloseStream(id);
      }
    });
    ASSERT_TRUE(WaitForPending(listener(), 0));
  }
  // The record of a stream that has closed already.
  link_.device().WriteRecord(Record(net::kByteStreamProtocol, 1001));
  link_.Settle();

  EXPECT_EQ(SocketOf(listener())->GetAvailableDataSize(), 0);
  EXPECT_FALSE(IsReadable(listener()));
  EXPECT_EQ(FreeDescriptors(), free_descriptors);
  SendAll(bystander.client, "still here");
  EXPECT_EQ(ReceiveUpTo(bystander.accepted, 10), "still here");
}

// Devices that send a short report and close at once, to an iterative server that accepts only
// once they have all gone, or to a service that only then comes up: each report and its end are
// kept until the accept, charged to the connection's bound on what its streams hold.
TEST_F(StreamAcceptTest, ShortMessagesClosedBeforeAnIterativeAcceptAreAllDelivered) {
  constexpr int kReports = 20;
  constexpr size_t kSize = 100;
  enum Then { kAccept, kCloseListener, kResetConnection };
  const struct {
    int fetch;
    bool listen_late;    // The listener appears only once every connect has ended.
    bool empty_connect;  // One more connect, closed with nothing sent.
    Then then;
  } kCases[] = {{1, false, true, kAccept},        {0, false, false, kAccept},
                {1, false, true, kCloseListener}, {1, false, false, kResetConnection},
                {1, true, true, kAccept},         {0, true, false, kAccept},
                {1, true, false, kCloseListener}, {1, true, true, kResetConnection}};
  const auto held = [&] {
    return link_.server().Run([&] { return link_.server().session().bytes_held_by_frames(); });
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "fetch " << c.fetch << ", listen late " << c.listen_late
                                    << ", then " << c.then);
    const Setting fetch(param_fetch_tcp_data, c.fetch);
    const size_t free_descriptors = FreeDescriptors();
    const uint64_t held_before = held();
    int listening = c.listen_late ? -1 : ListeningSocket(server_, kPort + 1);
    const auto listen = [&] {
      listening = ListeningSocket(server_, kPort + 1);
      SetNonblocking(listening);
    };
    if (!c.listen_late) SetNonblocking(listening);
    std::vector<uint32_t> stream_ids;
    for (int i = 0; i < kReports; ++i) {
      const int fd = ConnectedSocket(device_, server_, kPort + 1);
      stream_ids.push_back(static_cast<uint32_t>(LumoGetSocketStreamID(fd)));
      EXPECT_EQ(LumoSend(fd, Pattern(kSize).c_str(), kSize, 0), static_cast<int>(kSize));
      EXPECT_EQ(LumoClose(fd), 0);
    }
    if (c.empty_connect) {
      const int fd = ConnectedSocket(device_, server_, kPort + 1);
      stream_ids.push_back(static_cast<uint32_t>(LumoGetSocketStreamID(fd)));
      EXPECT_EQ(LumoClose(fd), 0);
    }
    // Every stream has ended at the app server before its first accept.
    ASSERT_TRUE(WaitUntil([&] {
      return std::ranges::none_of(stream_ids,
                                  [&](uint32_t id) { return link_.server().IsStreamOpen(id); });
    }));
    link_.Settle();
    EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), static_cast<size_t>(kReports));
    // What is kept counts as it did in the streams, whether a listener was there or not.
    EXPECT_GE(held(), held_before + kReports * kSize);
    if (c.listen_late && c.then == kResetConnection) {
      link_.Reconnect();
      listen();
      link_.Settle();
    } else if (c.listen_late) {
      EXPECT_EQ(FreeDescriptors(), free_descriptors);
      listen();
    }
    if (c.then != kResetConnection || !c.listen_late) {
      ASSERT_TRUE(WaitForPending(listening, kReports));
      EXPECT_EQ(FreeDescriptors(), free_descriptors - 1 - kReports);
      EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), static_cast<size_t>(kReports));
    }

    if (c.then == kAccept) {
      for (int i = 0; i < kReports; ++i) {
        const int accepted = AcceptFrom(listening);
        EXPECT_EQ(ReceiveUpTo(accepted, kSize + 1), Pattern(kSize)) << i;
        EXPECT_EQ(ReceiveUpTo(accepted, 1), "");
        LumoClose(accepted);
      }
      EXPECT_EQ(TryAccept(listening), -1);
      LumoClose(listening);
    } else if (c.then == kCloseListener) {
      LumoClose(listening);
    } else {
      if (!c.listen_late) link_.Reconnect();
      EXPECT_TRUE(WaitForPending(listening, 0));
      EXPECT_FALSE(IsReadable(listening));
      EXPECT_EQ(TryAccept(listening), -1);
      LumoClose(listening);
    }
    EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_descriptors; }));
    EXPECT_TRUE(
        WaitUntil([&] { return server_.manager().ConnectRecordCount(kConnectionId) == 0; }));
    if (c.then != kResetConnection) {
      EXPECT_TRUE(WaitUntil([&] { return held() == held_before; }));
    }
  }
  // The connection still serves.
  const Pair after = Connect();
  SendAll(after.client, "after");
  EXPECT_EQ(ReceiveUpTo(after.accepted, 5), "after");
}

TEST_F(StreamAcceptTest,
       RecordsForStreamsNeverOpenedCostBoundedDescriptorsAndSpareAnHonestConnect) {
  constexpr int kLimit = 8;
  constexpr uint32_t kFar = 1000;
  constexpr uint32_t kNear = 100;
  const Setting kept(param_connect_record_limit, kLimit);
  listener();
  const size_t free_descriptors = FreeDescriptors();
  const uint64_t dropped = server_.manager().dropped_connect_records();
  link_.device().Run([&] {
    L2ControlStreamSocket* records = link_.device().node()->getL2ControlStreamSocket();
    for (uint32_t i = 0; i < kFar; ++i) {
      // Far beyond the streams that the device has opened, and ids that only the server opens.
      records->write(Record(net::kByteStreamProtocol, 100'001 + 2 * i));
      records->write(Record(net::kByteStreamProtocol, 100'000 + 2 * i));
    }
    for (uint32_t i = 0; i < kNear; ++i) {
      records->write(Record(net::kByteStreamProtocol, 301 + 2 * i));
      records->write(Record(net::kByteStreamProtocol, 601 + 2 * i, kPort + 1));
      records->write(Record(net::kDatagramProtocol, 801 + 2 * i, kPort + 2));
    }
  });
  link_.Settle();

  // As many sockets wait as the limit allows, and as many records without one.
  EXPECT_TRUE(WaitForPending(listener(), kLimit));
  EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), 2u * kLimit);
  EXPECT_EQ(server_.manager().dropped_connect_records() - dropped,
            2 * kFar + 3 * kNear - 2 * kLimit);
  EXPECT_EQ(FreeDescriptors(), free_descriptors - kLimit);
  EXPECT_EQ(link_.server().OpenApplicationStreams(), static_cast<size_t>(kLimit));

  // The application takes what waits, all of it for streams that the device could have opened,
  // and the device's own sockets still connect.
  for (int i = 0; i < kLimit; ++i) {
    const int accepted = AcceptFrom(listener());
    const int stream_id = LumoGetSocketStreamID(accepted);
    EXPECT_TRUE(stream_id >= 301 && stream_id < 301 + 2 * static_cast<int>(kNear)) << stream_id;
    LumoClose(accepted);
  }
  const Pair honest = Connect();
  SendAll(honest.client, "hello");
  EXPECT_EQ(ReceiveUpTo(honest.accepted, 5), "hello");
  LumoClose(honest.client);
  LumoClose(honest.accepted);
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_descriptors; }));
}

TEST_F(StreamAcceptTest, RecordsThatFindNoFreeDescriptorWaitOnlyUpToTheLimit) {
  constexpr int kLimit = 8;
  const Setting kept(param_connect_record_limit, kLimit);
  listener();
  std::vector<int> taken;
  for (int fd; (fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0)) >= 0;) taken.push_back(fd);
  const uint64_t dropped = server_.manager().dropped_connect_records();
  for (uint32_t id = 301; id < 501; id += 2) {
    link_.device().WriteRecord(Record(net::kByteStreamProtocol, id));
  }
  link_.Settle();
  EXPECT_EQ(server_.manager().ConnectRecordCount(kConnectionId), static_cast<size_t>(kLimit));
  EXPECT_EQ(server_.manager().dropped_connect_records() - dropped, 100u - kLimit);

  for (const int fd : taken) LumoClose(fd);
  link_.device().Write(301, "first");
  ASSERT_TRUE(WaitForPending(listener(), 1));
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 5), "first");
}

// A connect needs no answer, so a refused record must reset its stream, or the device's socket
// would stay connected to a stream that nothing reads.
bool FailsAsAResetStream(int fd) {
  if (!WaitUntil([&] { return SocketOf(fd)->GetSocketStatus() == SOCKET_CLOSE_WAITING; })) {
    return false;
  }
  return LumoSend(fd, "lost", 4, 0) == -1 && errno == EPIPE;
}

TEST_F(StreamAcceptTest, ADeviceSocketWhoseRecordIsRefusedForALimitFails) {
  constexpr int kLimit = 2;
  const Setting kept(param_connect_record_limit, kLimit);
  listener();
  const uint64_t dropped = server_.manager().dropped_connect_records();
  std::vector<int> queued;
  for (int i = 0; i < kLimit; ++i) queued.push_back(ConnectedSocket(device_, server_, kPort));
  ASSERT_TRUE(WaitForPending(listener(), kLimit));
  // Beyond the sockets that wait to be accepted, and beyond the records that wait for a listener.
  const int unqueued = ConnectedSocket(device_, server_, kPort);
  std::vector<int> waiting;
  for (int i = 0; i <= kLimit; ++i) waiting.push_back(ConnectedSocket(device_, server_, kPort + 1));
  link_.Settle();
  EXPECT_TRUE(FailsAsAResetStream(unqueued));
  EXPECT_TRUE(FailsAsAResetStream(waiting.back()));
  EXPECT_EQ(server_.manager().dropped_connect_records() - dropped, 2u);
  EXPECT_EQ(link_.server().session().refused_peer_streams(), 2u);

  for (const int fd : {queued[0], waiting[0]}) {
    EXPECT_EQ(SocketOf(fd)->GetSocketStatus(), SOCKET_CONNECTED);
  }
  SendAll(queued[0], "served");
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 6), "served");
}

// The same holds the other way: the device refuses what an app server asks beyond its limit.
TEST_F(StreamAcceptTest, AnAppServerSocketWhoseRecordTheDeviceRefusesFails) {
  constexpr int kLimit = 2;
  const Setting kept(param_connect_record_limit, kLimit);
  const int device_listener = ListeningSocket(device_, kPort);
  const uint64_t dropped = device_.manager().dropped_connect_records();
  std::vector<int> queued;
  for (int i = 0; i < kLimit; ++i) queued.push_back(ConnectedSocket(server_, device_, kPort));
  ASSERT_TRUE(WaitForPending(device_listener, kLimit));
  const int beyond = ConnectedSocket(server_, device_, kPort);
  link_.Settle();
  EXPECT_TRUE(FailsAsAResetStream(beyond));
  EXPECT_EQ(device_.manager().dropped_connect_records() - dropped, 1u);
  EXPECT_EQ(link_.device().session().refused_peer_streams(), 1u);

  SendAll(queued[0], "served");
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(device_listener), 6), "served");
}

TEST_F(StreamAcceptTest, RefusesStreamsBeyondThePeersLimitAndServesOneBelowIt) {
  // Twenty with the margin, counted from the streams that the device has open; ten closed streams
  // may wait for their ends meanwhile.
  constexpr int kOpen = 20;
  link_.server().Run([&] { link_.server().session().set_max_open_streams(10); });
  const Pair first = Connect();
  for (int i = 1; i < kOpen; ++i) ConnectedSocket(device_, server_, kPort);
  ASSERT_TRUE(WaitForPending(listener(), kOpen - 1));
  // Not the device's stream 5, nor its other fixed channels.
  const int beyond = ConnectedSocket(device_, server_, kPort);
  link_.Settle();
  EXPECT_TRUE(FailsAsAResetStream(beyond));
  EXPECT_EQ(SocketOf(listener())->GetAvailableDataSize(), kOpen - 1);
  ASSERT_TRUE(link_.server().session().connection()->connected());

  LumoClose(first.client);
  EXPECT_EQ(ReceiveUpTo(first.accepted, 1), "");
  LumoClose(first.accepted);
  ASSERT_TRUE(WaitUntil(
      [&] { return link_.server().OpenApplicationStreams() == static_cast<size_t>(kOpen - 1); }));
  const int below = ConnectedSocket(device_, server_, kPort);
  SendAll(below, "honest");
  ASSERT_TRUE(WaitForPending(listener(), kOpen));
  // Kept open: closing them all at once here, before the device ends them, would leave more streams
  // waiting for their ends than this low limit allows.
  std::vector<int> accepted;
  for (int i = 1; i < kOpen; ++i) accepted.push_back(AcceptFrom(listener()));
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 6), "honest");
  EXPECT_TRUE(link_.server().session().connection()->connected());
  for (const int fd : accepted) LumoClose(fd);
}

TEST_F(StreamConnectTest, AConnectBeyondThePeersLimitFailsAtOnce) {
  listener();
  link_.device().Run([&] { link_.device().session().set_max_open_streams(2); });
  const Pair first = Connect();
  ConnectedSocket(device_, server_, kPort);
  const int fd = BoundSocket(device_, SOCK_STREAM);
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(SocketOf(fd)->GetSocketStatus(), SOCKET_CREATED);

  LumoClose(first.client);
  EXPECT_EQ(ReceiveUpTo(first.accepted, 1), "");
  LumoClose(first.accepted);
  ASSERT_TRUE(WaitUntil([&] { return link_.device().OpenApplicationStreams() == 1; }));
  EXPECT_EQ(ConnectTo(fd, kServerId, kPort), 0);
}

TEST_F(StreamAcceptTest, ClosingTheListenerClosesWhatWaitsInIt) {
  const size_t free_descriptors = FreeDescriptors();
  listener();
  const int client = ConnectedSocket(device_, server_, kPort);
  SendAll(client, "never read");
  ASSERT_TRUE(WaitForPending(listener(), 1));

  EXPECT_EQ(LumoClose(listener()), 0);
  EXPECT_EQ(ReceiveUpTo(client, 1), "");
  LumoClose(client);
  EXPECT_EQ(FreeDescriptors(), free_descriptors);
  EXPECT_FALSE(link_.server().IsStreamOpen(kFirstStream));
  EXPECT_FALSE(server_.manager().GetSocketConnectionCtrlInfor(kConnectionId, kFirstStream));
}

TEST_F(StreamAcceptTest, ClosingTheListenerEndsEveryBlockedAccept) {
  const auto socket = SocketOf(listener());
  const auto accept = [&] {
    std::shared_ptr<LumoBaseSocket> accepted;
    return socket->Accept(&accepted) == -1 ? errno : 0;
  };
  auto first = std::async(std::launch::async, accept);
  auto second = std::async(std::launch::async, accept);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  LumoClose(listener());
  EXPECT_EQ(first.get(), EINVAL);
  EXPECT_EQ(second.get(), EINVAL);
}

TEST_F(StreamAcceptTest, ACloseThatRacesWithTheAcceptIsNeverLost) {
  listener();
  const size_t free_descriptors = FreeDescriptors();
  std::jthread accepting([&] {
    for (bool last = false; !last;) {
      const int fd = AcceptFrom(listener());
      const std::string received = ReceiveUpTo(fd, 100);
      last = received == "last";
      EXPECT_TRUE(last || received == "hi") << received;
      LumoClose(fd);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectedSocket(device_, server_, kPort);
    SendAll(fd, "hi");
    LumoClose(fd);
  }
  const int fd = ConnectedSocket(device_, server_, kPort);
  SendAll(fd, "last");
  link_.Settle();
  ASSERT_TRUE(WaitForPending(listener(), 0));
  LumoClose(fd);
  accepting.join();
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_descriptors; }));
}

TEST_F(StreamAcceptTest, AConnectionThatFindsNoFreeDescriptorWaitsForTheNextArrival) {
  listener();
  std::vector<int> taken;
  for (int fd; (fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0)) >= 0;) taken.push_back(fd);
  link_.device().Write(301, "first");
  link_.device().WriteRecord(Record(net::kByteStreamProtocol, 301));
  link_.Settle();
  EXPECT_EQ(SocketOf(listener())->GetAvailableDataSize(), 0);
  EXPECT_FALSE(IsReadable(listener()));

  LumoClose(taken.back());
  taken.pop_back();
  link_.device().Write(301, " second");
  ASSERT_TRUE(WaitForPending(listener(), 1));
  EXPECT_TRUE(IsReadable(listener()));
  EXPECT_EQ(ReceiveUpTo(AcceptFrom(listener()), 12), "first second");
  for (const int fd : taken) LumoClose(fd);
}

std::atomic<uint32_t> g_frozen_second{0xffff'ff00};

// Holds the clock of every rate-limited log statement at g_frozen_second while it lives.
struct FrozenLogClock {
  FrozenLogClock() {
    base::LogRateLimiter::SetClockForTesting([] { return g_frozen_second.load(); });
  }
  ~FrozenLogClock() { base::LogRateLimiter::SetClockForTesting(nullptr); }
  FrozenLogClock(const FrozenLogClock&) = delete;
  FrozenLogClock& operator=(const FrozenLogClock&) = delete;
};

// Every packet of a stream whose record was refused, or never sent, finds no record: a peer that
// sends many of them within one second adds no more than the allowance of one statement.
TEST_F(StreamAcceptTest, DataOnStreamsWithoutARecordWritesABoundedNumberOfLines) {
  constexpr uint32_t kStreams = 40;
  const FrozenLogClock clock;
  listener();
  LogCapture log;
  for (uint32_t i = 0; i < kStreams; ++i) link_.device().Write(301 + 2 * i, "unannounced");
  // Each stream has had its data, and so its event, once it is open at the app server.
  ASSERT_TRUE(WaitUntil([&] { return link_.server().OpenApplicationStreams() == kStreams; }));
  Flush(link_.server().loop());
  const int lines = static_cast<int>(base::LogRateLimiter::kLinesPerSecond);
  EXPECT_EQ(log.Count("can not find connecting request"), lines);

  // The next second has its allowance again.
  ++g_frozen_second;
  link_.device().Write(301, "later");
  EXPECT_TRUE(WaitUntil([&] { return log.Count("can not find connecting request") == lines + 1; }));
}

// One peer reaches every line that a refused record, data without a socket or a close can write:
// connects to a port without a listener with many sends on them, records that claim another host,
// records of ids that it cannot have opened, data without a record, datagrams to a port that
// nothing binds, and the closes of those streams. Within one second each statement writes no more
// than its allowance, however often it is reached, with the sockets' info and debug lines on too.
TEST_F(StreamAcceptTest, EveryLineThatAPeerCanCauseIsHeldToTheRateOfItsStatement) {
  constexpr int kEach = 30;
  constexpr uint16_t kNoListener = kPort + 1;
  constexpr uint16_t kUnbound = kPort + 2;
  const FrozenLogClock clock;
  const Setting info(g_LogSocketInfo, 1);
  const Setting debug(g_LogSocketDebug, 1);
  listener();
  LogCapture log;
  LinkEnd& device = link_.device();
  uint32_t next = kFirstStream;
  const auto open = [&](const AppSocketConnectInfo& record) { device.Announce(record, "x"); };
  const uint64_t dropped = server_.manager().dropped_connect_records();

  // Eight connects to a port without a listener, and eighty one-byte sends on them.
  std::vector<uint32_t> unserved;
  for (int i = 0; i < 8; ++i, next += 2) {
    unserved.push_back(next);
    open(Record(net::kByteStreamProtocol, next, kNoListener));
  }
  for (int i = 0; i < 80; ++i) device.Write(unserved[i % unserved.size()], "y");
  for (int i = 0; i < kEach; ++i, next += 2) {
    AppSocketConnectInfo claim = Record(net::kByteStreamProtocol, next);
    claim.source = SocketAddress(kDeviceId + 1, 4000).endpoint();
    open(claim);
  }
  // Ids of the app server's own parity: nothing to reset.
  for (int i = 0; i < kEach; ++i) {
    device.WriteRecord(Record(net::kByteStreamProtocol, 256 + 2 * static_cast<uint32_t>(i)));
  }
  for (int i = 0; i < kEach; ++i, next += 2) device.Write(next, "unannounced");
  for (int i = 0; i < kEach; ++i, next += 2) {
    open(Record(net::kDatagramProtocol, next, kUnbound, static_cast<uint16_t>(5000 + i)));
  }
  // Then the device ends every stream that it opened.
  for (uint32_t stream_id = kFirstStream; stream_id < next; stream_id += 2) {
    device.CloseStream(stream_id);
  }

  ASSERT_TRUE(WaitUntil(
      [&] { return server_.manager().dropped_connect_records() - dropped == 2u * kEach; }));
  // The last stream, once its data is in, comes after everything else.
  device.Write(next, "last");
  ASSERT_TRUE(WaitUntil([&] { return link_.server().IsStreamOpen(next); }));
  Flush(link_.server().loop());
  link_.Settle();
  const int lines = static_cast<int>(base::LogRateLimiter::kLinesPerSecond);
  for (const char* text : {"no listen on stream", "return false for streamID", "drop the request",
                           "can not find connecting request", "no socket available port="}) {
    EXPECT_EQ(log.Count(text), lines) << text;
  }
  // Nor does any other statement, the sockets' own or another's, write more.
  std::map<std::string, int> written;
  for (const LogCapture::Line& line : log.lines()) {
    const size_t statement = line.prefix.find('[');
    ++written[line.prefix.substr(statement == std::string::npos ? 0 : statement)];
  }
  for (const auto& [statement, count] : written) EXPECT_LE(count, lines) << statement;
}

}  // namespace
}  // namespace test
