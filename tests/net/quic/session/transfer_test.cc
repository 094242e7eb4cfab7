// Two whole sessions across a simulated network.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::SimulatedLink;
using test::TestSession;
using test::TestStream;

constexpr std::string_view kFirstKey = "0123456789abcdef";
constexpr std::string_view kSecondKey = "fedcba9876543210";
constexpr size_t kMiB = 1 << 20;
constexpr test::LinkConditions kLossy = {
    .drop_percent = 3, .duplicate_percent = 2, .reorder_percent = 5};

// A client and a server that have exchanged their hellos.
class Conversation {
 public:
  explicit Conversation(QuicTag algorithm,
                        const QuicVersionVector& client_versions = QuicSupportedVersions(),
                        const QuicTagVector& options = {})
      : client(link.CreateConnection(IS_CLIENT, client_versions), Config(IS_CLIENT, options)),
        server(link.CreateConnection(IS_SERVER), Config(IS_SERVER, options)) {
    for (auto [sender, receiver] : {std::pair(&client, &server), std::pair(&server, &client)}) {
      sender->UseKey(algorithm, kFirstKey);
      receiver->UseKey(algorithm, kFirstKey);
      CryptoHandshakeMessage hello;
      hello.set_tag(sender == &client ? kCHLO : kSHLO);
      sender->config()->ToHandshakeMessage(&hello);
      sender->GetCryptoStream()->SendHandshakeMessage(hello);
      EXPECT_TRUE(link.RunUntil([peer = receiver] { return !peer->messages.empty(); }));
    }
    client.connection()->OnHandshakeComplete();
    server.connection()->OnHandshakeComplete();
  }

  // Both ends of each of `count` new streams write `size` random bytes and a FIN.
  void Start(int count, size_t size) {
    for (int i = 0; i < count; ++i) {
      TestStream* near = client.CreateOutgoingDynamicStream();
      TestStream* far = server.stream(near->id());
      for (auto [writer, reader] : {std::pair(near, far), std::pair(far, near)}) {
        std::string& data = expected_[reader];
        data.resize(size);
        link.GetRandomGenerator()->RandBytes(data.data(), size);
        writer->priority = 3 + i % 2;
        writer->WriteOrBufferData(data, /*fin=*/true, nullptr);
      }
    }
  }

  size_t BytesReceived() const {
    size_t total = 0;
    for (const auto& [reader, data] : expected_) total += reader->received.size();
    return total;
  }

  // Runs until every stream has closed, and checks what each received.
  void Finish() {
    EXPECT_TRUE(link.RunUntil([this] {
      return client.closed_streams().size() + server.closed_streams().size() == expected_.size();
    }));
    EXPECT_STREQ(QuicUtils::ErrorToString(client.error()), "QUIC_NO_ERROR");
    EXPECT_STREQ(QuicUtils::ErrorToString(server.error()), "QUIC_NO_ERROR");
    for (const auto& [reader, data] : expected_) {
      EXPECT_TRUE(reader->received == data)
          << "stream " << reader->id() << " has " << reader->received.size() << " bytes";
    }
  }

  SimulatedLink link;
  TestSession client;
  TestSession server;

 private:
  static QuicConfig Config(Perspective perspective, const QuicTagVector& options) {
    QuicConfig config;
    if (perspective == IS_CLIENT) {
      config.SetConnectionOptionsToSend(options);
    } else {
      config.SetInitialReceivedConnectionOptions(options);
    }
    return config;
  }

  std::map<TestStream*, std::string> expected_;
};

class TransferUnder : public testing::TestWithParam<QuicTag> {};

TEST_P(TransferUnder, BytesArriveIntactOverALossyLink) {
  Conversation talk(GetParam());
  talk.link.set_conditions(kLossy);
  int last_number = 0, wraps = 0, shorter_than_four = 0;
  talk.link.set_filter([&](Perspective sender, std::string& datagram) {
    constexpr size_t kNumberOffset = 9;
    if (sender == IS_SERVER && PacketNumberLengthFromFlags(datagram[0]) == 1) {
      const int number = static_cast<uint8_t>(datagram[kNumberOffset]);
      wraps += std::exchange(last_number, number) == 0xFF && number == 0;
    }
    shorter_than_four += PacketNumberLengthFromFlags(datagram[0]) < PACKET_4BYTE_PACKET_NUMBER;
    return true;
  });
  talk.Start(3, kMiB);
  talk.Finish();

  // Under SM4 the tag leaves out the number, so every packet carries it whole.
  if (GetParam() == kSM4G) {
    EXPECT_EQ(shorter_than_four, 0);
  } else {
    EXPECT_GT(wraps, 0) << "one-byte packet numbers";
  }
  for (TestSession* session : {&talk.client, &talk.server}) {
    EXPECT_GT(session->connection()->GetStats().packets_retransmitted, 0u);
    EXPECT_EQ(session->flow_controller()->bytes_consumed(), 3 * kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, TransferUnder, testing::Values(kNULN, kAESG, kSM4G),
                         [](const auto& info) { return QuicUtils::TagToString(info.param); });

TEST(Transfer, WithFetchAheadManyStreamsPassALossyLinkWithinTheGapLimit) {
  // Well above what these windows let wait behind one loss, and well below what all the frames
  // that ever waited add up to: room not given back would pass it.
  constexpr QuicByteCount kGapLimit = 64 * 1024;
  Conversation talk(kAESG);
  QuicByteCount most_held = 0;
  for (TestSession* session : {&talk.client, &talk.server}) {
    session->flow_controller()->SetFetchAheadFlagOn();
    session->set_gap_bytes_limit(kGapLimit);
  }
  talk.link.set_conditions({.drop_percent = 5});
  talk.link.set_filter([&](Perspective, std::string&) {
    for (TestSession* session : {&talk.client, &talk.server}) {
      most_held = std::max(most_held, session->bytes_credited_unread());
    }
    return true;
  });
  talk.Start(40, kMiB / 8);
  talk.Finish();
  EXPECT_GT(most_held, 0u);
  EXPECT_LE(most_held, kGapLimit);
  for (TestSession* session : {&talk.client, &talk.server}) {
    EXPECT_EQ(session->bytes_credited_unread(), 0u);
  }
}

// Sends one whole stream window, with its end, on each of `count` new streams of the client, and
// lets the link run for ten seconds.
std::vector<TestStream*> SendFullWindows(Conversation& talk, int count, size_t window) {
  std::vector<TestStream*> sent;
  for (int i = 0; i < count; ++i) {
    TestStream* stream = talk.client.CreateOutgoingDynamicStream();
    stream->WriteOrBufferData(std::string(window, 'x'), /*fin=*/true, nullptr);
    sent.push_back(stream);
  }
  talk.link.RunFor(QuicTime::Delta::FromSeconds(10));
  return sent;
}

// What the server's ends of `sent` hold unread.
QuicByteCount HeldBy(Conversation& talk, const std::vector<TestStream*>& sent) {
  QuicByteCount held = 0;
  for (TestStream* stream : sent) {
    held += talk.server.stream(stream->id())->sequencer()->num_bytes_buffered();
  }
  return held;
}

// What 200 streams that nothing reads may make the receiver hold with fetch-ahead: frames are
// credited early up to the limit and then only as they are read, so the sender waits for the
// window instead of filling one stream window on each stream.
TEST(Transfer, WithFetchAheadUnreadStreamsSlowTheSenderWithinTheLimit) {
  constexpr QuicByteCount kGapLimit = 64 * 1024;
  constexpr int kStreams = 200;
  constexpr size_t kStreamWindow = 16 * 1024;
  Conversation talk(kAESG);
  talk.server.flow_controller()->SetFetchAheadFlagOn();
  talk.server.set_gap_bytes_limit(kGapLimit);
  talk.server.streams_read = false;
  const std::vector<TestStream*> sent = SendFullWindows(talk, kStreams, kStreamWindow);

  EXPECT_LE(talk.server.bytes_credited_unread(), kGapLimit);
  EXPECT_LE(HeldBy(talk, sent),
            kGapLimit + talk.server.config()->GetInitialSessionFlowControlWindowToSend());
  EXPECT_TRUE(talk.client.connection()->connected());
  EXPECT_TRUE(talk.server.connection()->connected());
  EXPECT_TRUE(talk.client.IsConnectionFlowControlBlocked());

  // Once the application reads, everything arrives.
  for (TestStream* stream : sent) {
    TestStream* far = talk.server.stream(stream->id());
    far->reads = true;
    far->OnDataAvailable();
  }
  EXPECT_TRUE(talk.link.RunUntil([&] {
    return std::ranges::all_of(sent, [&](TestStream* stream) {
      return talk.server.IsClosedStream(stream->id()) ||
             talk.server.stream(stream->id())->received.size() == kStreamWindow;
    });
  }));
  EXPECT_EQ(talk.server.flow_controller()->bytes_consumed(), kStreams * kStreamWindow);
  EXPECT_EQ(talk.server.bytes_credited_unread(), 0u);
}

// Early credit for data that nothing reads would otherwise make an auto-tuned connection window
// grow as reads do, and the streams hold that window beside the limit. A reader that keeps up
// still has the window grow.
TEST(Transfer, WithFetchAheadUnreadStreamsGrowNoAutoTunedConnectionWindow) {
  constexpr QuicByteCount kGapLimit = 1024 * 1024;
  constexpr int kStreams = 400;
  constexpr size_t kStreamWindow = 16 * 1024;
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "read" : "unread");
    Conversation talk(kAESG);
    talk.server.flow_controller()->SetFetchAheadFlagOn();
    talk.server.flow_controller()->SetReceiveWindowSizeLimit(QuicByteCount{1} << 30);
    talk.server.EnableAutoTuneReceiveWindow();
    talk.server.set_gap_bytes_limit(kGapLimit);
    talk.server.streams_read = reads;
    const std::vector<TestStream*> sent = SendFullWindows(talk, kStreams, kStreamWindow);
    const QuicByteCount initial = talk.server.config()->GetInitialSessionFlowControlWindowToSend();
    if (reads) {
      EXPECT_GT(talk.server.flow_controller()->receive_window_size(), initial);
      EXPECT_EQ(talk.server.flow_controller()->bytes_consumed(), kStreams * kStreamWindow);
      continue;
    }
    EXPECT_EQ(talk.server.flow_controller()->receive_window_size(), initial);
    EXPECT_LE(HeldBy(talk, sent), kGapLimit + initial);
    EXPECT_TRUE(talk.server.connection()->connected());
  }
}

// The sockets' ceiling holds a connection's window below its size once the receive total is spent,
// while auto-tuning goes on growing that size as an honest transfer reads quickly. What buffered
// frames may hold follows the window that was offered, not that size: a peer that first grew it
// and then sends one-byte frames at odd offsets within the window it is offered is refused at the
// bound of a window that never grew, with fetch-ahead off and on.
TEST(Transfer, WhatBufferedFramesMayHoldFollowsTheWindowOfferedNotItsAutoTunedSize) {
  constexpr QuicByteCount kCeiling = 16 * 1024;
  constexpr QuicByteCount kEarlyCreditLimit = 8 * 1024;
  for (const bool fetch_ahead : {false, true}) {
    SCOPED_TRACE(fetch_ahead ? "fetch-ahead" : "no fetch-ahead");
    Conversation talk(kAESG);
    QuicFlowController* const window = talk.server.flow_controller();
    if (fetch_ahead) {
      window->SetFetchAheadFlagOn();
      window->SetReceiveWindowSizeLimit(QuicByteCount{1} << 30);
      talk.server.set_gap_bytes_limit(kEarlyCreditLimit);
    }
    window->SetWindowCeiling([] { return kCeiling; }, [] {}, kCeiling);
    talk.server.EnableAutoTuneReceiveWindow();
    const QuicByteCount ungrown = talk.server.HeldFramesLimit();
    talk.Start(1, 4 * kMiB);
    talk.Finish();
    ASSERT_GT(window->receive_window_size(), 64 * kCeiling);

    // The next stream of the client, up to what the connection's window still admits.
    talk.server.streams_read = false;
    const QuicStreamId id = talk.client.CreateOutgoingDynamicStream()->id();
    const QuicStreamOffset room =
        window->receive_window_offset() - window->highest_received_byte_offset();
    ASSERT_GT(room, kCeiling / 4);
    QuicByteCount most_held = 0;
    for (QuicStreamOffset offset = 1; offset < room; offset += 2) {
      talk.server.OnStreamFrame(QuicStreamFrame(id, false, offset, "x"));
      if (!talk.server.connection()->connected()) break;
      most_held = std::max(most_held, talk.server.bytes_held_by_frames());
    }
    EXPECT_FALSE(talk.server.connection()->connected()) << most_held << " bytes held";
    EXPECT_EQ(talk.server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
    EXPECT_LE(most_held, ungrown) << "window size " << window->receive_window_size() << ", bound "
                                  << talk.server.HeldFramesLimit();
  }
}

TEST(Transfer, SurvivesAKeyChangeInMidStream) {
  for (QuicTag algorithm : {kAESG, kSM4G}) {
    Conversation talk(algorithm);
    talk.link.set_conditions(kLossy);
    talk.Start(2, kMiB / 2);
    ASSERT_TRUE(talk.link.RunUntil([&] { return talk.BytesReceived() > kMiB / 2; }));
    for (TestSession* session : {&talk.client, &talk.server}) {
      session->connection()->SetAlternativeDecrypter(
          ENCRYPTION_NONE, test::MakeDecrypter(algorithm, kSecondKey), /*latch_once_used=*/true);
      session->connection()->SetEncrypter(ENCRYPTION_NONE,
                                          test::MakeEncrypter(algorithm, kSecondKey));
    }
    talk.Finish();
    EXPECT_EQ(talk.client.alternative_decrypter_successes, 1);
    EXPECT_EQ(talk.server.alternative_decrypter_successes, 1);
  }
}

TEST(Transfer, WorksWithEachKindOfRecovery) {
  const QuicTagVector kOptions[] = {{kAFCW}, {kBYTE}, {kRENO, kTIME},
                                    {kFSTR}, {kMTUH}, {kFSTR, kFSPA}};
  for (const QuicTagVector& options : kOptions) {
    SCOPED_TRACE(QuicUtils::TagToString(options.back()));
    Conversation talk(kAESG, {QUIC_VERSION_24}, options);
    talk.server.OnConfigNegotiated();
    talk.link.set_conditions({.drop_percent = 10, .duplicate_percent = 5, .reorder_percent = 30});
    talk.Start(4, kMiB / 8);
    talk.Finish();
    if (options == QuicTagVector{kFSTR}) {
      EXPECT_GT(talk.server.connection()->GetStats().packets_revived, 0u);
    }
  }
}

TEST(Transfer, IgnoresMutatedAndReplayedDatagramsFromElsewhere) {
  logging::SetMinLogLevel(logging::kFatal);
  Conversation talk(kAESG);
  test::FakeRandom random;
  std::vector<std::string> captured;
  talk.link.set_filter([&](Perspective sender, std::string& datagram) {
    if (sender == IS_CLIENT) captured.push_back(datagram);
    return true;
  });
  talk.Start(2, kMiB / 4);

  const IPEndPoint elsewhere({198, 51, 100, 7}, 5555);
  while (talk.BytesReceived() < kMiB && talk.server.connection()->connected()) {
    const std::vector<std::string> arrived = std::exchange(captured, {});
    talk.link.RunFor(QuicTime::Delta::FromMilliseconds(6));
    for (std::string datagram : arrived) {
      talk.link.Deliver(IS_SERVER, datagram, elsewhere);
      datagram[random.Below(std::min<size_t>(datagram.size(), 24))] ^= 1 + random.Below(255);
      if (random.Below(2)) datagram.resize(random.Below(kMaxPacketSize + 100));
      talk.link.Deliver(IS_SERVER, datagram, elsewhere);
      ASSERT_EQ(talk.server.connection()->peer_address(), SimulatedLink::Address(IS_CLIENT));
    }
  }
  talk.Finish();
  logging::SetMinLogLevel(logging::kInfo);
}

TEST(Transfer, TellsAWriterOnceWhenAllPiecesAreAcknowledged) {
  struct Listener : QuicAckNotifier::DelegateInterface {
    void OnAckNotification(int packets, int, QuicTime::Delta) override {
      retransmissions.push_back(packets);
    }
    std::vector<int> retransmissions;
  };
  Conversation talk(kAESG);
  int packets = 0;
  talk.link.set_filter([&](Perspective sender, std::string& datagram) {
    const bool client_data = sender == IS_CLIENT && datagram.size() > 1000;
    return !client_data || (++packets != 2 && packets != 20);
  });
  const auto listener = base::MakeRefCounted<Listener>();
  TestStream* stream = talk.client.CreateOutgoingDynamicStream();
  stream->WriteOrBufferData(std::string(50'000, 'x'), false, listener.get());
  EXPECT_EQ(talk.client.GetRetranNumFromStream(stream->id()), 1);

  ASSERT_TRUE(talk.link.RunUntil([&] { return !listener->retransmissions.empty(); }));
  EXPECT_EQ(talk.server.stream(257)->received.size(), 50'000u);
  talk.link.RunFor(QuicTime::Delta::FromSeconds(1));
  ASSERT_EQ(listener->retransmissions.size(), 1u);
  EXPECT_GE(listener->retransmissions[0], 2);
  EXPECT_EQ(talk.client.GetRetranNumFromStream(stream->id()), 0);
}

}  // namespace
}  // namespace net
