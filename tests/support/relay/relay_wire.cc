// The relay's messages as bytes, written apart from the gateway's own codec.

#include "support/relay/scripted_relay.h"

namespace test {
namespace {

// The second call keeps the low 32 bits, as its parameter narrows the value.
std::string RelayLong(uint64_t value) { return RelayWord(value >> 32) + RelayWord(value); }

}  // namespace

// Reads big-endian, and bytes past the end count as zero: with 01 02 03 left the result is
// 0x01020300. A short message thus yields a number instead of a read out of bounds.
uint32_t RelayMessage::Word(size_t offset) const {
  uint32_t value = 0;
  for (size_t i = offset; i < offset + 4; ++i) {
    value = value << 8 | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0);
  }
  return value;
}

uint64_t RelayMessage::Long(size_t offset) const {
  return uint64_t{Word(offset)} << 32 | Word(offset + 4);
}

// Skips the 4-byte header and the target and source words, then a datagram's third word or a
// control's indication byte. A message shorter than that makes substr throw.
std::string RelayMessage::payload() const {
  if (type() == relay_type::kDatagram) return bytes.substr(16);
  return bytes.substr(type() == relay_type::kControl ? 13 : 12);
}

std::string RelayWord(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The header holds 1, the type and a 16-bit length that leaves out the header itself: type 3 with
// 8 bytes of body gives 01 03 00 08. A body of 65536 bytes or more would spill into the type.
std::string RelayFrame(uint8_t type, std::string_view body) {
  return RelayWord(1 << 24 | type << 16 | body.size()).append(body);
}

std::string RelayStream(uint32_t target, uint32_t source, std::string_view data) {
  return RelayFrame(relay_type::kStream, (RelayWord(target) + RelayWord(source)).append(data));
}

std::string RelayDatagram(uint32_t target, uint32_t source, std::string_view data) {
  return RelayFrame(relay_type::kDatagram,
                    (RelayWord(target) + RelayWord(source) + RelayWord(0x01000000)).append(data));
}

std::string RelayControl(uint32_t target, uint32_t source, uint8_t indication,
                         std::string_view data) {
  return RelayFrame(
      relay_type::kControl,
      (RelayWord(target) + RelayWord(source) + static_cast<char>(indication)).append(data));
}

std::string RelayShutdown(uint32_t host, uint32_t reason) {
  return RelayFrame(relay_type::kShutdown, RelayWord(host) + RelayWord(0) + RelayWord(reason));
}

std::string RelayQueryAnswer(uint32_t host, uint32_t transaction, const RelayHost& record) {
  // A key and its predecessor share one length field.
  const auto pair = [](const std::string& key, std::string old_key) {
    // Pads with zero bytes or cuts, so a 16-byte key without a predecessor still takes 32 bytes.
    old_key.resize(key.size());
    return key + old_key;
  };
  return RelayFrame(relay_type::kQueryAnswer,
                    RelayWord(host) + RelayWord(transaction) + RelayWord(record.state) +
                        RelayLong(record.send_hop) + RelayLong(record.receive_hop) +
                        RelayLong(record.key_lifetime) + std::string(128, '\0') +
                        RelayWord(record.master_key.size()) +
                        RelayWord(record.transport_key.size()) + RelayWord(record.auth_key.size()) +
                        RelayWord(record.suite.size()) + record.master_key +
                        pair(record.transport_key, record.old_transport_key) +
                        pair(record.auth_key, record.old_auth_key) + record.suite);
}

}  // namespace test
