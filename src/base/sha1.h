#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/strings/stringpiece.h"

struct evp_md_ctx_st;

namespace base {

// One SHA-1 computation, for identifiers and never for security. Used by one thread at a time.
class SecureHashAlgorithm {
 public:
  static constexpr size_t kDigestSizeBytes = 20;

  // Ready for `Update`.
  SecureHashAlgorithm();

  // Starts afresh.
  void Init();
  void Update(const void* data, size_t length);
  void Final();

  // Valid after `Final`.
  const std::array<uint8_t, kDigestSizeBytes>& Digest() const { return digest_; }

 private:
  const std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
  std::array<uint8_t, kDigestSizeBytes> digest_{};
};

// `hash` receives 20 bytes.
void SHA1HashBytes(const void* data, size_t length, uint8_t* hash);

// The 20 raw bytes.
std::string SHA1HashString(StringPiece text);

}  // namespace base
