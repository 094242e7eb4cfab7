/*
 * Checks that the set keeps exactly the newest values up to its limit, by adding 1, 2, ... to a
 * fresh one and then probing the whole range plus one value on either side.
 */
#include "net/quic/connection/recent_fingerprints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace net {
namespace {

TEST(RecentFingerprints, KeepsTheNewestUpToTheLimitWhetherInPlaceOrNot) {
  struct Case {
    size_t limit;
    uint64_t added;  // 1, 2, ... in turn.
  };
  for (const Case& test : {Case{1, 1}, Case{1, 3}, Case{2, 2}, Case{2, 5}, Case{16, 1},
                           Case{16, 16}, Case{16, 17}, Case{16, 40}}) {
    SCOPED_TRACE(testing::Message() << "limit " << test.limit << ", added " << test.added);
    RecentFingerprints recent;
    EXPECT_FALSE(recent.Contains(0));
    for (uint64_t fingerprint = 1; fingerprint <= test.added; ++fingerprint) {
      recent.Add(fingerprint, test.limit);
    }
    const uint64_t kept = std::min<uint64_t>(test.added, test.limit);
    EXPECT_EQ(recent.size(), kept);
    for (uint64_t fingerprint = 0; fingerprint <= test.added + 1; ++fingerprint) {
      // With limit 2 and 5 added, kept is 2, so 4 and 5 must be found while 0 to 3 and 6 must not.
      // kept is at most added, so the unsigned subtraction cannot wrap.
      const bool newest = fingerprint > test.added - kept && fingerprint <= test.added;
      EXPECT_EQ(recent.Contains(fingerprint), newest) << fingerprint;
    }
  }
}

}  // namespace
}  // namespace net
