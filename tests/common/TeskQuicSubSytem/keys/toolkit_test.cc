#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypt.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypter_if.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace encryption {
namespace {

using test::FromHex;
using test::ToHex;

const std::string kKey = FromHex("000102030405060708090a0b0c0d0e0f");

std::vector<std::string> AskPeer(const char* operation, const std::vector<std::string>& inputs) {
  std::vector<std::string> command = {
      "/usr/bin/python3", test::SourcePath("tests/common/TeskQuicSubSytem/keys/crypto_peer.py"),
      operation};
  for (const std::string& input : inputs) command.push_back(ToHex(input));
  test::ChildProcess peer(command);
  std::vector<std::string> results;
  if (peer.Wait() != 0) {
    ADD_FAILURE() << peer.Output();
    return results;
  }
  std::istringstream words(peer.Output());
  for (std::string word; words >> word;) results.push_back(FromHex(word));
  return results;
}

TEST(Toolkit, HmacMatchesRfc2202AndRfc4231) {
  const std::pair<HMAC_Alg, const char*> kCases[] = {
      {HMAC_Alg::kMd5, "750c783e6ab0b503eaa86e310a5db738"},
      {HMAC_Alg::kSha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HMAC_Alg::kSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HMAC_Alg::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  const char kData[] = "what do ya want for nothing?";
  for (const auto& [algorithm, digest] : kCases) {
    std::string raw, hex;
    EXPECT_TRUE(TeskQuicEncrypt::HMAC_Compute(algorithm, "Jefe", kData, false, &raw));
    EXPECT_TRUE(TeskQuicEncrypt::HMAC_Compute(algorithm, "Jefe", kData, true, &hex));
    EXPECT_EQ(ToHex(raw), digest);
    EXPECT_EQ(hex, digest);
  }
  EXPECT_EQ(TeskQuicEncrypterIF().CaculatePinHashForOTAP("Jefe", kData), kCases[2].second);

  std::string out = "untouched";
  EXPECT_FALSE(TeskQuicEncrypt::HMAC_Compute(HMAC_Alg{4}, "Jefe", kData, false, &out));
  EXPECT_EQ(out, "untouched");
}

TEST(Toolkit, Pbkdf2MatchesRfc7914UpTo64Bytes) {
  std::string key;
  ASSERT_TRUE(TeskQuicEncrypt::PBKDF2_HMAC_SHA256("passwd", "salt", 1, 64, key));
  EXPECT_EQ(ToHex(key),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_FALSE(TeskQuicEncrypt::PBKDF2_HMAC_SHA256("passwd", "salt", 1, 65, key));
}

TEST(Toolkit, DerivesTheKeysAndRotationDataThatPeersDerive) {
  const TeskQuicEncrypterIF crypto;
  const std::string secret = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25");  // RFC 7748, 6.1.
  std::string out;
  ASSERT_TRUE(crypto.GetTransportKey(secret, std::string(32, '\1'), out));
  EXPECT_EQ(ToHex(out), "54a0bff0aa7ad74fcb14c782250719e0");
  ASSERT_TRUE(crypto.GetAuthKey(secret, std::string(32, '\2'), out));
  EXPECT_EQ(ToHex(out), "aa01323550127561aebe7361731b0d16");

  ASSERT_TRUE(crypto.GenerateKeyRotationAuthData(
      kKey, 0x01020304, kKey + FromHex("101112131415161718191a1b1c1d1e1f"),
      FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"), out));
  EXPECT_EQ(ToHex(out), "c9f0b1562ab5348d2d86acfc3a0950ea371ae095b67f45f4113adb6adeba4e36");
}

TEST(Toolkit, AgreesWithAnIndependentPeerOnEveryCurve) {
  const struct {
    KeyExchangeAlg algorithm;
    const char* name;
    size_t public_size;
  } kCurves[] = {{KeyExchangeAlg::kCurve25519, "curve25519", 32},
                 {KeyExchangeAlg::kP256, "p256", 33},
                 {KeyExchangeAlg::kP521, "p521", 67}};
  TeskQuicEncrypt toolkit;
  toolkit.Init();
  for (const auto& curve : kCurves) {
    SCOPED_TRACE(curve.name);
    std::string own, secret;
    ASSERT_TRUE(toolkit.KE_Init(curve.algorithm));
    toolkit.KE_GetPubKey(own);
    EXPECT_EQ(own.size(), curve.public_size);
    const std::vector<std::string> answer = AskPeer(curve.name, {own});
    ASSERT_EQ(answer.size(), 2u);
    const std::string& peer = answer[0];

    for (const auto& [bits, size] :
         {std::pair{KeyBits::k128, 16}, {KeyBits::k192, 24}, {KeyBits::k256, 32}}) {
      EXPECT_TRUE(toolkit.KE_CalculateSharedKey(peer, bits, secret));
      EXPECT_EQ(secret, answer[1].substr(0, size));
    }
    EXPECT_FALSE(toolkit.KE_CalculateSharedKey(peer, KeyBits{3}, secret));
    EXPECT_EQ(secret, answer[1]);

    for (const std::string& bad : {peer.substr(1), peer + "x", std::string(peer.size(), '\0')}) {
      secret = "stale";
      EXPECT_FALSE(toolkit.KE_CalculateSharedKey(bad, KeyBits::k128, secret));
      EXPECT_EQ(secret, "");
    }
  }

  std::string out;
  EXPECT_FALSE(toolkit.KE_Init(KeyExchangeAlg{2}));
  EXPECT_FALSE(toolkit.KE_CalculateSharedKey(std::string(32, '\t'), KeyBits::k128, out));
  EXPECT_FALSE(OpenSSL_ECDH().ecdh_Init(/*nid=*/1));
}

TEST(Toolkit, DataRecordsHaveTheirLimitsAndResistChanges) {
  const TeskQuicEncrypterIF crypto;
  std::string record, out;
  const struct {
    size_t size;
    bool encrypts, decrypts;
  } kSizes[] = {{0, true, true},
                {1452, true, true},
                {1453, true, false},
                {2028, true, false},
                {2029, false, false}};
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.size);
    const std::string plaintext(c.size, 'p');
    ASSERT_EQ(crypto.EncryptDeviceInfo(kKey, plaintext, record), c.encrypts);
    if (!c.encrypts) continue;
    EXPECT_EQ(record.size(), c.size + 20);
    ASSERT_EQ(crypto.DecryptDeviceInfo(kKey, record, out), c.decrypts);
    EXPECT_TRUE(!c.decrypts || out == plaintext);
  }

  ASSERT_TRUE(crypto.EncryptUserAuthInfo(kKey, "user", record));
  EXPECT_EQ(AskPeer("open", {kKey, record}), std::vector<std::string>{"user"});
  for (size_t i = 0; i < record.size(); ++i) {
    std::string changed = record;
    changed[i] ^= 1;
    EXPECT_FALSE(crypto.DecryptUserAuthInfo(kKey, changed, out)) << i;
    const std::vector<char> cut(record.begin(), record.begin() + i);
    EXPECT_FALSE(crypto.DecryptUserAuthInfo(kKey, {cut.data(), cut.size()}, out)) << i;
  }
  // The crypters still hold the right key from the calls above.
  EXPECT_FALSE(crypto.DecryptUserAuthInfo(kKey + "x", record, out));
  EXPECT_FALSE(crypto.EncryptUserAuthInfo(kKey.substr(1), "user", out));
}

TEST(Toolkit, ProvisioningMatchesThePeerAndKeepsThePinOutOfTheLog) {
  const test::LogCapture log;
  const TeskQuicEncrypterIF crypto;
  const std::string message = FromHex("04030201") + "public" + "Curve25519";
  std::string device, server;
  ASSERT_TRUE(
      crypto.GenerateDeviceAuthDataForProvision(0x01020304, "my-pin", "nonce", "public", device));
  ASSERT_TRUE(crypto.GenerateServerAuthDataForProvision("my-pin", "nonce", message, server));
  EXPECT_EQ(AskPeer("provision", {"my-pin", "nonce", message}), std::vector{device});
  EXPECT_EQ(server, device);

  const std::string pin_hash = crypto.CaculatePinHashForOTAP("key", "my-pin");
  EXPECT_EQ(log.Count("device_host_id: 0x1020304, pin: "), 1);
  EXPECT_EQ(log.Count("my-pin") + log.Count(ToHex(device)) + log.Count(pin_hash), 0);
}

TEST(Toolkit, RefusesBadHexAndRandomLengths) {
  EXPECT_EQ(TeskQuicEncrypt::HexToBin("0aFf"), "\x0a\xff");
  for (const char* bad : {"0aF", "0a0g", "0x0a"})
    EXPECT_EQ(TeskQuicEncrypt::HexToBin(bad), "") << bad;

  for (const auto& [length, size] : {std::pair{0u, 3u}, {129, 3}, {1, 1}, {128, 128}}) {
    std::string out = "old";
    TeskQuicEncrypterIF().GetRandom(length, out);
    EXPECT_EQ(out.size(), size) << length;
  }
}

TEST(Toolkit, ThreadsShareOneKeyPairAndTheDataCipher) {
  constexpr int kThreads = 8;
  std::vector<std::string> public_keys(kThreads);
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const TeskQuicEncrypterIF crypto;
      crypto.GetEcdhPublicKey(public_keys[i]);
      const std::string key(16, static_cast<char>(i));
      std::string record, out;
      EXPECT_TRUE(crypto.CalculateMasterKey(public_keys[i], out));
      for (int round = 0; round < 100; ++round) {
        EXPECT_TRUE(crypto.EncryptDeviceInfo(key, "text", record));
        EXPECT_TRUE(crypto.DecryptDeviceInfo(key, record, out));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(public_keys[0].size(), 32u);
  EXPECT_EQ(std::set(public_keys.begin(), public_keys.end()).size(), 1u);
}

}  // namespace
}  // namespace encryption
