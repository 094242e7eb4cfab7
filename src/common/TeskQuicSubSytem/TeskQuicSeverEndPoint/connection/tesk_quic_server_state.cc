#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_state.h"

#include <cinttypes>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/util/log_item.h"

using base::Hex;

TeskQuicServerState::TeskQuicServerState(const char* name, TeskQuicServer* server)
    : name_(name), server_(server), log_(*TeskQuicServer::GetSignalLog()) {}

void TeskQuicServerState::evtCHLOMessageIn(uint64_t, TeskConnectionOption*) {
  CHECK(0 && "unsupport");
}

void TeskQuicServerState::evtVerifyUserInforNotify(uint64_t, bool, QC_ERROR_TYPE) {
  CHECK(0 && "unsupport");
}

void TeskQuicServerState::evtL1RelayHostQueryNotify(uint64_t, bool, QC_ERROR_TYPE) {
  CHECK(0 && "unsupport");
}

void TeskQuicServerState::evtResetMessageIn(uint64_t, uint32_t) { CHECK(0 && "unsupport"); }

void TeskQuicServerState::HandHelloToResume(uint64_t connection_id, TeskConnectionOption* options) {
  server_->SetQuicServerState(server_->GetQuicServerStateResume());
  server_->evtCHLOMessageIn(connection_id, options);
}

void TeskQuicServerState::DropBufferedRelayData(uint32_t host_id) {
  if (TeskQuicRelayEventHandle* relay = server_->relay_events()) {
    relay->DeleteRelayBufferData(host_id);
  }
}

// Setup.

void TeskQuicServerStateSetup::evtCHLOMessageIn(uint64_t connection_id,
                                                TeskConnectionOption* options) {
  LOG_CATEGORY(log_, "accessLog evtCHLOMessageIn connection id=%" PRIu64 ", request type=%s",
               connection_id, options->GetHLOTypeName().c_str());
  if (options->IsSetting(TESK_CONNECTION_RESUME_REQ)) {
    return HandHelloToResume(connection_id, options);
  }

  VLOG(0) << "fd =" << server_->GetSocketFd();
  if (!options->IsSetting(TESK_TAG_HOST_ID)) return;
  const uint32_t host_id = options->GetUint32(TESK_TAG_HOST_ID);
  VLOG(1) << "host_id in received message is host_id: 0x" << Hex{host_id}
          << " host_id bufferred is " << Hex{server_->get_host_id_in_tag()};
  LOG_CATEGORY(log_, "accessLog evtCHLOMessageIn connection id=%" PRIu64 " with hostID=%d",
               connection_id, static_cast<int>(host_id));
  evtL1RelayHostQueryNotify(connection_id, true, kQcNoError);
}

void TeskQuicServerStateSetup::evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass,
                                                         QC_ERROR_TYPE cause) {
  VLOG(0) << "TeskQuicServerStateSetup::evtL1RelayHostQueryNotify verifyPass " << pass
          << " cause= " << cause;
  LOG_CATEGORY(log_, "evtL1RelayHostQueryNotify connection id=%" PRIu64 ", verifyPass=%d",
               connection_id, pass);
  if (server_->IsLayerOne()) evtVerifyUserInforNotify(connection_id, pass, cause);
}

void TeskQuicServerStateSetup::evtVerifyUserInforNotify(uint64_t connection_id, bool pass,
                                                        QC_ERROR_TYPE cause) {
  VLOG(0) << "TeskQuicServerStateSetup::evtVerifyUserInforNotify";
  LOG_CATEGORY(log_, "evtVerifyUserInforNotify connection id=%" PRIu64 ", verifyPass=%d",
               connection_id, pass);

  TeskQuicKeyExchangeManager* keys = server_->GetKeyExchangeManager();
  if (keys->VerifyDeviceAuthInfo(server_) != 0) {
    return server_->doDisConnected(kQcAuthenticationFailed);
  }
  keys->AddServerAuthInfo(server_);
  if (!pass) {
    VLOG(0) << "TeskQuicServerStateSetup::evtVerifyUserInforNotify, failed ,connection_id = 0x"
            << Hex{connection_id};
    return server_->doDisConnected(cause);
  }

  server_->doConnected();
  if (server_->closed()) return;
  server_->SetQuicServerState(server_->GetQuicServerStateActive());
  RegisterHost(connection_id);
}

void TeskQuicServerStateSetup::RegisterHost(uint64_t connection_id) {
  const QuicEngine* quic_engine = server_->container()->getQuicEngine();
  CHECK(quic_engine->getLayer() == TESK_LAYER_1);
  const uint32_t host_id = server_->get_host_id_in_tag();
  VLOG(0) << "Start to regist host_id: 0x" << Hex{host_id};

  TeskQuicRelayEventHandle* relay = server_->relay_events();
  if (!relay->BindHostId_ConnectionID(connection_id, host_id, server_)) {
    return server_->onEvtConnectClosed(kQcInvalidHost);
  }
  relay->OnHelloAccepted(host_id);
  server_->TryStartHostRegisterToRelay(host_id);
}

void TeskQuicServerStateSetup::evtResetMessageIn(uint64_t connection_id, uint32_t /*host_id*/) {
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
      << "TeskQuicServerStateSetup::evtResetMessageIn, connection_id = 0x" << Hex{connection_id};
}

// Active.

void TeskQuicServerStateActive::evtCHLOMessageIn(uint64_t connection_id,
                                                 TeskConnectionOption* options) {
  VLOG(0) << "accessLog TeskQuicServerStateActive::evtCHLOMessageIn connection_id = 0x"
          << Hex{connection_id};
  VLOG_IF(0, options->IsSetting(TESK_CONNECTION_ACTIVE_REQ))
      << "TeskQuicServerStateActive::evtCHLOMessageIn received in actived status connection_id="
      << connection_id;
  HandHelloToResume(connection_id, options);
}

void TeskQuicServerStateActive::evtL1RelayHostQueryNotify(uint64_t, bool, QC_ERROR_TYPE) {
  VLOG(0) << "TeskQuicServerStateActive::evtL1RelayHostQueryNotify, Active state should not reach "
             "here";
}

void TeskQuicServerStateActive::evtVerifyUserInforNotify(uint64_t, bool, QC_ERROR_TYPE) {
  VLOG(0) << "TeskQuicServerStateActive::evtVerifyUserInforNotify:  Active state should not reach "
             "here";
}

void TeskQuicServerStateActive::evtResetMessageIn(uint64_t connection_id, uint32_t host_id) {
  VLOG(1) << "TeskQuicServerStateActive::evtResetMessageIn connection_id = 0x"
          << Hex{connection_id};
  DropBufferedRelayData(host_id);
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
      << "TeskQuicServerStateActive::evtResetMessageIn, create new session/connection";
  server_->SessionReset(/*rebuild=*/true);
}

// Resume.

void TeskQuicServerStateResume::evtCHLOMessageIn(uint64_t connection_id,
                                                 TeskConnectionOption* options) {
  LOG_CATEGORY(log_, "evtCHLOMessageIn connection id=%" PRIu64 ", request type=%s", connection_id,
               options->GetHLOTypeName().c_str());
  if (options->IsSetting(TESK_CONNECTION_RESUME_REQ)) {
    VLOG(1) << "accessLog evtCHLOMessageIn connection_id = 0x" << Hex{connection_id}
            << " resume_type=" << options->GetUint32(TESK_CONNECTION_RESUME_REQ);
  } else {
    VLOG(0) << "TeskQuicServerStateResume::evtCHLOMessageIn recevied active request "
               ",connection_id = 0x"
            << Hex{connection_id};
  }

  if (!options->IsSetting(TESK_TAG_HOST_ID)) return;
  VLOG(0) << "accessLog evtCHLOMessageIn connection_id = 0x" << Hex{connection_id} << " host_id: 0x"
          << Hex{options->GetUint32(TESK_TAG_HOST_ID)};
  evtL1RelayHostQueryNotify(connection_id, true, kQcNoError);
}

void TeskQuicServerStateResume::evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass,
                                                          QC_ERROR_TYPE cause) {
  VLOG(0) << "TeskQuicServerStateResume::evtL1RelayHostQueryNotify";
  LOG_CATEGORY(log_, "evtL1RelayHostQueryNotify connection_id = %" PRIu64 ", verifyPass=%d",
               connection_id, pass);
  server_->GetQuicServerStateSetup()->evtL1RelayHostQueryNotify(connection_id, pass, cause);
  if (server_->getTeskConnectionOption()) DropBufferedRelayData(server_->get_host_id_in_tag());
}

void TeskQuicServerStateResume::evtVerifyUserInforNotify(uint64_t, bool, QC_ERROR_TYPE) {
  CHECK(0 && " TeskQuicServerStateResume::evtVerifyUserInforNotify, ERROR, should not reach here");
}

void TeskQuicServerStateResume::evtResetMessageIn(uint64_t connection_id, uint32_t host_id) {
  VLOG(0) << "ServerStateResume::evtResetMessageIn connection_id = 0x" << Hex{connection_id};
  server_->SetQuicServerState(server_->GetQuicServerStateActive());
  server_->evtResetMessageIn(connection_id, host_id);
}
