#pragma once

// What a device writes and reads, built by hand. It shares no code with the gateway's channels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test {

namespace stream_id {
inline constexpr uint32_t kControl = 2, kStreamUp = 3, kStreamDown = 4, kFiller = 5,
                          kDatagramUp = 7, kDatagramDown = 8, kConnectRecords = 9, kTransfer = 10;
}  // namespace stream_id

namespace hello_option {
inline constexpr int kActive = 0, kResume = 1, kHostId = 3, kCause = 6, kNonce = 7, kAuthData = 8,
                     kMagic = 17, kReserveBits = 18, kVersion = 32, kFeatureWordCount = 33,
                     kFirstFeatureWord = 34, kLast = 98;
}  // namespace hello_option

namespace transfer_type {
inline constexpr uint8_t kKeyExpired = 0, kPing = 1, kKeyRequest = 2, kKeyResponse = 3,
                         kKeySaved = 4;
}  // namespace transfer_type

// The low `width` bytes of `value`, least significant first, and back.
std::string LittleEndian(uint64_t value, size_t width = 4);
uint64_t LittleEndianAt(std::string_view bytes, size_t offset, size_t width = 4);

// A datagram whose header passes for a first packet, with `body` in place of a sealed payload.
std::string ForgedFirstPacket(uint64_t connection_id, uint64_t packet_number,
                              std::string_view body = "not sealed with any key at all",
                              std::string_view version = "Q025");

// Streams 3, 4, 7 and 8. A layer-2 packet is a flags byte, the two hosts and `payload`.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr size_t kPacketHeaderSize = 9;
std::string LayerTwoPacket(uint32_t target, uint32_t source, std::string_view payload);
std::string FrameHeader(uint32_t sequence, size_t packet_size);
std::string Frame(uint32_t sequence, std::string_view packet);

// Stream 2.
struct ControlIndication {
  std::string Encode() const;
  bool operator==(const ControlIndication&) const = default;

  uint32_t target = 0;
  uint32_t source = 0;
  uint8_t type = 0;
  std::string data = {};
};

// Stream 10.
struct TransferMessage {
  std::string Encode() const;
  bool operator==(const TransferMessage&) const = default;

  uint8_t type = 0;
  std::string payload = {};
};

// Each takes the first record off `bytes`, or gives nothing while it is incomplete. A frame comes
// with its header.
std::optional<std::string_view> CutFrame(std::string_view& bytes);
std::optional<ControlIndication> CutControlIndication(std::string_view& bytes);
std::optional<TransferMessage> CutTransferMessage(std::string_view& bytes);

}  // namespace test
