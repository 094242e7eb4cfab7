#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/TeskQuicSubSytem/lumosocket/channels/record_sequence.h"

class TranferMessageInterface;

// The header of a typed message; the length is little-endian and counts the payload only.
struct TransferMsg {
  static constexpr size_t kHeaderSize = 8;
  static constexpr uint32_t kMaxPayload = 1499;
  static constexpr uint8_t kCheck = 0xAB;
  static constexpr uint8_t kVersion = 1;

  static std::optional<TransferMsg> Parse(base::ByteSpan bytes);
  void WriteTo(base::LittleEndianWriter& writer) const;

  uint32_t msg_len = 0;
  uint8_t msg_check = kCheck;
  uint8_t msg_version = kVersion;
  uint8_t msg_layer = 0;
  uint8_t msg_type = 0;
};

// Reassembles typed messages and gives each to every handler. Owned by the node, on its loop.
class ProtocolMessageSequence : public RecordSequence {
 public:
  ProtocolMessageSequence() : RecordSequence(TransferMsg::kHeaderSize) {}

  void RegisterProtocolMessageHandler(TranferMessageInterface* handler);
  void UnregisterProtocolMessageHandler(TranferMessageInterface* handler);

  void OnRead(net::TeskQuicDataStream* stream, int available);

 private:
  std::optional<size_t> ParseHeader(base::ByteSpan header) override;
  void OnRecord(base::ByteSpan record) override;
  void OnPacket(uint8_t type, base::ByteSpan payload);

  std::vector<TranferMessageInterface*> handlers_;
};
