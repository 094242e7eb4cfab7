#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byte_io.h"
#include "common/SharedOutInterface/udp_packet.h"

// What stands in front of each layer-2 packet inside a layer-1 stream; little-endian.
struct L2FrameHeader {
  static constexpr size_t kSize = udpPacket::kHeaderSize;
  static constexpr uint16_t kMagic = 0xABCD;

  static constexpr bool CanCarry(int64_t packet_size) {
    return packet_size >= 1 && packet_size <= int64_t{udpPacket::kBufferSize};
  }

  static std::optional<L2FrameHeader> Parse(base::ByteSpan bytes) {
    base::LittleEndianReader reader(bytes);
    L2FrameHeader header;
    if (!reader.Read(header.frame_length) || !reader.Read(header.magic) ||
        !reader.Read(header.sequence)) {
      return std::nullopt;
    }
    return header;
  }

  std::array<uint8_t, kSize> Encode() const {
    std::array<uint8_t, kSize> bytes;
    base::LittleEndianWriter(bytes)
        .Write<uint16_t>(frame_length)
        .Write<uint16_t>(magic)
        .Write<uint32_t>(sequence);
    return bytes;
  }

  uint16_t frame_length = 0;  // With this header.
  uint16_t magic = kMagic;
  uint32_t sequence = 0;  // Each writer counts from 1.
};

// A complete frame, in borrowed bytes.
struct L2Frame {
  base::ByteSpan packet() const { return bytes.subspan(L2FrameHeader::kSize); }

  base::ByteSpan bytes;  // With the header.
  uint32_t sequence = 0;
};

// The connection id that follows a layer-2 packet's flags; nothing when the packet is too short.
inline std::optional<uint64_t> ParseL2ConnectionId(base::ByteSpan packet) {
  base::LittleEndianReader reader(packet);
  uint64_t connection_id = 0;
  if (!reader.Skip(1) || !reader.Read(connection_id)) return std::nullopt;
  return connection_id;
}

// What diagnostic lines show of a frame.
struct L2FrameTrace {
  uint16_t length = 0;
  uint32_t sequence = 0;
  uint64_t connection_id = 0;
};

// The frame that `bytes` begin with; nothing without the marker or the packet's connection id.
inline std::optional<L2FrameTrace> PeekL2Frame(base::ByteSpan bytes) {
  const std::optional<L2FrameHeader> header = L2FrameHeader::Parse(bytes);
  if (!header || header->magic != L2FrameHeader::kMagic) return std::nullopt;
  const std::optional<uint64_t> connection_id =
      ParseL2ConnectionId(bytes.subspan(L2FrameHeader::kSize));
  if (!connection_id) return std::nullopt;
  return L2FrameTrace{header->frame_length, header->sequence, *connection_id};
}
