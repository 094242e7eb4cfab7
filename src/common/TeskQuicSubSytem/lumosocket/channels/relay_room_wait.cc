#include "common/TeskQuicSubSytem/lumosocket/channels/relay_room_wait.h"

#include "base/bind.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

bool RelayRoomWait::Waits(QuicEngine* engine) {
  if (waiting_) return true;
  TeskRelay* const relay = engine->Relay();
  if (!relay) return false;
  waiting_ = relay->GetRelayCtrl()->WaitForSendRoom(
      base::Bind(&RelayRoomWait::OnRoom, weak_factory_.GetWeakPtr()));
  return waiting_;
}

void RelayRoomWait::OnRoom() {
  waiting_ = false;
  read_again_(reader_);
}
