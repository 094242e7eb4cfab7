/*
 * Splits a stream into typed messages and hands each to the registered handlers. ParseHeader tells
 * the base class how long a record is, or refuses a bad header; OnRecord takes the complete
 * record, strips its header and lets OnPacket call the handlers in the order they were registered.
 */
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_sequence.h"

#include <algorithm>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/tranfer_message_interface.h"

// Fails on too few bytes but judges no values. The bytes 05 00 00 00 AB 01 00 02 give length 5,
// check 0xAB, version 1, layer 0 and type 2.
std::optional<TransferMsg> TransferMsg::Parse(base::ByteSpan bytes) {
  base::LittleEndianReader reader(bytes);
  TransferMsg header;
  if (!reader.Read(header.msg_len) || !reader.Read(header.msg_check) ||
      !reader.Read(header.msg_version) || !reader.Read(header.msg_layer) ||
      !reader.Read(header.msg_type)) {
    return std::nullopt;
  }
  return header;
}

void TransferMsg::WriteTo(base::LittleEndianWriter& writer) const {
  writer.Write<uint32_t>(msg_len)
      .Write<uint8_t>(msg_check)
      .Write<uint8_t>(msg_version)
      .Write<uint8_t>(msg_layer)
      .Write<uint8_t>(msg_type);
}

void ProtocolMessageSequence::RegisterProtocolMessageHandler(TranferMessageInterface* handler) {
  // A handler registered twice still gets each message once. One added during a delivery goes to
  // the end of the list and receives the current message too.
  if (std::ranges::find(handlers_, handler) == handlers_.end()) handlers_.push_back(handler);
}

void ProtocolMessageSequence::UnregisterProtocolMessageHandler(TranferMessageInterface* handler) {
  // Left empty until the next message, so that a delivery under way skips nobody else.
  std::ranges::replace(handlers_, handler, nullptr);
}

void ProtocolMessageSequence::OnRead(net::TeskQuicDataStream* stream, int /*available*/) {
  if (stream) ReadFrom(*stream);
}

std::optional<size_t> ProtocolMessageSequence::ParseHeader(base::ByteSpan bytes) {
  // Relies on being given at least kHeaderSize bytes, the size passed to the base class; with
  // fewer, value() would throw.
  const TransferMsg header = TransferMsg::Parse(bytes).value();
  VLOG_IF(0, WITHIN_LOG_RATE()) << "doParse msg_len=" << header.msg_len
                                << " msg_type=" << int{header.msg_type}
                                << " msg_check=" << int{header.msg_check}
                                << " msg_layer=" << int{header.msg_layer}
                                << " msg_version=" << int{header.msg_version};
  // A length of 1499 passes and makes a record of 1507 bytes, while 1500 is refused. The version
  // is logged but not tested.
  if (header.msg_check != TransferMsg::kCheck || header.msg_len > TransferMsg::kMaxPayload) {
    VLOG(2) << "error parse in doParse";
    return std::nullopt;
  }
  return TransferMsg::kHeaderSize + header.msg_len;
}

void ProtocolMessageSequence::OnRecord(base::ByteSpan record) {
  OnPacket(TransferMsg::Parse(record).value().msg_type, record.subspan(TransferMsg::kHeaderSize));
}

void ProtocolMessageSequence::OnPacket(uint8_t type, base::ByteSpan payload) {
  std::erase(handlers_, nullptr);
  VLOG_IF(0, WITHIN_LOG_RATE()) << __func__ << " msg type:" << int{type}
                                << " msg hander: " << handlers_.size();
  const std::string_view data = base::AsChars(payload);
  // By index, because a handler may change the list.
  for (size_t i = 0; i < handlers_.size(); ++i) {
    // Emptied by a handler that unregistered this one earlier in the same delivery.
    if (!handlers_[i]) continue;
    handlers_[i]->HandleTransferMessage(type, data.data(), static_cast<uint32_t>(data.size()));
  }
}
