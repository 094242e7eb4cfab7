// The typed messages that the connection itself exchanges with its server.

#include <algorithm>

#include "base/byte_io.h"
#include "byPassL1/tesk_quic_client_bypass_help.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/SharedOutInterface/transfer_message_type.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_codes.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"

void TeskQuicClient::SendTransferMessage(uint8_t type, const char* data, uint32_t length) {
  if (IsMsgFilterred(type)) {
    CLIENT_LOG() << " msg_type: " << +type << " is dropped!";
    return;
  }
  CLIENT_VLOG(1) << " msg_type: " << +type << " msg_len: " << length;
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());
  if (!message_transfer_) {
    CLIENT_LOG() << " msg_type: " << +type << " msg_len: " << length << " failed";
    return;
  }
  message_transfer_->SendMessage(type, data, length);
}

// Acting on a message can replace keys and close the connection, which must not happen inside the
// reassembler.
void TeskQuicClient::HandleTransferMessage(uint8_t type, const char* data, uint32_t length) {
  CLIENT_VLOG(1) << " msg_type: " << +type << " msg_len: " << length;
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());
  Post(FROM_HERE, [this, type, message = std::string(data, data + length)] {
    ProcessTransferMessage(type, message);
  });
}

void TeskQuicClient::ProcessTransferMessage(uint8_t type, const std::string& message) {
  if (!session_) {
    CLIENT_LOG() << " session is null!";
    return;
  }
  CLIENT_LOG() << " msg_type: " << +type << " msg_len: " << message.size();
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());

  // Only a device's layer 2 has tokens and a bypass.
  const bool end_to_end = work_mode() == UE_CLIENT_MODE && IsLayerTwo();
  bool dropped = false;
  switch (type) {
    case kMsgKeyExpiredInd:
      RaiseKeyEvent(KE_EVT_KEY_EXPIRED_IND, message);
      break;
    case kMsgPingWithClientNonce:
      RaiseKeyEvent(KE_EVT_PING, message);
      break;
    case kMsgKeyExchangeResp:
      RaiseKeyEvent(KE_EVT_KEY_EX_RESP, message);
      break;
    case kMsgRefreshJWTResp:
      dropped = !end_to_end;
      if (!dropped) network_layer()->HandleRefreshJWTResp(connection_id_, base::AsBytes(message));
      break;
    case kMsgNATCheckRsp:
    case kMsgNATHoleTestRsp:
      dropped = !end_to_end || !bypass_help_->HandleMessage(type, base::AsBytes(message));
      break;
  }
  if (dropped) CLIENT_LOG() << " drop msg_type: " << +type << " msg_len: " << message.size();
}

void TeskQuicClient::SendRefreshJWTReq(uint32_t host_id, std::string token) {
  RunOrPost(FROM_HERE,
            [this, host_id, token = std::move(token)] { HandleRefreshJWTReq(host_id, token); });
}

void TeskQuicClient::HandleRefreshJWTReq(uint32_t host_id, const std::string& token) {
  if (!IsLayerTwo()) return;
  const std::vector<uint8_t> request = RefreshJWTReqV1{host_id, token}.Encode();
  SendTransferMessage(kMsgRefreshJWTReq, base::AsChars(request).data(),
                      static_cast<uint32_t>(request.size()));
}

// The filter.

bool TeskQuicClient::IsMsgFilterred(uint8_t type) const {
  return std::ranges::find(msg_filter_, type) != msg_filter_.end();
}

void TeskQuicClient::TestAddMsgToFilter(uint8_t type) {
  msg_filter_.push_back(type);
  msg_filter_.unique();
  CLIENT_LOG() << " add msg_type: " << +type << " to msg filter.";
}

void TeskQuicClient::TestDelMsgInFilter(uint8_t type) {
  const auto found = std::ranges::find(msg_filter_, type);
  if (found == msg_filter_.end()) {
    CLIENT_LOG() << " delete unknown msg_type: " << +type << " in msg filter.";
    return;
  }
  msg_filter_.erase(found);
  CLIENT_LOG() << " delete msg_type: " << +type << " in msg filter.";
}

void TeskQuicClient::TestClearMsgFilter() {
  msg_filter_.clear();
  CLIENT_LOG() << " clear msg filter.";
}
