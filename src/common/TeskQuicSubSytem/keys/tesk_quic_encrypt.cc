#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <array>
#include <optional>
#include <vector>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/curve25519_key_exchange.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/crypto/quic_random.h"

namespace encryption {
namespace {

constexpr uint32_t kLongestDerivedKey = 64;
constexpr uint32_t kLongestRandom = 128;

constexpr char kDataNoncePrefix[] = "QbTx";
constexpr size_t kRecordNumberSize = sizeof(uint64_t);
constexpr size_t kRecordTagSize = 12;
constexpr size_t kLongestRecord = 2048;
constexpr size_t kLongestDecryptedData = 1452;

std::optional<size_t> KeyLength(KeyBits bits) {
  switch (bits) {
    case KeyBits::k128:
      return 16;
    case KeyBits::k192:
      return 24;
    case KeyBits::k256:
      return 32;
  }
  return std::nullopt;
}

const EVP_MD* DigestOf(HMAC_Alg algorithm) {
  switch (algorithm) {
    case HMAC_Alg::kMd5:
      return EVP_md5();
    case HMAC_Alg::kSha1:
      return EVP_sha1();
    case HMAC_Alg::kSha256:
      return EVP_sha256();
    case HMAC_Alg::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

std::optional<std::string> OpenRecord(net::QuicDecrypter& decrypter, std::string_view record) {
  base::LittleEndianReader reader(base::AsBytes(record));
  uint64_t number;
  if (record.size() < kRecordNumberSize + kRecordTagSize || !reader.Read(number)) {
    return std::nullopt;
  }
  VLOG(1) << "--------------DecryptData() received packet number=" << number
          << " ------------------\n\n";

  std::array<char, kLongestDecryptedData> plaintext;
  size_t length = 0;
  if (!decrypter.DecryptPacket(number, record.substr(0, kRecordNumberSize),
                               base::AsChars(reader.rest()), plaintext.data(), &length,
                               plaintext.size())) {
    return std::nullopt;
  }
  return std::string(plaintext.data(), length);
}

}  // namespace

TeskQuicEncrypt::TeskQuicEncrypt()
    : data_encrypter_(net::QuicEncrypter::Create(net::kAESG)),
      data_decrypter_(net::QuicDecrypter::Create(net::kAESG)) {
  data_encrypter_->SetNoncePrefix(kDataNoncePrefix);
  data_decrypter_->SetNoncePrefix(kDataNoncePrefix);
}

TeskQuicEncrypt::~TeskQuicEncrypt() = default;

void TeskQuicEncrypt::Init() {
  random_ = net::QuicRandom::GetInstance();
  KE_Init(KeyExchangeAlg::kCurve25519);
}

bool TeskQuicEncrypt::KE_Init(KeyExchangeAlg algorithm) {
  algorithm_ = algorithm;
  switch (algorithm) {
    case KeyExchangeAlg::kCurve25519:
      curve25519_ =
          net::Curve25519KeyExchange::New(net::Curve25519KeyExchange::NewPrivateKey(random_));
      return true;
    case KeyExchangeAlg::kP256:
      return ecdh_.ecdh_Init(NID_X9_62_prime256v1);
    case KeyExchangeAlg::kP521:
      return ecdh_.ecdh_Init(NID_secp521r1);
  }
  VLOG(0) << "-----------undefined KeyExchange algorithm-------------\n\n";
  return false;
}

bool TeskQuicEncrypt::KE_GetPubKey(std::string& out) const {
  switch (algorithm_) {
    case KeyExchangeAlg::kCurve25519:
      out = curve25519_->public_value();
      break;
    case KeyExchangeAlg::kP256:
    case KeyExchangeAlg::kP521:
      ecdh_.ecdh_GetPubKey(out);
      break;
  }
  return true;
}

bool TeskQuicEncrypt::ComputeSharedSecret(std::string_view peer_public_value,
                                          std::string& out) const {
  switch (algorithm_) {
    case KeyExchangeAlg::kCurve25519:
      return curve25519_->CalculateSharedKey(peer_public_value, &out);
    case KeyExchangeAlg::kP256:
    case KeyExchangeAlg::kP521:
      return ecdh_.ecdh_CalculateSharedKey(peer_public_value, out);
  }
  return false;
}

bool TeskQuicEncrypt::KE_CalculateSharedKey(std::string_view peer_public_value, KeyBits bits,
                                            std::string& out) const {
  if (!ComputeSharedSecret(peer_public_value, out)) {
    out.clear();
    VLOG_IF(0, WITHIN_LOG_RATE()) << "--------------KE_ComputeSharedKey() fail---------------\n\n";
    return false;
  }
  const std::optional<size_t> length = KeyLength(bits);
  if (!length) {
    VLOG(0) << "--------------Invalid KeyBits---------------\n\n";
    return false;
  }
  out.resize(*length);
  return true;
}

bool TeskQuicEncrypt::HMAC_Compute(HMAC_Alg algorithm, std::string_view key, std::string_view data,
                                   bool hex, std::string* out) {
  const EVP_MD* md = DigestOf(algorithm);
  if (!md) {
    VLOG(0) << "--------------Invalid HMAC Algorithm---------------\n\n";
    return false;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> buffer;
  unsigned length = 0;
  // OpenSSL takes a null key for "no key given", not for an empty one.
  if (!HMAC(md, key.empty() ? "" : key.data(), static_cast<int>(key.size()),
            base::AsBytes(data).data(), data.size(), buffer.data(), &length)) {
    VLOG(0) << "--------------HMAC_Compute fail---------------\n\n";
    out->clear();
    return false;
  }
  const std::string_view digest = base::AsChars(base::AsBytes(buffer.data(), length));
  *out = hex ? BinToHex(digest) : std::string(digest);
  return true;
}

bool TeskQuicEncrypt::PBKDF2_HMAC_SHA256(std::string_view password, std::string_view salt,
                                         int iterations, uint32_t key_length, std::string& out) {
  if (key_length > kLongestDerivedKey) {
    VLOG(0) << "Output buffer is not large enough.\n";
    return false;
  }
  std::array<uint8_t, kLongestDerivedKey> key;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        base::AsBytes(salt).data(), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(key_length), key.data()) != 1) {
    VLOG(0) << "call PKCS5_PBKDF2_HMAC failed.\n";
    return false;
  }
  out = base::AsChars(base::AsBytes(key.data(), key_length));
  return true;
}

bool TeskQuicEncrypt::GetRandom(uint32_t length, std::string& out) const {
  if (length == 0 || length > kLongestRandom) {
    VLOG(0) << "------------GetRandom() fail,input param len is invalid, len=" << length
            << "------------------\n\n";
    return false;
  }
  out.resize(length);
  random_->RandBytes(out.data(), length);
  return true;
}

uint64_t TeskQuicEncrypt::GetRandomUint64() const { return random_->RandUint64(); }

bool TeskQuicEncrypt::EncryptData(std::string_view key, std::string_view plaintext,
                                  std::string& out) {
  const std::lock_guard lock(data_cipher_mutex_);
  if (!data_encrypter_->SetKey(key)) {
    VLOG(0)
        << "--------------EncryptData() fail: key's length is unsupported.------------------\n\n";
    return false;
  }
  const uint64_t number = GetRandomUint64();
  VLOG(1) << "--------------EncryptData() packet number=" << number << " ------------------\n\n";

  std::array<uint8_t, kRecordNumberSize> header;
  base::LittleEndianWriter(header).Write<uint64_t>(number);
  std::array<char, kLongestRecord - kRecordNumberSize> ciphertext;
  size_t length = 0;
  if (!data_encrypter_->EncryptPacket(number, base::AsChars(header), plaintext, ciphertext.data(),
                                      &length, ciphertext.size())) {
    VLOG(0) << "--------------EncryptData() fail: EncryptPacket.------------------\n\n";
    return false;
  }
  VLOG(1) << "encrypt:PACKET_NUMBER_BYTES_LEN =" << kRecordNumberSize << " packetnum=" << number;
  out.assign(base::AsChars(header)).append(ciphertext.data(), length);
  return true;
}

bool TeskQuicEncrypt::DecryptData(std::string_view key, std::string_view record, std::string& out) {
  const std::lock_guard lock(data_cipher_mutex_);
  if (!data_decrypter_->SetKey(key)) {
    VLOG(0)
        << "--------------DecryptData() fail: key's length is unsupported.------------------\n\n";
    return false;
  }
  std::optional<std::string> plaintext = OpenRecord(*data_decrypter_, record);
  if (!plaintext) {
    VLOG(0) << "--------------DecryptData() fail: DecryptPacket.------------------\n\n";
    return false;
  }
  out = std::move(*plaintext);
  return true;
}

std::string TeskQuicEncrypt::BinToHex(std::string_view bytes) {
  return base::ToLowerASCII(base::HexEncode(bytes.data(), bytes.size()));
}

std::string TeskQuicEncrypt::HexToBin(std::string_view hex) {
  std::vector<uint8_t> bytes;
  if (!base::HexStringToBytes(hex, &bytes)) return {};
  return std::string(base::AsChars(bytes));
}

}  // namespace encryption
