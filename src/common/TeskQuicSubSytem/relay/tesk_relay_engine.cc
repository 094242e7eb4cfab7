// Fits the relay link into a gateway's engine.

#include <utility>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"

namespace {

class EngineContainer final : public RelayContainer {
 public:
  explicit EngineContainer(QuicEngine* engine) : engine_(engine) {}

  TESK_SOCKET_WORK_MODE WorkMode() const override { return engine_->WorkMode(); }

  void ForwardProtocolMessage(uint64_t connection_id,
                              std::unique_ptr<ProtocolMessage> message) override {
    engine_->server_ep()->ForwardProtocolMessage(connection_id, std::move(message));
  }

  void SendRemoveClientByHostIDReq(uint32_t host_id, QC_ERROR_TYPE cause) override {
    engine_->server_ep()->SendRemoveClientByHostIDReq(host_id, cause, /*wait=*/false);
  }

  bool CheckQuicSessionStateGood(uint64_t connection_id) override {
    return engine_->server_ep()->CheckConnectionStatus(connection_id);
  }

  void OnHostChangedAtRelay(uint32_t host_id) override {
    engine_->server_ep()->SendForgetAnswer(host_id);
  }

 private:
  QuicEngine* const engine_;
};

}  // namespace

TeskRelay::TeskRelay(QuicEngine* engine) : TeskRelay(std::make_unique<EngineContainer>(engine)) {}
