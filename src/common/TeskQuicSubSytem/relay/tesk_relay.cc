/*
 * Builds a gateway's relay side and passes its sends on to the control object. The container is
 * created first because the control object and the event handle both keep a pointer to it, and
 * members are destroyed in the reverse order. The control object gets its pointer to the event
 * handle once both exist, so that answers can find their way back. Sends return whatever the
 * control object returns.
 */
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"

#include <cstring>
#include <utility>

#include "base/logging.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

TeskRelay::TeskRelay(std::unique_ptr<RelayContainer> container)
    : container_(std::move(container)),
      ctrl_(std::make_unique<TeskRelayCtrl>(container_.get())),
      event_handle_(std::make_unique<TeskQuicRelayEventHandle>(container_.get(), this)) {
  ctrl_->SetTeskQuicRelayEventHandle(event_handle_.get());
}

// Defined here because the unique_ptr members need the complete types, which the header only
// declares.
TeskRelay::~TeskRelay() = default;

int TeskRelay::connect() { return ctrl_->Connect(); }

namespace {

// Each of these records begins with the host id.
bool ChangesHost(int type) {
  return type == PACKET_GW_UPDATE_SEND_HOP_REQ || type == PACKET_GW_UPDATE_RECV_HOP_REQ ||
         type == PACKET_GW_ADD_NEW_KEY_REQ || type == PACKET_GW_SET_CURRENT_KEY_REQ;
}

}  // namespace

int TeskRelay::sendL1Msg(int type, const char* data, int len) {
  VLOG(1) << "TeskRelay::sendData from " << container_->WorkModeName() << " type " << type;
  // A record too short to hold a host id skips the notice but is still forwarded.
  if (ChangesHost(type) && len >= static_cast<int>(sizeof(uint32_t))) {
    uint32_t host_id = 0;
    // Copied bytewise, as `data` need not be aligned for a uint32_t.
    std::memcpy(&host_id, data, sizeof(host_id));
    container_->OnHostChangedAtRelay(host_id);
  }
  return ctrl_->SendLayerOneMsgReq(type, data, len);
}

int TeskRelay::sendStream(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                          int len) {
  VLOG(1) << "TeskRelay::sendStream from " << container_->WorkModeName();
  return ctrl_->SendData(source_host_id, target_host_id, data, len);
}

int TeskRelay::sendDatagram(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                            int len) {
  VLOG(1) << "TeskRelay::sendDatagram from " << container_->WorkModeName();
  return ctrl_->SendDatagram(source_host_id, target_host_id, data, len);
}
