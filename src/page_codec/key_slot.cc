#include "page_codec/key_slot.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace page_codec {
namespace {

constexpr size_t kLongestPassphrase = 256;
constexpr int kRc4NonceSize = 4;
constexpr int kAesNonceSize = 12;

struct KeyForm {
  std::string_view prefix;
  Cipher cipher;
  size_t key_size;
};

// A prefix with nothing after it is key material.
KeyForm FormOf(std::string_view text) {
  static constexpr KeyForm kPrefixed[] = {{"rc4:", Cipher::kRc4, kRc4KeySize},
                                          {"aes128:", Cipher::kAes128, 16},
                                          {"aes256:", Cipher::kAes256, 32}};
  for (const KeyForm& form : kPrefixed) {
    if (text.size() > form.prefix.size() && text.starts_with(form.prefix)) return form;
  }
  return {"", Cipher::kAes128, 16};
}

// Returns how much of `material` it took.
size_t FillByRepeating(std::string_view material, std::span<uint8_t> key) {
  const size_t taken = std::min(material.size(), key.size());
  for (size_t i = 0; i < key.size(); ++i) key[i] = material[i % taken];
  return taken;
}

}  // namespace

int KeySlot::nonce_size() const { return cipher == Cipher::kRc4 ? kRc4NonceSize : kAesNonceSize; }

void KeySlot::MakeKeystream(std::span<const uint8_t> vector, uint8_t* keystream,
                            size_t size) const {
  if (cipher == Cipher::kRc4) {
    return MakeRc4Keystream(std::span(text).subspan(prefix_length).first<kRc4KeySize>(), vector,
                            {keystream, size});
  }
  const auto encrypt = cipher == Cipher::kAes128 ? rijndaelEncrypt128 : rijndaelEncrypt256;
  uint8_t first_input[AES_BLOCK_SIZE] = {};
  std::memcpy(first_input, vector.data(), std::min(vector.size(), sizeof(first_input)));
  const uint8_t* input = first_input;
  for (size_t offset = 0; offset < size; offset += AES_BLOCK_SIZE) {
    encrypt(schedule, input, keystream + offset);
    input = keystream + offset;
  }
}

void loadKeyAny(KeySlot& slot, const void* key, int nKey) {
  const char* const characters = static_cast<const char*>(key);
  const bool passphrase = nKey < 0;
  const size_t size = !key ? 0 : passphrase ? strnlen(characters, kLongestPassphrase) : nKey;
  if (size == 0) {
    slot.text_length = 0;
    slot.no_key = true;
    return;
  }

  const std::string_view text(characters, size);
  const KeyForm form = FormOf(text);
  const std::string_view material = text.substr(form.prefix.size());
  const std::span<uint8_t> bytes = std::span(slot.text).subspan(form.prefix.size(), form.key_size);
  std::ranges::copy(form.prefix, slot.text.begin());
  size_t taken = bytes.size();
  if (passphrase && form.cipher != Cipher::kRc4) {
    // The hash measures its text itself; it must end where the cut passphrase ends, not where the
    // caller's text does.
    std::array<char, kLongestPassphrase + 1> cut = {};
    std::ranges::copy(material, cut.begin());
    pwHash(cut.data(), bytes.size(), bytes.data());
  } else {
    taken = FillByRepeating(material, bytes);
  }

  slot.text_length = form.prefix.size() + taken;
  slot.no_key = false;
  slot.cipher = form.cipher;
  slot.prefix_length = form.prefix.size();
  if (form.cipher == Cipher::kAes128) rijndaelKeySetupEnc128(slot.schedule, bytes.data());
  if (form.cipher == Cipher::kAes256) rijndaelKeySetupEnc256(slot.schedule, bytes.data());
}

}  // namespace page_codec
