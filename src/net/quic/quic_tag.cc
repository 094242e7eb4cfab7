/*
 * Tests by linear search whether a list holds a tag.
 */
#include "net/quic/quic_tag.h"

#include <algorithm>

namespace net {

bool ContainsQuicTag(const QuicTagVector& tags, QuicTag tag) {
  return std::ranges::find(tags, tag) != tags.end();
}

}  // namespace net
