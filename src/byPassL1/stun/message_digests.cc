#include "byPassL1/stun/message_digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/crc.hpp>

namespace stun {
namespace {

constexpr size_t kMaxKeyTextSize = 194;
constexpr uint32_t kFingerprintMask = 0x5354554E;

}  // namespace

Result ComputeIntegrity(base::ByteSpan key, base::ByteSpan covered, IntegrityValue& value) {
  const bool done = HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered.data(),
                         covered.size(), value.data(), nullptr);
  return done ? kResultOk : kResultFail;
}

Result DeriveLongTermKey(std::string_view user, std::string_view realm, std::string_view password,
                         LongTermKey& key) {
  std::array<uint8_t, kMaxKeyTextSize> text;
  base::BigEndianWriter writer(text);
  writer.WriteBytes(base::AsBytes(user)).Write<char>(':');
  writer.WriteBytes(base::AsBytes(realm)).Write<char>(':');
  writer.WriteBytes(base::AsBytes(password));
  if (!writer.ok()) return kResultInvalidArg;
  const bool done = EVP_Digest(text.data(), writer.size(), key.data(), nullptr, EVP_md5(), nullptr);
  return done ? kResultOk : kResultFail;
}

uint32_t ComputeFingerprint(base::ByteSpan covered) {
  boost::crc_32_type crc;
  crc.process_bytes(covered.data(), covered.size());
  return crc.checksum() ^ kFingerprintMask;
}

}  // namespace stun
