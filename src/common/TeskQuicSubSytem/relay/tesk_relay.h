#pragma once

#include <cstdint>
#include <memory>

#include "common/TeskQuicSubSytem/relay/relay_requests.h"

class QuicEngine;
class RelayContainer;
class TeskQuicRelayEventHandle;
class TeskRelayCtrl;

// A gateway's way to the relay. Owned by the layer-1 engine, and never destroyed while a thread
// that used it runs. Any thread with a message loop may send; the caller keeps its buffers.
class TeskRelay {
 public:
  explicit TeskRelay(QuicEngine* engine);
  explicit TeskRelay(std::unique_ptr<RelayContainer> container);
  TeskRelay(const TeskRelay&) = delete;
  TeskRelay& operator=(const TeskRelay&) = delete;
  virtual ~TeskRelay();

  // One attempt, which the caller waits for: 0 when the link is up, else -1.
  int connect();
  // The link stays up for as long as the process runs.
  void close() {}

  // These three always return 0. relay_requests.h lists the request types and their records.
  int sendL1Msg(int type, const char* data, int len);
  int sendStream(uint32_t source_host_id, uint32_t target_host_id, const char* data, int len);
  int sendDatagram(uint32_t source_host_id, uint32_t target_host_id, const char* data, int len);

  // sendL1Msg(PACKET_GW_UPDATE_SEND_HOP_REQ, UpdateHopReq{host_id, hop}).
  template <typename Record>
  int sendL1Msg(int type, const Record& record) {
    return sendL1Msg(type, reinterpret_cast<const char*>(&record), sizeof(record));
  }

  TeskRelayCtrl* GetRelayCtrl() const { return ctrl_.get(); }
  TeskQuicRelayEventHandle* GetRelayEvtHandle() const { return event_handle_.get(); }

 private:
  const std::unique_ptr<RelayContainer> container_;
  const std::unique_ptr<TeskRelayCtrl> ctrl_;
  const std::unique_ptr<TeskQuicRelayEventHandle> event_handle_;
};
