#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"

#include <array>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_sequence.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

ProtocolMessageTransfer::ProtocolMessageTransfer(lumoSocketNode* node) : own_node_(node) {
  CHECK(own_node_);
  VLOG(0) << __func__ << " connection_id = 0x" << std::hex << own_node_->getQuicConnectionId();
}

void ProtocolMessageTransfer::RegisterMessageHandler(TranferMessageInterface* handler) {
  VLOG(0) << __func__ << " connection_id = 0x" << std::hex << own_node_->getQuicConnectionId();
  own_node_->GetProtocolMessageCtrl()->RegisterProtocolMessageHandler(handler);
}

void ProtocolMessageTransfer::UnregisterMessageHandler(TranferMessageInterface* handler) {
  own_node_->GetProtocolMessageCtrl()->UnregisterProtocolMessageHandler(handler);
}

bool ProtocolMessageTransfer::SendMessage(uint8_t type, const void* data, uint32_t length) {
  net::TeskQuicDataStream* stream = own_node_->GetStreamByStreamId(PROTOCOL_MESSAGE_STREAM);
  if (!stream) {
    VLOG(0) << "error: " << __func__ << " failed,msg_type=" << int{type};
    return false;
  }
  if (length > TransferMsg::kMaxPayload) {
    LOG(ERROR) << "error: " << __func__ << " failed,msg_type=" << int{type} << " msg_len=" << length
               << " is too long";
    return false;
  }

  const TransferMsg header{
      .msg_len = length,
      .msg_layer = static_cast<uint8_t>(own_node_->GetQuicEngine()->getLayer()),
      .msg_type = type};
  std::array<uint8_t, TransferMsg::kHeaderSize + TransferMsg::kMaxPayload> buffer;
  base::LittleEndianWriter writer(buffer);
  header.WriteTo(writer);
  writer.WriteBytes(base::AsBytes(data, length));

  VLOG_IF(0, WITHIN_LOG_RATE()) << __func__ << " ok,msg_type=" << int{type};
  const std::string_view message = base::AsChars(writer.written());
  stream->TrySendOrBufferData(message.data(), static_cast<int>(message.size()));
  return true;
}
