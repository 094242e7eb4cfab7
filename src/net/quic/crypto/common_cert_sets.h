#pragma once

#include <cstdint>
#include <string_view>

namespace net {

// Sets of well-known certificates that a handshake can name by set hash and index instead of
// sending them.
class CommonCertSets {
 public:
  virtual ~CommonCertSets() = default;

  // The built-in sets. Read-only, any thread; never destroyed.
  static const CommonCertSets* GetInstanceQUIC();

  // Eight little-endian bytes for each set.
  virtual std::string_view GetCommonHashes() const = 0;
  // Empty for an unknown set or index.
  virtual std::string_view GetCert(uint64_t hash, uint32_t index) const = 0;
  // Looks for `cert` in the sets that `common_set_hashes` names.
  virtual bool MatchCert(std::string_view cert, std::string_view common_set_hashes,
                         uint64_t* out_hash, uint32_t* out_index) const = 0;
};

}  // namespace net
