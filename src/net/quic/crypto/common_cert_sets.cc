/*
 * Serves one built-in set of certificates, decoded from hexadecimal text when the instance is
 * first requested. A set hash and a list position stand for a certificate, so both peers need the
 * same list in the same order. GetCert resolves such a pair, and MatchCert finds the pair for
 * given bytes.
 */
#include "net/quic/crypto/common_cert_sets.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace net {
namespace {

// A label that peers agree on, not a digest of the certificates.
constexpr uint64_t kSetHash = 0xFF715CE4E7E9267B;

// Has to be sorted by decoded bytes, because MatchCert does a binary search. Inserting an entry
// shifts the index of those behind it.
constexpr const char* kCertificatesInHex[] = {
#include "net/quic/crypto/common_cert_set.inc"
};

class BuiltInCertSets : public CommonCertSets {
 public:
  BuiltInCertSets() {
    base::LittleEndianWriter(hashes_).Write<uint64_t>(kSetHash);
    for (const char* hex : kCertificatesInHex) {
      std::vector<uint8_t> der;
      // A malformed entry ends the process here; skipping it would shift the later indexes.
      CHECK(base::HexStringToBytes(hex, &der));
      certificates_.emplace_back(base::AsChars(der));
    }
  }

  std::string_view GetCommonHashes() const override { return base::AsChars(hashes_); }

  std::string_view GetCert(uint64_t hash, uint32_t index) const override {
    if (hash != kSetHash || index >= certificates_.size()) return {};
    return certificates_[index];
  }

  bool MatchCert(std::string_view cert, std::string_view common_set_hashes, uint64_t* out_hash,
                 uint32_t* out_index) const override {
    // A peer that did not name the set could not resolve the index.
    if (!NamesTheSet(common_set_hashes)) return false;
    const auto found = std::lower_bound(certificates_.begin(), certificates_.end(), cert);
    // lower_bound yields the first entry not less than `cert`, which may be a different
    // certificate.
    if (found == certificates_.end() || *found != cert) return false;
    *out_hash = kSetHash;
    *out_index = static_cast<uint32_t>(found - certificates_.begin());
    return true;
  }

 private:
  // Sixteen bytes are two hashes, while twelve are refused as a whole. An empty list names
  // nothing.
  static bool NamesTheSet(std::string_view hashes) {
    if (hashes.size() % sizeof(kSetHash) != 0) return false;
    base::LittleEndianReader reader(base::AsBytes(hashes));
    for (uint64_t hash = 0; reader.Read(hash);) {
      if (hash == kSetHash) return true;
    }
    return false;
  }

  uint8_t hashes_[sizeof(kSetHash)];
  std::vector<std::string> certificates_;
};

}  // namespace

const CommonCertSets* CommonCertSets::GetInstanceQUIC() {
  static const CommonCertSets* const instance = new BuiltInCertSets;  // Never deleted.
  return instance;
}

}  // namespace net
