/*
 * Authenticates and decrypts packets with a cipher context that is kept from one packet to the
 * next. SetKey installs the key and must succeed before DecryptPacket is used; after that only the
 * IV changes per packet. The context selects one of two schemes: with an HMAC, the tag is checked
 * over the associated data and the body before decryption starts, and otherwise GCM checks it in
 * the final cipher step.
 */
#include "net/quic/crypto/aead_base_decrypter_tesk.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace encryption {
namespace {

// With a null `output` the input is only authenticated.
bool Update(EVP_CIPHER_CTX* cipher, base::StringPiece input, char* output) {
  // The library insists on reporting a count, but a stream cipher writes as many bytes as it
  // reads, so it is not passed on.
  int written = 0;
  return EVP_DecryptUpdate(cipher, reinterpret_cast<uint8_t*>(output), &written,
                           base::AsBytes(input).data(), static_cast<int>(input.size())) == 1;
}

}  // namespace

AeadBaseDecrypterTesk::AeadBaseDecrypterTesk(AEAD_Alg algorithm, size_t key_size,
                                             size_t auth_tag_size, size_t nonce_prefix_size)
    : context_(algorithm, key_size, auth_tag_size, nonce_prefix_size) {
  // Fixes the cipher type for the life of the context. Later calls pass null for the type, which
  // keeps it.
  if (!EVP_DecryptInit_ex(context_.cipher(), context_.cipher_type(), nullptr, context_.key_bytes(),
                          nullptr)) {
    LOG(INFO) << "AeadBaseDecrypterTesk , EVP_DecryptInit_ex fail\n\n";
  }
  // The IV length is a setting of the chosen cipher, so it has to come after the type.
  if (!context_.SetGcmIvLength())
    LOG(INFO) << "AeadBaseDecrypterTesk , EVP_CIPHER_CTX_ctrl failed.";
  if (!context_.KeyHmac()) LOG(INFO) << "AeadBaseDecrypterTesk , HMAC_Init_ex failed.";
}

bool AeadBaseDecrypterTesk::SetKey(base::StringPiece key) {
  if (!context_.StoreKey(key)) return false;
  // No IV is given here, because StartCipher sets one for each packet.
  if (!EVP_DecryptInit_ex(context_.cipher(), nullptr, nullptr, context_.key_bytes(), nullptr)) {
    LOG(INFO) << "SetKey , EVP_DecryptInit_ex failed.";
    return false;
  }
  // The HMAC is keyed anew as well, so that both parts of the context follow the same key.
  if (!context_.KeyHmac()) {
    LOG(INFO) << "SetKey , HMAC_Init_ex failed.";
    return false;
  }
  return true;
}

// With GCM the plaintext and `output_length` are written before the tag is checked, so they mean
// something only if this returns true.
bool AeadBaseDecrypterTesk::DecryptPacket(net::QuicPacketNumber packet_number,
                                          const base::StringPiece& associated_data,
                                          const base::StringPiece& ciphertext, char* output,
                                          size_t* output_length, size_t max_output_length) {
  VLOG(1) << "DecryptPacket , Info: Cipher Suite = " << context_.algorithm_name();
  const size_t tag_size = context_.auth_tag_size();
  // Without this check the subtraction below would wrap around, as sizes are unsigned.
  if (ciphertext.size() < tag_size) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << " failed decryption, data length:" << ciphertext.size() << " auth_tag_size:" << tag_size;
    return false;
  }
  // The tag is the end of the input: 1216 bytes with a tag of 16 give a body of 1200.
  const base::StringPiece body = ciphertext.substr(0, ciphertext.size() - tag_size);
  const base::StringPiece tag = ciphertext.substr(body.size());
  if (body.size() > max_output_length) return false;
  // Checked before the cipher runs, so a packet with a wrong tag leaves `output` untouched.
  if (context_.uses_hmac() && !VerifyHmac(associated_data, body, tag)) return false;
  if (!StartCipher(packet_number, associated_data)) return false;
  if (!Update(context_.cipher(), body, output)) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "DecryptPacket , EVP_DecryptUpdate() failed.";
    return false;
  }
  *output_length = body.size();
  return FinishCipher(tag);
}

bool AeadBaseDecrypterTesk::VerifyHmac(base::StringPiece associated_data, base::StringPiece body,
                                       base::StringPiece tag) {
  uint8_t digest[kSm3DigestSize];
  if (!tesk_hmac(context_.hmac(), associated_data.data(), associated_data.size(), body.data(),
                 body.size(), digest)) {
    return false;
  }
  // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a tag was right. Only the length of the tag is compared: a 16-byte tag is matched
  // against the first 16 of the 32 digest bytes.
  if (CRYPTO_memcmp(digest, tag.data(), tag.size()) == 0) return true;
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "Hmac_SM3 verify failed.";
  return false;
}

bool AeadBaseDecrypterTesk::StartCipher(net::QuicPacketNumber packet_number,
                                        base::StringPiece associated_data) {
  const AeadContext::Iv iv = context_.MakeIv(packet_number);
  // Null for the type and the key keeps those from SetKey and starts a new message under this
  // packet's IV.
  if (!EVP_DecryptInit_ex(context_.cipher(), nullptr, nullptr, nullptr, iv.data())) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << "DecryptPacket , EVP_DecryptInit_ex() set nonce failed. nonce:"
        << base::HexEncode(iv.data(), context_.nonce_size()) << "\n\n";
    return false;
  }
  // GCM needs the associated data before the first byte of the body. In the HMAC scheme VerifyHmac
  // has already covered it.
  if (!context_.uses_hmac() && !Update(context_.cipher(), associated_data, nullptr)) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << "DecryptPacket , EVP_DecryptUpdate() set aad failed. aad.size=" << associated_data.size()
        << "\n\n";
    return false;
  }
  return true;
}

bool AeadBaseDecrypterTesk::FinishCipher(base::StringPiece tag) {
  // The library only copies the tag, although it asks for a mutable pointer.
  if (!context_.uses_hmac() &&
      EVP_CIPHER_CTX_ctrl(context_.cipher(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<char*>(tag.data())) != 1) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "DecryptPacket , EVP_CTRL_GCM_SET_TAG failed.";
    return false;
  }
  // Both are stream ciphers, so finishing adds no bytes.
  uint8_t unused[EVP_MAX_BLOCK_LENGTH];
  // For GCM this is the step that compares the tag, which therefore has to be set first. In the
  // HMAC scheme it merely ends the message.
  if (int written = 0; EVP_DecryptFinal_ex(context_.cipher(), unused, &written) != 1) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "DecryptPacket , EVP_DecryptFinal_ex() failed.";
    return false;
  }
  return true;
}

}  // namespace encryption
