#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

// Names an application stream. Layer-2 connection ids end in a host id and lie close together, so
// nothing short of the pair tells two streams apart.
struct StreamKey {
  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  constexpr auto operator<=>(const StreamKey&) const = default;

  uint64_t connection_id = 0;
  uint32_t stream_id = 0;  // 0 for no stream.
};

// "connection_id = 0x100000002, stream_id=0x101"
std::ostream& operator<<(std::ostream& stream, const StreamKey& key);

template <>
struct std::hash<StreamKey> {
  size_t operator()(const StreamKey& key) const noexcept {
    constexpr uint64_t kSpread = 0x9E3779B97F4A7C15;
    return key.connection_id * kSpread + key.stream_id;
  }
};
