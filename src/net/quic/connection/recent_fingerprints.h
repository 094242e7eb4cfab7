#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace net {

// The newest few fingerprints, up to a limit, the oldest giving way first. Most connections only
// ever see one, which is kept in place, so they need no block of their own.
class RecentFingerprints {
 public:
  bool Contains(uint64_t fingerprint) const {
    return (has_oldest_ && oldest_ == fingerprint) ||
           std::ranges::find(newer_, fingerprint) != newer_.end();
  }

  // `limit` is at least one.
  void Add(uint64_t fingerprint, size_t limit) {
    if (!has_oldest_) {
      oldest_ = fingerprint;
      has_oldest_ = true;
      return;
    }
    newer_.push_back(fingerprint);
    if (newer_.size() < limit) return;
    oldest_ = newer_.front();
    newer_.erase(newer_.begin());
  }

  size_t size() const { return (has_oldest_ ? 1 : 0) + newer_.size(); }

 private:
  std::vector<uint64_t> newer_;  // A vector allocates nothing while empty.
  uint64_t oldest_ = 0;
  bool has_oldest_ = false;
};

}  // namespace net
