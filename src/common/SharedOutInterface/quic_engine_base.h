#pragma once

#include "common/SharedOutInterface/work_mode.h"

class TeskLowSocketPortInterface;

// What the packet ports and the socket event proxy know of their engine; QuicEngine derives from
// it. Constant, so any thread may read it.
class QuicEngineBase {
 public:
  QuicEngineBase(TESK_SOCKET_WORK_MODE work_mode, int layer, TeskLowSocketPortInterface* port)
      : work_mode_(work_mode), layer_(layer), low_socket_port_(port) {}
  QuicEngineBase(const QuicEngineBase&) = delete;
  QuicEngineBase& operator=(const QuicEngineBase&) = delete;
  virtual ~QuicEngineBase() = default;

  TESK_SOCKET_WORK_MODE WorkMode() const { return work_mode_; }
  const char* WorkModeName() const { return WorkModeToName(work_mode_); }
  int getLayer() const { return layer_; }
  TeskLowSocketPortInterface* low_socket_port() const { return low_socket_port_; }

 private:
  const TESK_SOCKET_WORK_MODE work_mode_;
  const int layer_;
  TeskLowSocketPortInterface* const low_socket_port_;
};
