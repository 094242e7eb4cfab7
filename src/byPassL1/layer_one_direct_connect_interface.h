#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/SharedOutInterface/layer_one_direct_connect_visitor_interface.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/TeskQuicSubSytem/lumosocket/l2_packet_port_if.h"

namespace base {
template <typename Signature>
class Callback;
}

// What the bypass engine tells the layer-2 packet port, on any of the engine's threads. The port
// returns at once and never calls back from inside. `visitor` is the one of the request.
class LayerOneByPassVisitorInterface {
 public:
  virtual void OnNATNewHoleDone(int fd, LayerOneDirectConnectVisitorInterface* visitor,
                                LayerOneDirectConnectCfg cfg) = 0;
  virtual void OnHoleTestDone(int fd, LayerOneDirectConnectVisitorInterface* visitor,
                              HoleTestResult result) = 0;
  // Each packet is `length` bytes in its buffer().
  virtual void OnL2ByPassDataIn(int fd, L2PacketList packets) = 0;

 protected:
  ~LayerOneByPassVisitorInterface() = default;
};

// The bypass engine: detects the NAT, punches holes and carries layer-2 packets directly over UDP.
// The layer-2 packet port shares it, and calls it from the thread of `fd`, a layer-2 descriptor.
// Create one with std::make_shared of its own class.
class LayerOneDirectConnectInterface {
 public:
  virtual void SetHostIp(std::string host_ip) = 0;
  virtual void SetVistor(LayerOneByPassVisitorInterface* visitor) = 0;
  virtual void EnableSocketRx(int fd, uint64_t connection_id) = 0;
  virtual void EnableSocketTx(int fd, uint64_t connection_id) = 0;
  virtual void StopSocket(int fd) = 0;
  virtual int send_socket_data(int fd, TeskLowSocketPriority priority, const char* data, int len,
                               const net::IPEndPoint& self, const net::IPEndPoint& peer,
                               const base::Callback<void(int)>& done) = 0;

  // The engine only hands `visitor` back: it may be gone by then.
  virtual void StartNewHoleDetect(int stun_index, int fd,
                                  LayerOneDirectConnectVisitorInterface* visitor, uint32_t tag) = 0;
  virtual void StartNewHoleDetectOnHost(int fd, LayerOneDirectConnectVisitorInterface* visitor,
                                        uint32_t tag, int stun_index) = 0;
  virtual bool StartHoleTest(int fd, LayerOneDirectConnectVisitorInterface* visitor,
                             int test_second, LayerOneDirectConnectCfg self,
                             LayerOneDirectConnectCfg remote) = 0;

  virtual bool CanByPassTxData(int fd) = 0;
  virtual bool CanByPassRxData(int fd) = 0;
  virtual void ResetSTUNClient() = 0;

 protected:
  ~LayerOneDirectConnectInterface() = default;
};

// Keeps the engine of a destroyed port alive, since its threads may still be at work. Any thread.
void SaveLayerOneDirectConnectInterface(std::shared_ptr<LayerOneDirectConnectInterface> engine);
// Takes out the oldest saved engine; null when there is none.
std::shared_ptr<LayerOneDirectConnectInterface> GetLayerOneDirectConnectInterface();
