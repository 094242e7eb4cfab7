#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "common/SharedOutInterface/qc_connection_param.h"
#include "common/TeskQuicSubSytem/keys/fake_connections.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypter_if.h"
#include "common/util/parameters.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace test {
namespace {

using Manager = TeskQuicKeyExchangeManager;

const std::string kMaster = "master key 16 by";
const std::string kTransport = FromHex("00f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::string kAuth = FromHex("000102030405060708090a0b0c0d0e0f");
const Keys kKeys = {kMaster, kTransport, kTransport, kAuth, kAuth};

const std::string kNonce = kAuth + FromHex("101112131415161718191a1b1c1d1e1f");
const std::string kHostBytes = FromHex("04030201");
const std::string kBobPublic =  // RFC 7748, 6.1.
    FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

constexpr int64_t kLifetime = 1'728'000;

auto AboutSeconds(int64_t seconds) {
  return testing::AllOf(testing::Le(seconds), testing::Gt(seconds - 10));
}

// ---- The key store

TEST(KeyStore, TakesTheRelaysKeyBlock) {
  FakeServer server(1, kKeys);
  const std::string block = std::string("M\0M", 3) + "TTtt" + "AAAAaaaa" + "3" + "9 beyond the end";
  server.manager.SaveKeyFromRelay(block.data(), 3, 2, 4, 500, 1);

  EXPECT_EQ(server.keys(), (Keys{{"M\0M", 3}, "TT", "tt", "AAAA", "aaaa"}));
  CIPHER_SUITE suite;
  server.manager.GetCipherSuite(suite);
  EXPECT_EQ(suite, 3);
  EXPECT_THAT(server.manager.GetKeyRemainTimeUntilNow(), AboutSeconds(500));

  server.manager.SaveKeyFromRelay("x", 0, 0, 0, std::numeric_limits<int64_t>::max(), 1);
  server.manager.GetCipherSuite(suite);
  EXPECT_EQ(suite, 0);
  EXPECT_STREQ(getCipherName(suite), "LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA");
  EXPECT_GT(server.manager.GetKeyRemainTimeUntilNow(), kLifetime);
}

TEST(KeyStore, AFailedReadKeepsThePlaceholderKeys) {
  const std::string placeholder = "9051906290519062";
  const Keys untouched = {placeholder, placeholder, "", placeholder, ""};
  const Keys stored = {"m", "t", "old t", "a", "old a"};
  const struct {
    uint64_t id;
    bool broken;
    int suite;
    Keys keys;
  } kCases[] = {{kConnectionId + 1, false, 1, untouched},
                {kConnectionId, true, 2, untouched},
                {kConnectionId, false, 2, stored}};
  for (const auto& c : kCases) {
    FakeClient client(1, stored);
    client.manager = Manager::WithPlaceholderKeys();
    client.store.suite = "2 and more";
    client.store.start_time = 1000;
    client.store.broken = c.broken;
    client.manager.ReadKeyFromDB(c.id, &client.store);

    CIPHER_SUITE suite;
    client.manager.GetCipherSuite(suite);
    EXPECT_EQ(suite, c.suite);
    EXPECT_EQ(client.keys(), c.keys);
    if (c.keys == stored) {
      EXPECT_EQ(client.manager.GetAbsoluteExpiryTime(), 1000 + kLifetime);
      EXPECT_LT(client.manager.GetKeyRemainTimeUntilNow(), 0);
      EXPECT_FALSE(client.manager.IsKeyExpired());
    } else {
      EXPECT_THAT(client.manager.GetKeyRemainTimeUntilNow(), AboutSeconds(kLifetime));
    }
  }
}

// ---- Hellos

using Options = std::map<TESK_TAG_TYPE, std::string>;

void ReceiveOptions(TeskConnectionOption& set, const Options& options) {
  set = {};
  for (const auto& [tag, text] : options) set.Set(tag, std::make_unique<std::string>(text));
}

Options SentOptions(const TeskConnectionOption& set) {
  Options options;
  for (TESK_TAG_TYPE tag : {TESK_TAG_HOST_ID, TESK_TAG_DEVICE_AUTH_NONCE, TESK_TAG_AUTH_DATA}) {
    if (const auto text = set.WireText(tag)) options[tag] = *text;
  }
  return options;
}

// Runs both hellos and gives the server's cause.
int Connect(FakeClient& client, FakeServer& server, const Options& extra = {}) {
  QC_CONNECTION_PARAM param;
  param.pConnectionOption = std::make_shared<TeskConnectionOption>();
  param.pConnectionOption->Set(TESK_TAG_HOST_ID, kHostId);
  client.manager.AddDeviceAuthInfo(param);
  Options hello = SentOptions(*param.pConnectionOption);
  hello.insert(extra.begin(), extra.end());

  ReceiveOptions(server.options, hello);
  if (const int cause = server.manager.VerifyDeviceAuthInfo(&server)) return cause;
  server.manager.AddServerAuthInfo(&server);
  ReceiveOptions(client.options, SentOptions(server.options));
  EXPECT_TRUE(client.manager.VerifyServerCommonAuthInfo(&client));
  return 0;
}

const Options kHello = {
    {TESK_TAG_HOST_ID, "16909060"},
    {TESK_TAG_DEVICE_AUTH_NONCE, ToHex(kNonce)},
    {TESK_TAG_AUTH_DATA, "c66be5aa5424881bd8d0b5a4524b43a8d22e9b8df9d03e630d0df406d26a7294"}};
const Options kAnswer = {
    {TESK_TAG_HOST_ID, "16909060"},
    {TESK_TAG_AUTH_DATA, "3165156acf0b3dce3a2c68789cf49e51b5135cd1d71acc6824feb8e13494e72a"}};

Options With(Options options, TESK_TAG_TYPE tag, const std::string& text) {
  options[tag] = text;
  return options;
}

Options Without(Options options, TESK_TAG_TYPE tag) {
  options.erase(tag);
  return options;
}

std::string EmptyKeyHelloData(const char* message_tag) {
  std::string data;
  EXPECT_TRUE(
      TeskQuicEncrypterIF().GenerateConnectionAuthData("", kHostId, kNonce, 0, message_tag, data));
  return ToHex(data);
}

TEST(Hello, TheServerAcceptsKnownDataAndAnswersWithKnownData) {
  FakeServer server(1, kKeys);
  ReceiveOptions(server.options, With(kHello, TESK_TAG_CHLO_JWT, "ignored on layer 1"));
  ASSERT_EQ(server.manager.VerifyDeviceAuthInfo(&server), 0);
  server.manager.AddServerAuthInfo(&server);

  EXPECT_EQ(server.options.WireText(TESK_TAG_AUTH_DATA), kAnswer.at(TESK_TAG_AUTH_DATA));
  EXPECT_EQ(server.TakeCalls(), "encrypter");
  EXPECT_EQ(server.keys(), kKeys);
}

TEST(Hello, ARefusalChangesNothing) {
  const Options forged = With(kHello, TESK_TAG_AUTH_DATA, EmptyKeyHelloData("CHLO"));
  const struct {
    const char* name;
    Options hello;
    Keys keys = kKeys;
    int cause = 10010;
  } kCases[] = {
      {"no host id", Without(kHello, TESK_TAG_HOST_ID)},
      {"no nonce", Without(kHello, TESK_TAG_DEVICE_AUTH_NONCE)},
      {"no data", Without(kHello, TESK_TAG_AUTH_DATA)},
      {"another host", With(kHello, TESK_TAG_HOST_ID, "16909061")},
      {"bad nonce", With(kHello, TESK_TAG_DEVICE_AUTH_NONCE, "xyz")},
      {"long nonce", With(kHello, TESK_TAG_DEVICE_AUTH_NONCE, std::string(256, '0'))},
      {"long data", With(kHello, TESK_TAG_AUTH_DATA, std::string(256, '0'))},
      {"empty data", With(kHello, TESK_TAG_AUTH_DATA, "")},
      {"a prefix", With(kHello, TESK_TAG_AUTH_DATA, "c66be5aa")},
      {"upper case", With(kHello, TESK_TAG_AUTH_DATA,
                          "C66BE5AA5424881BD8D0B5A4524B43A8D22E9B8DF9D03E630D0DF406D26A7294")},
      {"empty previous key", forged, {kMaster, kTransport, "", kAuth, ""}},
      {"empty current key", forged, {kMaster, kTransport, kTransport, "", kAuth}},
      {"token", With(kHello, TESK_TAG_CHLO_JWT, "token"), kKeys, 10017},
      {"empty token", With(kHello, TESK_TAG_CHLO_JWT, ""), kKeys, 10017},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeServer server(2, c.keys);
    ReceiveOptions(server.options, c.hello);
    EXPECT_EQ(server.manager.VerifyDeviceAuthInfo(&server), c.cause);
    server.manager.AddServerAuthInfo(&server);  // Some refusals are signed too.
    EXPECT_EQ(server.TakeCalls(), "");
    EXPECT_EQ(server.keys(), c.keys);
  }
}

TEST(Hello, TheClientChecksTheAnswerWithItsOwnNonceAndCurrentKey) {
  const struct {
    const char* name;
    Options answer;
    std::string key = kAuth;
    bool accepted = false;
  } kCases[] = {
      {"good", With(kAnswer, TESK_TAG_DEVICE_AUTH_NONCE, "00"), kAuth, true},
      {"no host id", Without(kAnswer, TESK_TAG_HOST_ID)},
      {"no data", Without(kAnswer, TESK_TAG_AUTH_DATA)},
      {"long data", With(kAnswer, TESK_TAG_AUTH_DATA, std::string(256, '0'))},
      {"own hello reflected", kHello},
      {"previous key", kAnswer, "another key"},
      {"empty key", With(kAnswer, TESK_TAG_AUTH_DATA, EmptyKeyHelloData("SHLO")), ""},
  };
  for (const auto& c : kCases) {
    FakeClient client(1, kKeys);
    client.manager.SetAuthKey(c.key);
    client.manager.SetDeviceAuthNonce(kNonce);
    ReceiveOptions(client.options, c.answer);
    EXPECT_EQ(client.manager.VerifyServerCommonAuthInfo(&client), c.accepted) << c.name;
  }
}

// ---- Transfer messages, written by hand

std::string Length(size_t length) { return std::string{static_cast<char>(length), 0, 0, 0}; }

std::string Slot(std::string value) {
  const std::string length = Length(value.size());
  value.resize(32);
  return length + value;
}

std::string AuthData(const std::string& master, const std::string& nonce, const std::string& key) {
  std::string data;
  TeskQuicEncrypterIF().GenerateKeyRotationAuthData(master, kHostId, nonce, key, data);
  return Length(32) + data;
}

const std::string kVersionAndSuite =
    Slot("orvel.prov.0.1") + Slot("LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA");
const std::string kKtNonce(32, '\1');
const std::string kKaNonce(32, '\2');

std::string Request(const std::string& master = kMaster, const std::string& key = kBobPublic) {
  return kHostBytes + kVersionAndSuite + Slot(kNonce) + Slot(kKtNonce) + Slot(kKaNonce) +
         Slot("Curve25519") + Slot(key) + AuthData(master, kNonce, key);
}

std::string Response(const std::string& master = kMaster, const std::string& key = kBobPublic,
                     const std::string& server_nonce = std::string(32, 's')) {
  return kHostBytes + Length(0) + kVersionAndSuite + Slot(kNonce) + Slot(server_nonce) +
         Slot("Curve25519") + Slot(key) + AuthData(master, server_nonce, key);
}

std::string Refusal(int result) {
  return kHostBytes + Length(result) + kVersionAndSuite + Slot("") + std::string(144, '\0');
}

const std::string kPing = kHostBytes + Slot(kNonce);

std::string WithLengths(std::string message, const std::vector<size_t>& offsets, char byte) {
  for (size_t offset : offsets) message.replace(offset, 4, 4, byte);
  return message;
}

std::string OwnPublicKey() {
  std::string key;
  TeskQuicEncrypterIF().GetEcdhPublicKey(key);
  return key;
}

// What a rotation with Bob makes of kKeys before its confirmation.
Keys DerivedWithBob(const std::string& kt_nonce, const std::string& ka_nonce) {
  const TeskQuicEncrypterIF crypto;
  Keys keys = kKeys;
  std::string secret;
  EXPECT_TRUE(crypto.CalculateMasterKey(kBobPublic, secret));
  crypto.GetTransportKey(secret, kt_nonce, keys.transport);
  crypto.GetAuthKey(secret, ka_nonce, keys.auth);
  return keys;
}

TEST(Messages, TheServerReadsAndWritesTheLayouts) {
  FakeServer server(1, kKeys);
  server.manager.SendKeyExpiredInd(&server);
  EXPECT_EQ(server.TakeMessage().bytes, kHostBytes);
  server.manager.SendPingToClient(&server);
  EXPECT_EQ(server.TakeMessage().bytes, kHostBytes + std::string(36, '\0'));

  ASSERT_EQ(server.Raise(KE_EVT_KEY_EX_REQ, Request()), 0);
  EXPECT_EQ(server.keys(), DerivedWithBob(kKtNonce, kKaNonce));
  const std::string response = server.TakeMessage().bytes;
  ASSERT_EQ(response.size(), 260u);
  EXPECT_EQ(ToHex(response), ToHex(Response(kMaster, OwnPublicKey(), response.substr(120, 32))));

  server.manager.SendPingToClient(&server);
  EXPECT_EQ(server.TakeMessage().bytes, kPing);
}

TEST(Messages, TheClientReadsAndWritesTheLayouts) {
  const std::pair<int, std::string> kSuites[] = {
      {1, FromHex("22000000") + "LUMO_ECDH_PSK_WITH_AES_128_CTR_S"},
      {2, FromHex("25000000") + "LUMO_ECDH_PSK_WITH_AES_256_CTR_S"},
      {3, FromHex("1a000000") + "LUMO_ECDH_PSK_WITH_SM4_SM3" + std::string(6, '\0')}};
  for (const auto& [suite, suite_slot] : kSuites) {
    FakeClient client(1, kKeys);
    client.manager.SetCipherSuite(static_cast<CIPHER_SUITE>(suite));
    client.Raise(KE_EVT_KEY_EXPIRY);
    std::string nonce, kt_nonce, ka_nonce;
    client.manager.GetClientNonce(nonce);
    client.manager.GetktNonce(kt_nonce);
    client.manager.GetkaNonce(ka_nonce);
    EXPECT_NE(kt_nonce, ka_nonce);
    EXPECT_EQ(ToHex(client.TakeMessage().bytes),
              ToHex(kHostBytes + Slot("orvel.prov.0.1") + suite_slot + Length(32) + nonce +
                    Length(32) + kt_nonce + Length(32) + ka_nonce + Slot("Curve25519") +
                    Slot(OwnPublicKey()) + AuthData(kMaster, nonce, OwnPublicKey())));

    ASSERT_EQ(client.Raise(KE_EVT_KEY_EX_RESP, Response()), 0);
    EXPECT_EQ(client.keys(), DerivedWithBob(kt_nonce, ka_nonce));
    client.Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
    EXPECT_EQ(client.TakeMessage().bytes, kHostBytes + Slot(nonce));
    EXPECT_EQ(client.TakeMessage().bytes, kHostBytes + Slot(nonce));
  }
}

TEST(Messages, ARefusedRequestIsAnsweredAndChangesNothing) {
  const struct {
    const char* name;
    std::string request;
    int sent, returned;
    std::string master = kMaster;
  } kCases[] = {
      {"no data", WithLengths(Request(), {256, 76, 220, 112, 148}, 0), 1, 1},
      {"no client nonce", WithLengths(Request(), {76, 220, 112, 148}, 0), 2, 2},
      {"no public key", WithLengths(Request(), {220, 112, 148}, 0), 4, 4},
      {"no kt nonce", WithLengths(Request(), {112, 148}, 0), 5, 5},
      {"no ka nonce", WithLengths(Request(), {148}, 0), 6, 6},
      {"wrong master key", Request("another key"), 7, 3},
      {"empty master key", Request(""), 7, 3, ""},
      {"one byte of the data", Request().replace(256, 4, Length(1)), 7, 3},
      {"short public key", Request(kMaster, kBobPublic.substr(0, 31)), 4, 4},
      {"public key of low order", Request(kMaster, std::string(32, '\0')), 4, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeServer server(1, kKeys);
    server.manager.SetMasterKey(c.master);
    const Keys before = server.keys();
    EXPECT_EQ(server.Raise(KE_EVT_KEY_EX_REQ, c.request), c.returned);
    EXPECT_EQ(server.TakeCalls(), "send3:260");
    EXPECT_EQ(ToHex(server.TakeMessage().bytes), ToHex(Refusal(c.sent)));
    EXPECT_EQ(server.keys(), before);
    EXPECT_EQ(server.state(), 0);
  }
}

TEST(Messages, ARefusedResponseEndsTheConnectionAndKeepsTheKeys) {
  const struct {
    const char* name;
    std::string response;
    int code;
    std::string master = kMaster;
  } kCases[] = {
      {"another host", WithLengths(Refusal(7), {0}, 1), 8},
      {"the server's refusal", Refusal(7), 1},
      {"no client nonce", WithLengths(Response(), {80, 116, 188}, 0), 2},
      {"no server nonce", WithLengths(Response(), {116, 188}, 0), 3},
      {"no public key", WithLengths(Response(), {188}, 0), 4},
      {"wrong master key", Response("another key"), 7},
      {"empty master key", Response(""), 7, ""},
      {"short public key", Response(kMaster, kBobPublic.substr(0, 31)), 4},
      {"public key of low order", Response(kMaster, std::string(32, '\0')), 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClient client(2, kKeys);
    client.manager.SetMasterKey(c.master);
    const Keys before = client.keys();
    client.Raise(KE_EVT_KEY_EXPIRY);
    client.TakeCalls();
    EXPECT_EQ(client.Raise(KE_EVT_KEY_EX_RESP, c.response), c.code);
    EXPECT_EQ(client.TakeCalls(), "close:25");
    EXPECT_EQ(client.keys(), before);
    EXPECT_EQ(client.state(), 0);
  }
}

// `slots` are the offsets of the slots' lengths.
template <typename Connection>
void ExpectLengthsAreHarmless(int state, int event, const std::string& message,
                              const std::vector<size_t>& slots) {
  SCOPED_TRACE(testing::Message() << "state " << state << ", event " << event);
  Connection connection(1, kKeys);
  connection.manager.SetKeyExchangeState(state);
  for (size_t size = 0; size < message.size(); ++size) {
    connection.Raise(event, message.substr(0, size));
  }
  if (event == KE_EVT_KEY_EX_REQ || event == KE_EVT_KEY_EX_RESP) {
    connection.Raise(event, WithLengths(message, {message.size() - 36}, '\xff'));
  }
  EXPECT_EQ(connection.TakeCalls(), "");
  EXPECT_EQ(connection.state(), state);
  EXPECT_EQ(connection.keys(), kKeys);

  EXPECT_EQ(connection.Raise(event, WithLengths(message, slots, '\xff')), 0);
}

TEST(Messages, TruncationsAreDroppedAndHugeSlotsReadAs32Bytes) {
  const LogCapture quiet;
  for (int state : {0, 2, 3}) {
    ExpectLengthsAreHarmless<FakeServer>(state, KE_EVT_KEY_EX_REQ, Request(),
                                         {4, 40, 76, 112, 148, 184, 220});
  }
  ExpectLengthsAreHarmless<FakeServer>(3, KE_EVT_PING, kPing, {4});
  ExpectLengthsAreHarmless<FakeServer>(4, KE_EVT_CLIENT_SAVE_DB_OK_IND, kPing, {4});
  ExpectLengthsAreHarmless<FakeClient>(0, KE_EVT_KEY_EXPIRED_IND, kHostBytes, {});
  ExpectLengthsAreHarmless<FakeClient>(5, KE_EVT_KEY_EX_RESP, Response(),
                                       {8, 44, 80, 116, 152, 188});
  ExpectLengthsAreHarmless<FakeClient>(6, KE_EVT_PING, kPing, {4});
}

// ---- The two state machines

struct Transition {
  int layer, state, event;
  std::string message;
  int next_state, result;
  std::string calls;
};

template <typename Connection>
void ExpectTransitions(std::initializer_list<Transition> transitions) {
  for (const Transition& t : transitions) {
    SCOPED_TRACE(testing::Message()
                 << "layer " << t.layer << ", state " << t.state << ", event " << t.event);
    Connection connection(t.layer, kKeys);
    connection.manager.SetKeyExchangeState(t.state);
    EXPECT_EQ(connection.Raise(t.event, t.message), t.result);
    EXPECT_EQ(connection.state(), t.next_state);
    EXPECT_EQ(connection.TakeCalls(), t.calls);
  }
}

TEST(Rotation, TheServerHandlesDeadlinesRefusalsAndStrayEvents) {
  const std::string bad = Request("another key");
  ExpectTransitions<FakeServer>({
      {1, 2, KE_EVT_KEY_EXPIRY, "", 0, 0, "close:25"},
      {1, 3, KE_EVT_KEY_EXPIRY, "", 0, 0, "close:25"},
      {1, 4, KE_EVT_KEY_EXPIRY, "", 0, 0, "close:25"},
      {2, 2, KE_EVT_KEY_EXPIRY, "", 2, 0, "timer:20 reconnect"},
      {2, 3, KE_EVT_KEY_EXPIRY, "", 3, 0, "timer:20 reconnect"},
      {2, 4, KE_EVT_KEY_EXPIRY, "", 4, 0, "timer:20 reconnect"},
      {1, 2, KE_EVT_KEY_EX_REQ, bad, 0, 3, "send3:260"},
      {2, 2, KE_EVT_KEY_EX_REQ, bad, 2, 3, "send3:260"},
      {1, 3, KE_EVT_KEY_EX_REQ, bad, 0, 3, "send3:260 close:25"},
      {2, 3, KE_EVT_KEY_EX_REQ, bad, 3, 3, "send3:260"},
      {1, 3, KE_EVT_KEY_EX_REQ, Request(), 3, 0, "send3:260 relay-add alternative timer:20"},
      {1, 4, KE_EVT_KEY_EX_REQ, Request(), 4, 5, ""},
      {1, 0, KE_EVT_PACKET_NUMBER_EXHAUSTED, "", 0, 5, ""},
      {1, 0, KE_EVT_CLIENT_SAVE_DB_OK_IND, kPing, 0, 5, ""},
      {1, 3, KE_EVT_CLIENT_SAVE_DB_OK_IND, kPing, 3, 5, ""},
      {1, 2, KE_EVT_ALTERNATIVE_KEY_SUCCEED, "", 2, 5, ""},
      {1, 1, KE_EVT_KEY_EXPIRY, "", 1, 5, ""},
      {1, 1, KE_EVT_PING, kPing, 1, 0, ""},
  });
}

TEST(Rotation, TheClientHandlesTriggersDeadlinesAndStrayEvents) {
  ExpectTransitions<FakeClient>({
      {1, 0, KE_EVT_KEY_EXPIRY, "", 5, 0, "send2:292 timer:20"},
      {1, 0, KE_EVT_AUTH_FAILED, "", 5, 0, "send2:292 timer:20"},
      {1, 5, KE_EVT_KEY_EXPIRY, "", 0, 0, "close:25"},
      {1, 6, KE_EVT_KEY_EXPIRY, "", 0, 0, "close:25"},
      {2, 5, KE_EVT_KEY_EXPIRY, "", 5, 0, ""},
      {2, 6, KE_EVT_KEY_EXPIRY, "", 6, 0, ""},
      {1, 0, KE_EVT_PACKET_NUMBER_EXHAUSTED, "", 0, 5, ""},
      {1, 0, KE_EVT_KEY_EX_RESP, Response(), 0, 5, ""},
      {1, 5, KE_EVT_KEY_EXPIRED_IND, kHostBytes, 5, 5, ""},
      {1, 6, KE_EVT_KEY_EX_RESP, Response(), 6, 5, ""},
      {1, 3, KE_EVT_KEY_EXPIRY, "", 3, 5, ""},
  });
}

TEST(Rotation, TheServerSwitchesOnceWhenBothTheRelayAndTheClientHaveTheKey) {
  for (const auto& [first, second] : {std::pair{9, 16}, {16, 9}}) {
    SCOPED_TRACE(first);
    FakeServer server(1, kKeys);
    server.Raise(KE_EVT_KEY_EX_REQ, Request());
    server.TakeCalls();

    server.Raise(first);
    server.Raise(first);
    EXPECT_EQ(server.TakeCalls(), "");
    EXPECT_EQ(server.encrypter, kTransport);

    server.Raise(second);
    EXPECT_EQ(server.Raise(first), 5);
    EXPECT_EQ(server.Raise(second), 5);
    EXPECT_EQ(server.TakeCalls(), "encrypter send1:40");
    EXPECT_EQ(server.encrypter, server.keys().transport);
    EXPECT_EQ(server.state(), 4);
  }
}

// A rotation that was rolled back must not leave half of a switch behind for the next one.
TEST(Rotation, ARestartForgetsWhatTheLastRotationHadSeen) {
  FakeServer server(1, kKeys);
  server.Raise(KE_EVT_KEY_EX_REQ, Request());
  server.Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
  server.manager.SetKeyExchangeState(KE_STATE_WAIT_ALTERNATIVE_KEY_VALID);
  server.manager.SetKeyExchangeState(KE_STATE_INIT);
  server.manager.SetKeyExchangeState(KE_STATE_INIT);
  server.Raise(KE_EVT_KEY_EX_REQ, Request());
  server.TakeCalls();

  server.Raise(KE_EVT_RELAY_ADD_NEW_KEY_RESP);
  EXPECT_EQ(server.TakeCalls(), "");
  EXPECT_EQ(server.state(), KE_STATE_WAIT_ALTERNATIVE_KEY_VALID);

  // Other states leave the flags alone.
  server.manager.SetKeyExchangeState(KE_STATE_WAIT_ALTERNATIVE_KEY_VALID);
  server.Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
  EXPECT_EQ(server.TakeCalls(), "encrypter send1:40");
}

TEST(KeyStore, AKeyIsExpiredByItsLastValidityNotByTheClock) {
  FakeServer server(1, kKeys);
  for (const auto& [seconds, expired] : {std::pair{20, false}, {19, true}, {-5, true}}) {
    server.manager.SetKeyRemainTime(seconds);
    EXPECT_EQ(server.manager.IsKeyExpired(), expired) << seconds;
    EXPECT_THAT(server.manager.GetKeyRemainTimeUntilNow(), AboutSeconds(seconds));
  }
  server.manager.SetAbsoluteExpiryTime(0);
  EXPECT_TRUE(server.manager.IsKeyExpired());
  server.manager.SetKeyRemainTime(kLifetime);
  server.manager.SetAbsoluteExpiryTime(0);
  EXPECT_FALSE(server.manager.IsKeyExpired());
  EXPECT_LT(server.manager.GetKeyRemainTimeUntilNow(), 0);
}

// A client and a server that start with the same keys.
struct Pair {
  explicit Pair(int layer, const Keys& keys = kKeys) : client(layer, keys), server(layer, keys) {}

  void ToServer() { server.Receive(client.TakeMessage()); }
  void ToClient() { client.Receive(server.TakeMessage()); }

  // Up to where the server has recorded the new keys and its response is on the way.
  void Begin() {
    client.Raise(KE_EVT_KEY_EXPIRY);
    ToServer();
    if (server.getLayer() == 1) server.Raise(KE_EVT_RELAY_ADD_NEW_KEY_RESP);
  }
  // On to where the client has stored them and its indication is on the way.
  void Switch() {
    ToClient();
    ToServer();
    ToClient();
  }

  FakeClient client;
  FakeServer server;
};

class RotationOnLayer : public testing::TestWithParam<int> {
 protected:
  static int layer() { return GetParam(); }
  // Calls that only a gateway makes.
  static std::string Relay(const char* call) { return layer() == 1 ? call : ""; }
};
INSTANTIATE_TEST_SUITE_P(, RotationOnLayer, testing::Values(1, 2),
                         testing::PrintToStringParamName());

TEST_P(RotationOnLayer, RunsAgainAndAgainAndTheClientReconnectsWithTheNewKeys) {
  Pair pair(layer());
  auto& [client, server] = pair;
  for (int round = 0; round < 3; ++round) {
    const Keys before = server.keys();
    server.Raise(KE_EVT_KEY_EXPIRY);
    EXPECT_EQ(server.TakeCalls(), "send0:4 timer:20");
    pair.ToClient();
    EXPECT_EQ(client.TakeCalls(), "send2:292 timer:20");
    pair.ToServer();
    EXPECT_EQ(server.TakeCalls(), "send3:260 " + Relay("relay-add ") + "alternative timer:20");
    EXPECT_EQ(server.store.keys, server.keys());
    EXPECT_EQ(server.keys().old_transport, before.transport);
    pair.ToClient();
    EXPECT_EQ(client.TakeCalls(), "encrypter alternative send1:40");
    EXPECT_EQ(client.store.keys, before);
    pair.ToServer();
    if (layer() == 1) server.Raise(KE_EVT_RELAY_ADD_NEW_KEY_RESP);
    EXPECT_EQ(server.TakeCalls(), "encrypter send1:40");
    pair.ToClient();
    EXPECT_EQ(client.TakeCalls(), "timer:1728000 send4:40");
    pair.ToServer();
    EXPECT_EQ(server.TakeCalls(), Relay("relay-set ") + "timer:1728000");

    const Keys after = server.keys();
    EXPECT_EQ(after, (Keys{kMaster, after.transport, after.transport, after.auth, after.auth}));
    EXPECT_NE(after.transport, before.transport);
    EXPECT_NE(after.auth, before.auth);
    EXPECT_NE(after.auth, after.transport);
    EXPECT_THAT((std::vector{client.keys(), client.store.keys, server.store.keys}),
                testing::Each(after));
    EXPECT_EQ(client.state() + server.state(), 0);
  }

  FakeServer next_server(layer(), server.store.keys);
  FakeClient stale_client(layer(), kKeys);
  FakeClient next_client(layer(), client.store.keys);
  EXPECT_EQ(Connect(stale_client, next_server), 10010);
  EXPECT_EQ(Connect(next_client, next_server), 0);
  EXPECT_EQ(next_server.TakeCalls(), "encrypter");
}

TEST_P(RotationOnLayer, AHelloUnderTheOldKeysRollsBack) {
  Pair pair(layer());
  pair.Begin();
  pair.server.TakeCalls();
  const Keys recorded = pair.server.store.keys;
  pair.server.encrypter.clear();

  FakeClient restarted(layer(), pair.client.store.keys);
  ASSERT_EQ(Connect(restarted, pair.server), 0);
  EXPECT_EQ(pair.server.TakeCalls(), "encrypter timer:20");
  EXPECT_EQ(pair.server.encrypter, kTransport);
  EXPECT_EQ(pair.server.keys(), kKeys);
  EXPECT_EQ(pair.server.store.keys, recorded);
  EXPECT_EQ(pair.server.state(), 0);

  ASSERT_EQ(Connect(restarted, pair.server), 0);
  EXPECT_EQ(pair.server.TakeCalls(), "encrypter");
}

TEST_P(RotationOnLayer, AHelloUnderTheNewKeysConfirmsThemOnce) {
  Pair pair(layer());
  pair.Begin();
  pair.Switch();

  FakeClient client(layer(), pair.client.store.keys);
  FakeServer server(layer(), pair.server.store.keys);
  ASSERT_EQ(Connect(client, server), 0);
  EXPECT_EQ(server.TakeCalls(), "encrypter " + Relay("relay-set ") + "timer:1728000");
  EXPECT_EQ(server.encrypter, client.keys().transport);
  EXPECT_EQ(server.keys(), client.keys());
  EXPECT_EQ(server.store.keys, client.keys());

  ASSERT_EQ(Connect(client, server), 0);
  EXPECT_EQ(server.TakeCalls(), "encrypter");
}

TEST(Rotation, AClientThatCannotStoreItsKeysDoesNotConfirmThem) {
  const LogCapture log;
  Pair pair(1);
  pair.Begin();
  pair.ToClient();
  pair.client.TakeCalls();
  pair.client.store.broken = true;
  EXPECT_EQ(pair.client.Raise(KE_EVT_ALTERNATIVE_KEY_SUCCEED), 2);
  EXPECT_EQ(pair.client.TakeCalls(), "db-error");
  EXPECT_EQ(pair.client.state(), 6);
  EXPECT_EQ(pair.client.keys().old_transport, kTransport);
  // Said where a full disk cannot hide it.
  const std::vector<LogCapture::Line> lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const LogCapture::Line& line) {
                                    return line.severity == logging::kError &&
                                           line.message.find(" SaveAllKey failed.") !=
                                               std::string::npos;
                                  }),
            1);
}

TEST(Rotation, AServerThatCannotStoreItsKeysRotatesButRefusesAConfirmingHello) {
  const LogCapture log;
  Pair pair(2);
  auto& [client, server] = pair;
  server.store.broken = true;
  pair.Begin();
  EXPECT_EQ(server.TakeCalls(), "send3:260 db-error alternative timer:20");
  pair.Switch();
  server.TakeCalls();

  EXPECT_EQ(Connect(client, server), 10010);
  EXPECT_EQ(server.TakeCalls(), "encrypter db-error");
  EXPECT_EQ(server.keys().old_transport, kTransport);

  pair.ToServer();
  EXPECT_EQ(server.TakeCalls(), "db-error timer:1728000");
  EXPECT_EQ(server.keys(), client.keys());
  EXPECT_EQ(log.Count(" SaveOldKey failed."), 2);
  EXPECT_EQ(log.Count(" SaveOldKey succeed"), 0);
}

TEST(KeyLog, HoldsNoSecretAtTheHighestVerboseLevel) {
  logging::SetMinLogLevel(-100);
  const LogCapture log;
  // kAuth is the start of kNonce, and nonces are logged.
  const std::string auth = "authentication k";
  std::vector<std::string> secrets = {kMaster, kTransport, auth, "secret-token",
                                      param_placeholder_key.get()};
  Pair pair(2, {kMaster, kTransport, kTransport, auth, auth});
  auto& [client, server] = pair;
  FakeClient stranger(2, {"m", "t", "t", "a", "a"});
  EXPECT_EQ(Connect(stranger, server), 10010);
  EXPECT_EQ(Connect(client, server, {{TESK_TAG_CHLO_JWT, "secret-token"}}), 10017);
  secrets.push_back(*server.options.WireText(TESK_TAG_AUTH_DATA));
  EXPECT_EQ(Connect(client, server), 0);
  secrets.push_back(*server.options.WireText(TESK_TAG_AUTH_DATA));

  pair.Begin();
  secrets.push_back(server.outbox.front().bytes.substr(228));
  FakeServer rolling_back(2, server.store.keys);
  EXPECT_EQ(Connect(client, rolling_back), 0);
  pair.Switch();
  pair.ToServer();
  server.Raise(KE_EVT_KEY_EX_REQ, Request("another key"));
  secrets.push_back(Request().substr(260));  // What that request should have carried.

  TeskQuicEncrypterIF().CalculateMasterKey(OwnPublicKey(), secrets.emplace_back());
  secrets.insert(secrets.end(), {server.keys().transport, server.keys().auth});
  EXPECT_EQ(log.Count(" CHLO JWT: "), 1);
  EXPECT_EQ(log.Count("HandleKeyExchangeReqFGW connection_id = 0x102030400000007 key rotation req, "
                      "new_negociated_key:"),
            1);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.Count(secret) + log.Count(ToHex(secret)), 0) << ToHex(secret);
  }
}

}  // namespace
}  // namespace test
