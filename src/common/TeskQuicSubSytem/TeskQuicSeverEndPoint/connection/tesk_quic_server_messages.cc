// The relay's answers, and the messages that the connection itself exchanges with its client.

#include <array>

#include "base/byte_io.h"
#include "byPassL1/tesk_quic_server_bypass_help.h"
#include "common/SharedOutInterface/transfer_message_type.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "common/util/log_categories.h"

using base::Hex;

namespace {

constexpr int kSecondsBetweenLinkRefusals = 1;

bool IsByPassRequest(uint8_t type) {
  return type == kMsgNATCheckReq || type == kMsgNATHoleTestReq ||
         type == kMsgNATByPassDataStartReq || type == kMsgNATByPassDataStopReq;
}

}  // namespace

int TeskQuicServer::SendProtocolMessage(std::unique_ptr<ProtocolMessage> message) {
  SERVER_LOG() << "msg_type: " << message->GetMessageType()
               << " status: " << quic_session_state_.load();
  if (closed()) return 0;
  Post(FROM_HERE, [this, message = std::move(message)]() mutable {
    HandleProtocolMessage(std::move(message));
  });
  return 0;
}

void TeskQuicServer::HandleProtocolMessage(std::unique_ptr<ProtocolMessage> message) {
  const PROTOCOL_MESSAGE_TYPE type = message->GetMessageType();
  SERVER_LOG() << "msg type: " << type;
  if (closed()) {
    SERVER_LOG() << "warning in close status, msg type: " << type;
    return;
  }
  CheckRunOnQuicServerThread();
  switch (type) {
    case kHostQueryRspMessage:
      ProcessRelayQueryHostResponse(static_cast<const evtHostQueryRsp*>(message.get()));
      return;
    case kHostRegRspMessage:
      return HandleHostRegRsp(static_cast<const evtHostRegRsp&>(*message));
    case kAddNewKeyRspMessage:
      return HandleAddNewKeyRsp(static_cast<const evtAddNewKeyRsp&>(*message));
  }
}

void TeskQuicServer::HandleHostRegRsp(const evtHostRegRsp& answer) {
  if (!session_) {
    SERVER_LOG() << "error, quic server session is released, host_id: 0x" << Hex{answer.host_id};
    return;
  }
  processRelayHostRegisterResponse(answer.connection_id, answer.host_id, answer.register_failed);
}

void TeskQuicServer::HandleAddNewKeyRsp(const evtAddNewKeyRsp& answer) {
  if (!session_) {
    SERVER_LOG() << "error, quic server session is released, host_id: 0x" << Hex{answer.host_id};
  } else if (answer.transaction_id != add_key_transaction_id_) {
    SERVER_LOG() << "host_id: 0x" << Hex{tag_host_id_}
                 << " add new key response transaction_id mismatch, drop it! "
                 << " current transaction_id: 0x" << Hex{add_key_transaction_id_}
                 << " incoming transaction_id: 0x" << Hex{answer.transaction_id};
  } else if (answer.result != 0) {
    SERVER_LOG() << " Add new key failed in relay!";
  } else {
    RaiseKeyEvent(KE_EVT_RELAY_ADD_NEW_KEY_RESP,
                  base::AsChars(base::AsBytes(&answer.host_id, sizeof(answer.host_id))));
  }
}

void TeskQuicServer::SendTransferMessage(uint8_t type, const char* data, uint32_t length) {
  SERVER_LOG_RATIONED() << "msg_type: " << +type << " msg_len: " << length;
  if (!message_transfer_) {
    SERVER_LOG() << "msg_type: " << +type << " msg_len: " << length << " failed";
    return;
  }
  message_transfer_->SendMessage(type, data, length);
}

// Acting on a message can replace keys and close the connection, which must not happen inside the
// reassembler.
void TeskQuicServer::HandleTransferMessage(uint8_t type, const char* data, uint32_t length) {
  SERVER_LOG_RATIONED() << "msg_type: " << +type << " msg_len: " << length;
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());
  Post(FROM_HERE, [this, type, message = std::string(data, data + length)] {
    ProcessTransferMessage(type, message);
  });
}

void TeskQuicServer::ProcessTransferMessage(uint8_t type, const std::string& message) {
  if (!session_) {
    SERVER_LOG() << " session is null!";
    return;
  }
  if (closed()) return;
  SERVER_LOG_RATIONED() << "msg_type: " << +type << " msg_len: " << message.size();
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());

  switch (type) {
    case kMsgPingWithClientNonce:
      return RaiseKeyEvent(KE_EVT_PING, message);
    case kMsgKeyExchangeReq:
      return RaiseKeyEvent(KE_EVT_KEY_EX_REQ, message);
    case kMsgClientSaveDbOkInd:
      return RaiseKeyEvent(KE_EVT_CLIENT_SAVE_DB_OK_IND, message);
    case kMsgRefreshJWTReq:
      return key_exchange_manager_->RotationHandshakeAuthJWT(
          this, reinterpret_cast<const RefreshJWTReqHeader*>(message.data()));
  }
  if (IsByPassRequest(type)) return ProcessByPassMessage(type, message);
  SERVER_LOG_RATIONED() << " unsupported msg_type: " << +type << " msg_len: " << message.size();
}

void TeskQuicServer::ProcessByPassMessage(uint8_t type, const std::string& message) {
  // Only the layer-2 port knows of direct paths.
  if (!IsLayerTwo() || !bypass_help_->HandleMessage(type, base::AsBytes(message))) {
    SERVER_LOG_RATIONED() << " drop bypass msg_type: " << +type << " msg_len: " << message.size();
  }
}

void TeskQuicServer::OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) {
  bypass_help_->OnNATNewHoleDone(cfg);
}

void TeskQuicServer::OnHoleTestDone(HoleTestResult result) { bypass_help_->OnHoleTestDone(result); }

void TeskQuicServer::SendStopLayerOneByPassReq() {
  LOG_CATEGORY(g_OrvelNATHoleInfor, "TeskQuicServer::%s", __func__);
  Post(FROM_HERE, [this] { StopLayerOneByPassMode(); });
}

void TeskQuicServer::StopLayerOneByPassMode() {
  LOG_CATEGORY(g_OrvelNATHoleInfor, "TeskQuicServer::%s", __func__);
  SERVER_LOG() << " TeskQuicServer::StopLayerOneByPassMode ";
  bypass_mode_ = false;
  if (IsLayerTwo()) GetLayerTwoPort()->StopLayerOneDirectConnect(this);
  bypass_help_->Reset();
}

void TeskQuicServer::SendCtrlInidication(TESK_CONTROL_INDICATION_TYPE type, uint64_t value,
                                         const char* data, uint32_t length) {
  if (!node_) {
    SERVER_LOG() << "error node id not found, node_id: 0x" << Hex{lumo_node_id_};
    return;
  }
  node_->getCtrlIndicationReqSocket()->SendCtrlToPeer(tag_host_id_, static_cast<uint32_t>(value),
                                                      type, data, length);
}

void TeskQuicServer::SendAddMultiHostResp(uint32_t result) {
  Post(FROM_HERE, [this, result] { HandleAddMultiHostResp(result); });
}

void TeskQuicServer::HandleAddMultiHostResp(uint32_t result) {
  // Anyone can forge a slave link's first packet, and each refusal is buffered on this stream.
  if (result == kQcMultiHostNotReady) {
    const base::TimeTicks now = base::TimeTicks::Now();
    if (now < next_link_refusal_) return;
    next_link_refusal_ = now + base::TimeDelta::FromSeconds(kSecondsBetweenLinkRefusals);
  }
  SERVER_LOG_RATIONED() << " tag_host_id: 0x" << Hex{tag_host_id_} << " result: " << result;

  std::array<uint8_t, sizeof(CLIENT_L1_ADD_MULTI_HOST_RSP)> payload;
  base::LittleEndianWriter(payload).Write<uint32_t>(tag_host_id_).Write<uint32_t>(result);
  SendCtrlInidication(TESK_CONTROL_ADD_MULTIHOST_RSP, 0, base::AsChars(payload).data(),
                      payload.size());
}
