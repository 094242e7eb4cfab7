#pragma once

#include <memory>

namespace crypto {

template <auto kFree>
struct OpenSslDeleter {
  void operator()(auto* object) const { kFree(object); }
};

// Owns an OpenSSL object: `OpenSslPtr<BIGNUM, BN_free>`.
template <typename T, auto kFree>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<kFree>>;

}  // namespace crypto
