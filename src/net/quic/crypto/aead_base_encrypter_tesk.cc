/*
 * Encrypts packets with AES-128-GCM, or with SM4-CTR and an HMAC-SM3 tag, through library contexts
 * kept in `context_`. The constructor fixes the cipher type and the GCM IV length once. SetKey and
 * SetNoncePrefix then replace the key material, and EncryptPacket has RunCipher produce the
 * ciphertext before AppendTag adds the tag. Both steps change the same contexts, so calls on one
 * object must not overlap.
 */
#include "net/quic/crypto/aead_base_encrypter_tesk.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/byte_io.h"
#include "base/logging.h"

namespace encryption {
namespace {

constexpr char kConstructor[] = "AeadBaseEncrypterTesk";
constexpr char kEncryptPacket[] = "EncryptPacket";

// Logs the library's queued error ahead of the caller's own text. The result is false in both
// cases, so a failing step can return this call directly.
bool LibraryCallFailed(const char* operation, const char* text) {
  if (std::string error; AeadBaseEncrypterTesk::GetOpensslError(error)) {
    LOG(INFO) << operation << " , OPENSSL err:" << error;
  }
  LOG(INFO) << operation << " , " << text;
  return false;
}

// With a null `output` the input is only authenticated.
bool Update(EVP_CIPHER_CTX* cipher, base::StringPiece input, uint8_t* output) {
  // The count is not passed on: in these stream modes the output is as long as the input, and
  // associated data produces no output.
  int written = 0;
  return EVP_EncryptUpdate(cipher, output, &written, base::AsBytes(input).data(),
                           static_cast<int>(input.size())) == 1;
}

}  // namespace

AeadBaseEncrypterTesk::AeadBaseEncrypterTesk(AEAD_Alg algorithm, size_t key_size,
                                             size_t auth_tag_size, size_t nonce_prefix_size)
    : context_(algorithm, key_size, auth_tag_size, nonce_prefix_size) {
  // Drops errors that earlier library calls left on this thread, so that a failure below is logged
  // with its own cause.
  ERR_clear_error();
  if (!context_.KeyHmac()) LibraryCallFailed(kConstructor, "HMAC_Init_ex failed");
  // Chooses the cipher type, which later calls keep by passing null for it. The IV is left out
  // because it changes with each packet.
  if (!EVP_EncryptInit_ex(context_.cipher(), context_.cipher_type(), nullptr, context_.key_bytes(),
                          nullptr)) {
    LibraryCallFailed(kConstructor, "EVP_EncryptInit_ex failed");
  }
  // Has to follow the choice of cipher, because the IV length is a setting of the cipher already
  // in the context.
  if (!context_.SetGcmIvLength()) LibraryCallFailed(kConstructor, "EVP_CIPHER_CTX_ctrl failed");
}

// Stores the key first, then keys both contexts from the stored copy. A wrong length is refused
// before anything changes, but after a later failure the new key is already stored.
bool AeadBaseEncrypterTesk::SetKey(base::StringPiece key) {
  VLOG(1) << "SetKey , Info: Cipher Suite = " << context_.algorithm_name() << " , ";
  if (!context_.StoreKey(key)) {
    LOG(INFO) << "SetKey , SetKey  key.size() is invalid, key.size()=" << key.size() << ".\n\n\n";
    return false;
  }
  if (!EVP_EncryptInit_ex(context_.cipher(), nullptr, nullptr, context_.key_bytes(), nullptr)) {
    LOG(INFO) << "SetKey , EVP_EncryptInit_ex failed.";
    return false;
  }
  if (!context_.KeyHmac()) {
    LOG(INFO) << "SetKey , HMAC_Init_ex failed.";
    return false;
  }
  return true;
}

// No context needs an update here: MakeIv reads the stored prefix for each packet, so a new one
// takes effect with the next packet.
bool AeadBaseEncrypterTesk::SetNoncePrefix(base::StringPiece nonce_prefix) {
  VLOG(1) << "SetNoncePrefix , Info: Cipher Suite = " << context_.algorithm_name();
  return context_.StoreNoncePrefix(nonce_prefix);
}

// With a 12-byte tag, 100 bytes of plaintext need room for 112. `*output_length` is set only on
// success, while `output` may already hold ciphertext when a later step fails. A packet number
// must not repeat under the same key and prefix, since both ciphers would then repeat their key
// stream.
bool AeadBaseEncrypterTesk::EncryptPacket(net::QuicPacketNumber packet_number,
                                          base::StringPiece associated_data,
                                          base::StringPiece plaintext, char* output,
                                          size_t* output_length, size_t max_output_length) {
  VLOG(1) << "EncryptPacket , Info: Cipher Suite = " << context_.algorithm_name();
  const size_t sealed_size = GetCiphertextSize(plaintext.size());
  if (max_output_length < sealed_size) return false;
  // AppendTag writes exactly kAeadTagSize bytes, so another configured size would not agree with
  // `sealed_size`.
  if (context_.auth_tag_size() != kAeadTagSize) {
    LOG(INFO) << "failed to encrypt. auth_tag_size_:" << context_.auth_tag_size();
    return false;
  }
  auto* ciphertext = reinterpret_cast<uint8_t*>(output);
  if (!RunCipher(packet_number, associated_data, plaintext, ciphertext) ||
      !AppendTag(associated_data, ciphertext, plaintext.size())) {
    return false;
  }
  *output_length = sealed_size;
  return true;
}

bool AeadBaseEncrypterTesk::RunCipher(net::QuicPacketNumber packet_number,
                                      base::StringPiece associated_data,
                                      base::StringPiece plaintext, uint8_t* output) {
  EVP_CIPHER_CTX* cipher = context_.cipher();
  const AeadContext::Iv iv = context_.MakeIv(packet_number);
  // Null for type and key keeps those already set; only the IV restarts the cipher for this
  // packet.
  if (!EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv.data())) {
    return LibraryCallFailed(kEncryptPacket, "EVP_EncryptInit_ex failed.");
  }
  // GCM takes associated data before any plaintext. CTR has no such input, so for SM4 the data
  // reaches the tag through the HMAC in AppendTag.
  if (!context_.uses_hmac() && !Update(cipher, associated_data, nullptr)) {
    return LibraryCallFailed(kEncryptPacket, "EVP_EncryptUpdate failed, specify AAD.");
  }
  if (!Update(cipher, plaintext, output)) {
    return LibraryCallFailed(kEncryptPacket, "EVP_EncryptUpdate failed, encrypt plaintext.");
  }
  // Both are stream ciphers, so finishing adds no bytes.
  if (int written = 0; !EVP_EncryptFinal_ex(cipher, output + plaintext.size(), &written)) {
    return LibraryCallFailed(kEncryptPacket, "EVP_EncryptFinal_ex failed");
  }
  return true;
}

bool AeadBaseEncrypterTesk::AppendTag(base::StringPiece associated_data, uint8_t* ciphertext,
                                      size_t length) {
  uint8_t* tag = ciphertext + length;
  // GCM can hand out its tag only once RunCipher has finished the encryption.
  if (!context_.uses_hmac()) {
    return EVP_CIPHER_CTX_ctrl(context_.cipher(), EVP_CTRL_GCM_GET_TAG, kAeadTagSize, tag) == 1 ||
           LibraryCallFailed(kEncryptPacket,
                             "Encrypt EVP_CIPHER_CTX_ctrl EVP_CTRL_GCM_GET_TAG failed");
  }
  // The HMAC is 32 bytes long, but only its first 12 belong in the packet. Writing it to `tag`
  // directly could run 20 bytes past the room that EncryptPacket checked.
  uint8_t digest[kSm3DigestSize];
  if (!tesk_hmac(context_.hmac(), associated_data.data(), associated_data.size(), ciphertext,
                 length, digest)) {
    return false;
  }
  std::memcpy(tag, digest, kAeadTagSize);
  return true;
}

bool AeadBaseEncrypterTesk::GetOpensslError(std::string& text) {
  // A code of 0 means that the queue was empty.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char description[1024] = {};
  ERR_error_string_n(code, description, sizeof(description));
  text = description;
  if (text.empty()) {
    LOG(INFO) << "ERR_error_string return error\n\n\n";
    return false;
  }
  text.append(" err_no:").append(std::to_string(code)).append(" ");
  return true;
}

}  // namespace encryption
