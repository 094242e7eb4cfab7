#include "support/device/device_wire.h"

#include <algorithm>

namespace test {
namespace {

// The version is present, the connection id has 8 bytes and the packet number 6.
constexpr char kFirstPacketFlags = 0x3d;
constexpr char kLayerTwoFlags = 0x0c;
constexpr uint16_t kFrameMagic = 0xabcd;
constexpr size_t kControlHeaderSize = 11;
constexpr size_t kControlLengthSize = 2;  // Which the length does not count.
constexpr size_t kTransferHeaderSize = 8;
constexpr char kTransferMarkVersionAndLayer[] = "\xab\x01\x01";

// A record is never shorter than its header, so that a bad length cannot stall a reader's loop.
std::optional<std::string_view> Cut(std::string_view& bytes, size_t header_size,
                                    size_t length_width, size_t uncounted) {
  if (bytes.size() < header_size) return std::nullopt;
  const size_t size = std::max(header_size, LittleEndianAt(bytes, 0, length_width) + uncounted);
  if (bytes.size() < size) return std::nullopt;
  const std::string_view record = bytes.substr(0, size);
  bytes.remove_prefix(size);
  return record;
}

}  // namespace

std::string LittleEndian(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

uint64_t LittleEndianAt(std::string_view bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  return value;
}

std::string ForgedFirstPacket(uint64_t connection_id, uint64_t packet_number, std::string_view body,
                              std::string_view version) {
  return kFirstPacketFlags + LittleEndian(connection_id, 8) + std::string(version) +
         LittleEndian(packet_number, 6) + std::string(body);
}

std::string LayerTwoPacket(uint32_t target, uint32_t source, std::string_view payload) {
  return (kLayerTwoFlags + LittleEndian(target) + LittleEndian(source)).append(payload);
}

std::string FrameHeader(uint32_t sequence, size_t packet_size) {
  return LittleEndian(kFrameHeaderSize + packet_size, 2) + LittleEndian(kFrameMagic, 2) +
         LittleEndian(sequence);
}

std::string Frame(uint32_t sequence, std::string_view packet) {
  return FrameHeader(sequence, packet.size()).append(packet);
}

std::string ControlIndication::Encode() const {
  return LittleEndian(kControlHeaderSize - kControlLengthSize + data.size(), kControlLengthSize) +
         LittleEndian(target) + LittleEndian(source) + static_cast<char>(type) + data;
}

std::string TransferMessage::Encode() const {
  return LittleEndian(payload.size()) + kTransferMarkVersionAndLayer + static_cast<char>(type) +
         payload;
}

std::optional<std::string_view> CutFrame(std::string_view& bytes) {
  return Cut(bytes, kFrameHeaderSize, 2, 0);
}

std::optional<ControlIndication> CutControlIndication(std::string_view& bytes) {
  const auto record = Cut(bytes, kControlHeaderSize, kControlLengthSize, kControlLengthSize);
  if (!record) return std::nullopt;
  return ControlIndication{.target = static_cast<uint32_t>(LittleEndianAt(*record, 2)),
                           .source = static_cast<uint32_t>(LittleEndianAt(*record, 6)),
                           .type = static_cast<uint8_t>((*record)[kControlHeaderSize - 1]),
                           .data = std::string(record->substr(kControlHeaderSize))};
}

std::optional<TransferMessage> CutTransferMessage(std::string_view& bytes) {
  const auto record = Cut(bytes, kTransferHeaderSize, 4, kTransferHeaderSize);
  if (!record) return std::nullopt;
  return TransferMessage{.type = static_cast<uint8_t>((*record)[kTransferHeaderSize - 1]),
                         .payload = std::string(record->substr(kTransferHeaderSize))};
}

}  // namespace test
