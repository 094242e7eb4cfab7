#include <string>
#include <vector>

#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"
#include "common/util/parameters.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "session_pair.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace net {
namespace {

using test::Read;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class Session : public test::SessionPairTest, public test::SessionPair {};

TEST_F(Session, RefusesThePeersFramesOnIdsOfOursAndNumbersItsOwnOn) {
  // The peer opens these by number as if they were its own.
  Send(258, "a");
  Send(262, "c");
  EXPECT_EQ(server.session.FindDataStream(258), nullptr);
  EXPECT_EQ(server.session.FindDataStream(262), nullptr);
  EXPECT_EQ(client.session.FindDataStream(258), nullptr) << "reset";
  EXPECT_EQ(server.session.createNewStream()->id(), 256u);
  // Ours that we open by number are skipped.
  ASSERT_NE(server.session.createNewStream(260), nullptr);
  EXPECT_EQ(server.session.createNewStream()->id(), 258u);
  EXPECT_EQ(server.session.createNewStream()->id(), 262u);
}

TEST_F(Session, AFixedIdIsSharedWithThePeerAndNeverOpenedAgain) {
  Send(2, "early");
  TeskQuicDataStream* const stream = server.session.createNewStream(2);
  EXPECT_EQ(Read(*stream), "early");
  EXPECT_THAT(server.events, ElementsAre("stream 2", "stream 2"));

  stream->CloseStream();
  EXPECT_EQ(server.session.createNewStream(2), nullptr);
  EXPECT_EQ(server.session.createNewStream(kCryptoStreamId), nullptr);
}

TEST_F(Session, AStreamDeletedInsideItsOwnCloseLivesUntilTheNextTask) {
  Send(4, "kept");
  TeskQuicDataStream& stream = Received(4);
  client.session.FindDataStream(4)->Reset(QUIC_STREAM_CANCELLED);
  link.RunFor(QuicTime::Delta::FromSeconds(1));
  EXPECT_THAT(server.events, ElementsAre("stream 4", "stream closed 4", "reset 4"));
  EXPECT_FALSE(server.session.DeleteClosedStream(4));
  EXPECT_EQ(Read(stream), "kept");
  Settle();
}

// Beyond the set amount frames are credited only as they are read, so the connection's window is
// a bound again, and a peer that sends past it closes.
TEST_F(Session, APeerThatAsksForALargeWindowIsCreditedEarlyOnlyTheSetAmount) {
  constexpr int kLimit = 8 * 1024;  // Below the connection window.
  const int saved_limit = param_gap_bytes_limit.set(kLimit);
  server.session.EnableLargeConnectionWindow();
  QuicFlowController* connection = server.session.flow_controller();
  EXPECT_TRUE(connection->EnabledFetchAhead());
  EXPECT_EQ(server.session.gap_bytes_limit(), static_cast<QuicByteCount>(kLimit));

  const std::string piece(1000, 'x');
  QuicStreamId id = 257;
  for (; id < 457 && server.session.connection()->connected(); id += 2) {
    server.session.OnStreamFrame(QuicStreamFrame(id, /*fin=*/false, 1, piece));
    ASSERT_LE(server.session.bytes_credited_unread(), static_cast<QuicByteCount>(kLimit));
  }
  EXPECT_LT(id, 457u);
  EXPECT_EQ(server.session.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  EXPECT_EQ(server.session.bytes_credited_unread(), 0u);
  param_gap_bytes_limit.set(saved_limit);
}

TEST_F(Session, ObserversHearOfTheCloseBeforeTheStreamsGoAndMayLeaveInACallback) {
  struct Leaver : test::SessionEnd {
    using SessionEnd::SessionEnd;
    void OnSessionClosed(int, bool) override {
      watched->RemoveObserver(this);
      events.push_back("left");
    }
    TeskQuicSession* watched = nullptr;
  };
  Send(4, "x");
  test::SimulatedLink other_link;
  Leaver leaver(other_link, IS_SERVER);
  leaver.watched = &server.session;
  server.session.AddObserver(&leaver);

  client.session.connection()->SendConnectionClose(QUIC_PEER_GOING_AWAY);
  Settle();
  EXPECT_THAT(server.events, ElementsAre("stream 4", "closed 16", "stream closed 4"));
  EXPECT_THAT(leaver.events, ElementsAre("left"));
}

// The stream that takes the last id of ours ends the connection as it opens; nobody is handed it,
// or told of it as new after its close.
TEST_F(Session, TheStreamThatTakesTheLastIdIsHandedToNobody) {
  for (test::SessionEnd* end : {&server, &client}) {
    SCOPED_TRACE(end == &server ? "server" : "client");
    const QuicStreamId last = end == &server ? 0xFFFF'FFFE : 0xFFFF'FFFF;
    end->session.SetNextStreamIdForTesting(last);
    EXPECT_EQ(end->session.createNewStream(), nullptr);
    EXPECT_FALSE(end->session.connection()->connected());
    EXPECT_THAT(end->events, Not(Contains("stream " + std::to_string(last))));
    EXPECT_EQ(end->session.createNewStream(), nullptr);
  }
  Settle();
}

// Keys.

const std::string kOldKey = "old transport ky";
const std::string kNewKey = "new transport ky";

class SessionKeys : public test::SessionPairTest {
 protected:
  // Whether the server opens what the client sends now. Nothing is sent again under a later key.
  static bool Opens(test::SessionPair& pair) {
    const QuicPacketNumber before = pair.server.session.connection()->get_last_recv_packet_number();
    pair.client.session.connection()->SendPingAtOnce();
    pair.link.RunFor(QuicTime::Delta::FromMilliseconds(6));
    return pair.server.session.connection()->get_last_recv_packet_number() > before;
  }
};

TEST_F(SessionKeys, KeysAreCutOrPaddedToSixteenBytes) {
  const struct {
    std::string sent_with, opened_with;
    bool opens;
  } kCases[] = {{"ten bytes!", std::string("ten bytes!") + std::string(6, '\0'), true},
                {kOldKey + "tail", kOldKey, true},
                {"", std::string(16, '\0'), true},
                {kOldKey, kNewKey, false}};
  for (const QuicTag algorithm : {kAESG, kSM4G}) {
    for (const auto& c : kCases) {
      test::SessionPair pair;
      ASSERT_TRUE(pair.client.session.ResetEncrypter(c.sent_with, algorithm));
      ASSERT_TRUE(pair.server.session.ResetDecrypter(c.opened_with, algorithm));
      EXPECT_EQ(Opens(pair), c.opens) << c.sent_with;
      EXPECT_EQ(pair.server.session.connection()->decrypter()->GetNoncePrefix(), "Wk7m");
    }
  }
}

TEST_F(SessionKeys, TheFirstPacketUnderTheNextKeyRetiresTheOldOne) {
  for (const auto install : {&TeskQuicSession::ResetAlternativeDecrypter,
                             &TeskQuicSession::UpdateAlternativeDecryptKey}) {
    test::SessionPair pair;
    pair.client.session.ResetConnectionKey(kOldKey, kAESG);
    pair.server.session.ResetConnectionKey(kOldKey, kAESG);
    ASSERT_TRUE((pair.server.session.*install)(kNewKey, kAESG));
    EXPECT_TRUE(Opens(pair));
    EXPECT_THAT(pair.server.events, IsEmpty());

    pair.client.session.ResetEncrypter(kNewKey, kAESG);
    EXPECT_TRUE(Opens(pair));
    EXPECT_TRUE(Opens(pair));
    EXPECT_THAT(pair.server.events, ElementsAre("new key"));
    pair.client.session.ResetEncrypter(kOldKey, kAESG);
    EXPECT_FALSE(Opens(pair));
  }
}

TEST_F(SessionKeys, AFailedInstallationChangesNothingAndNoLineHoldsAKey) {
  // A forged first packet is enough to have the decrypters installed.
  const test::UnbudgetedStrangerLines unbudgeted;
  test::LogCapture log;
  logging::SetMinLogLevel(-3);
  test::SessionPair pair;
  for (const auto install :
       {&TeskQuicSession::ResetEncrypter, &TeskQuicSession::ResetDecrypter,
        &TeskQuicSession::ResetAlternativeDecrypter, &TeskQuicSession::UpdateAlternativeDecryptKey,
        &TeskQuicSession::ResetConnectionKey}) {
    EXPECT_TRUE((pair.client.session.*install)(kOldKey, kAESG));
    EXPECT_TRUE((pair.server.session.*install)(kOldKey, kAESG));
    EXPECT_FALSE((pair.client.session.*install)(kNewKey, kNULN));
  }
  EXPECT_TRUE(Opens(pair));
  EXPECT_GT(log.Count("GM TeskQuicSession::ResetDecrypter : "), 0);
  EXPECT_EQ(log.Count("transport ky"), 0);
  EXPECT_EQ(log.Count(test::ToHex("transport ky")), 0);
}

// Hellos.

struct HelloPair : test::SessionPair {
  void SendHello(const TeskConnectionOption& options = {}) {
    client.session.client_crypto_stream()->CryptoConnect("", &options);
    Settle();
  }
  void Answer(QC_ERROR_TYPE cause) {
    server.session.server_crypto_stream()->sendCHLOResponse(cause);
    Settle();
  }
  TeskConnectionOption* hello() {
    return server.session.crypto_stream()->GetTeskConnectionOption();
  }
  TeskConnectionOption* answer() {
    return client.session.crypto_stream()->GetTeskConnectionOption();
  }
};

class Hello : public test::SessionPairTest, public HelloPair {};

TEST_F(Hello, OptionsTravelAsTextAndOnlySomeComeBack) {
  std::string wire;
  link.set_filter([&](Perspective sender, std::string& datagram) {
    if (sender == IS_CLIENT) wire += datagram;
    return true;
  });
  TeskConnectionOption options;
  for (int number = 0; number < TESK_TAG_TYPE_MAX; number += number < 40 ? 1 : 13) {
    options.Set(static_cast<TESK_TAG_TYPE>(number), "7");
  }
  options.Set(TESK_TAG_CHLO_JWT, "token");
  options.Set(static_cast<TESK_TAG_TYPE>(67), "7");
  options.Set(TESK_TAG_HOST_ID, uint32_t{4'294'967'295});
  options.Set(TESK_TAG_L1_BYPASS, std::string(256, 'x').c_str());
  EXPECT_EQ(answer(), nullptr);
  SendHello(options);
  EXPECT_THAT(wire, HasSubstr("CHLO"));
  EXPECT_THAT(wire, HasSubstr(test::FromHex("58 53 52 00")));
  EXPECT_THAT(wire, HasSubstr("777-1777"));
  ASSERT_THAT(server.events, ElementsAre("hello"));
  EXPECT_EQ(hello()->GetUint32(TESK_TAG_HOST_ID), 4'294'967'295u);
  EXPECT_EQ(hello()->WireText(TESK_TAG_CHLO_JWT), "token");

  hello()->Set(TESK_TAG_VERSION, "ours");
  Answer(kQcNoError);
  EXPECT_THAT(server.events, ElementsAre("hello", "accepted 0"));
  ASSERT_THAT(client.events, ElementsAre("accepted 0"));
  std::vector<int> answered;
  for (int number = 0; number < TESK_TAG_TYPE_MAX; ++number) {
    if (answer()->GetItem(number)) answered.push_back(number);
  }
  EXPECT_THAT(answered, ElementsAreArray({0,  1,  2,  3,  6,  8,  9,  17, 18, 32,
                                          33, 34, 35, 36, 37, 38, 39, 40, 53, 66}));
  EXPECT_EQ(answer()->WireText(TESK_TAG_HOST_ID), "-1");
  EXPECT_EQ(answer()->WireText(TESK_TAG_VERSION), "ours");
}

TEST_F(Hello, TheAnswerCarriesOurVersionAndEchoesOnlyWhatItMay) {
  std::string wire;
  link.set_filter([&](Perspective sender, std::string& datagram) {
    if (sender == IS_SERVER) wire += datagram;
    return true;
  });
  TeskConnectionOption options;
  options.Set(TESK_TAG_HOST_ID, uint32_t{4'294'967'295});
  options.Set(TESK_TAG_DEVICE_AUTH_NONCE, "nonce");
  options.Set(TESK_TAG_CHLO_MAGIC, uint64_t{1'234'567});
  options.Set(static_cast<TESK_TAG_TYPE>(40), "x");
  options.Set(TESK_TAG_CHLO_JWT, "jwt");
  options.Set(TESK_TAG_FEATURE_WORD, uint32_t{1});
  SendHello(options);
  EXPECT_EQ(hello()->GetUint32(TESK_TAG_HOST_ID), 4'294'967'295u);
  CapbilityReporter own;
  own.AddSupportedFeatures();
  own.ReportVersionToPeer(hello());
  own.ReportFeatureToPeer(hello());
  Answer(kQcNoError);

  // Tag, entry count and padding; then tag and end offset of each value; then the values.
  const std::string answer = test::FromHex(
                                 "53484c4f 0600 0000"
                                 "58535200 02000000"
                                 "66535200 09000000"
                                 "75535200 30000000"
                                 "76535200 31000000"
                                 "77535200 37000000"
                                 "7d535200 38000000") +
                             "-1" + "1234567" + "1.2.7.1001.437b8dd:v1.0.0:v1.0.0:v1.0.0" + "1" +
                             "327742" + "x";
  EXPECT_THAT(wire, HasSubstr(answer));
}

TEST_F(Hello, ALaterHelloReplacesTheOptionsInPlace) {
  TeskConnectionOption options;
  options.Set(TESK_TAG_HOST_ID, uint32_t{5});
  SendHello(options);
  const TeskConnectionOption* const first = hello();
  SendHello();
  EXPECT_EQ(hello(), first);
  EXPECT_FALSE(hello()->IsSetting(TESK_TAG_HOST_ID));
}

TEST_F(Hello, ALostAnswerIsSentAgain) {
  SendHello();
  int dropped = 0;
  link.set_filter(
      [&](Perspective sender, std::string&) { return sender == IS_CLIENT || dropped++; });
  Answer(kQcNoError);
  EXPECT_THAT(client.events, ElementsAre("accepted 0"));
}

TEST_F(Hello, TheCauseOfARejectionDecidesWhatTheClientDoes) {
  const struct {
    QC_ERROR_TYPE cause;
    std::vector<std::string> client_events;
  } kCases[] = {{kQcAuthenticationFailed, {"key exchange 2"}},
                {kQcKeyExchangeRequired, {"key exchange 2"}},
                {kQcHostProhibited, {"closed 72"}},
                {kQcMultiHostNotReady, {"rejected 10003", "closed 28"}}};
  for (const auto& c : kCases) {
    HelloPair pair;
    pair.SendHello();
    pair.Answer(c.cause);
    EXPECT_EQ(pair.client.events, c.client_events) << c.cause;
    EXPECT_EQ(pair.answer()->GetUint32(TESK_TAG_ERR_TYPE), c.cause);
    EXPECT_FALSE(pair.server.session.IsCryptoHandshakeConfirmed());
  }
}

// Only a handshake that the server accepts proves the peer's key: from then on each end shares
// the process's total on buffered frames with the other proven connections. A rejected one ends
// the client's handshake all the same, and neither end shares.
TEST_F(Hello, OnlyAnAcceptedHandshakeSharesTheProcessTotalOnBufferedFrames) {
  const struct {
    QC_ERROR_TYPE cause;
    bool shares;
  } kCases[] = {
      {kQcNoError, true}, {kQcAuthenticationFailed, false}, {kQcMultiHostNotReady, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "answered " << c.cause);
    HelloPair pair;
    pair.SendHello();
    EXPECT_FALSE(pair.server.session.shares_held_frames_total());
    pair.Answer(c.cause);
    EXPECT_EQ(pair.server.session.shares_held_frames_total(), c.shares);
    EXPECT_EQ(pair.client.session.shares_held_frames_total(), c.shares);
  }
}

TEST_F(Hello, AnUnexpectedMessageClosesTheConnection) {
  const struct {
    Perspective sender;
    QuicTag tag;
    std::vector<std::string> receiver_events;
  } kCases[] = {{IS_CLIENT, kSHLO, {"closed 28"}},
                {IS_SERVER, kCHLO, {"closed 28"}},
                {IS_SERVER, kREJ, {"rejected 10003", "closed 28"}}};
  for (const auto& c : kCases) {
    HelloPair pair;
    pair.SendHello();
    pair.server.events.clear();
    CryptoHandshakeMessage message;
    message.set_tag(c.tag);
    const bool from_client = c.sender == IS_CLIENT;
    (from_client ? pair.client : pair.server)
        .session.crypto_stream()
        ->SendHandshakeMessage(message);
    pair.Settle();
    EXPECT_EQ((from_client ? pair.server : pair.client).events, c.receiver_events);
  }
}

}  // namespace
}  // namespace net
