#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "byPassL1/layer_one_direct_connect_interface.h"
#include "byPassL1/stun_client_factory.h"
#include "include/orvel/mutex.h"

class LayerOneDirectSocketHelper;

// The layer-one bypass engine: NAT detections through up to two STUN clients of the installed
// factory, hole tests and the direct data path of its socket helper. One per process, shared by
// the layer-2 packet port, which is its visitor; it outlives the port (see
// SaveLayerOneDirectConnectInterface). Protocol threads call it, STUN client threads, "L1ByPass"
// and the hole-test monitor report to it; `mutex_` is never held while it calls out.
class OrvelLayerOneDirectConnection final : public LayerOneDirectConnectInterface,
                                            public STUNClientVistorInterface {
 public:
  OrvelLayerOneDirectConnection();
  OrvelLayerOneDirectConnection(const OrvelLayerOneDirectConnection&) = delete;
  OrvelLayerOneDirectConnection& operator=(const OrvelLayerOneDirectConnection&) = delete;
  ~OrvelLayerOneDirectConnection();

  // LayerOneDirectConnectInterface:
  void SetHostIp(std::string host_ip) override;
  void SetVistor(LayerOneByPassVisitorInterface* visitor) override;
  void EnableSocketRx(int fd, uint64_t connection_id) override;
  void EnableSocketTx(int fd, uint64_t connection_id) override;
  void StopSocket(int fd) override;
  // Always to the end point that the hole test learned; the arguments after `len` are not used.
  int send_socket_data(int fd, TeskLowSocketPriority priority, const char* data, int len,
                       const net::IPEndPoint& self, const net::IPEndPoint& peer,
                       const base::Callback<void(int)>& done) override;
  // Starts nothing while a detection for `fd` runs, even one asked for before `fd` was stopped:
  // this request then waits for that one's result.
  void StartNewHoleDetect(int stun_index, int fd, LayerOneDirectConnectVisitorInterface* visitor,
                          uint32_t tag) override;
  void StartNewHoleDetectOnHost(int fd, LayerOneDirectConnectVisitorInterface* visitor,
                                uint32_t tag, int stun_index) override;
  // True in every case; the outcome comes through the visitor's OnHoleTestDone.
  bool StartHoleTest(int fd, LayerOneDirectConnectVisitorInterface* visitor, int test_second,
                     LayerOneDirectConnectCfg self, LayerOneDirectConnectCfg remote) override;
  bool CanByPassTxData(int fd) override;
  bool CanByPassRxData(int fd) override;
  void ResetSTUNClient() override;

  // STUNClientVistorInterface, on a STUN client's thread. Results go to the requests in the order
  // of the requests, whichever client answered.
  void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) override;

  // From the socket helper.
  void OnHoleTestDone(int fd, HoleTestResult result);
  void OnHoleTestDataReceived(int fd, const net::IPEndPoint& source);
  // The packets go with the call; without a visitor they are dropped.
  void OnL2ByPassDataIn(int fd, L2PacketList& packets);

  // The next port of system:bypass_min_port to system:bypass_max_port, when it can be bound; else
  // 0, and the next call tries the port after it.
  uint16_t select_random_port();

 private:
  // One for each detection that runs, so at most one for each descriptor.
  struct NewHolePendingVisitorInfor {
    int fd;
    LayerOneDirectConnectVisitorInterface* visitor;  // Null once `fd` has been stopped.
    uint32_t tag;
  };
  struct HoleTestPendingVisitorInfor {
    int fd;
    LayerOneDirectConnectVisitorInterface* visitor;
    LayerOneDirectConnectCfg self_cfg;
    LayerOneDirectConnectCfg remote_cfg;
  };

  // Under `mutex_`.
  NewHolePendingVisitorInfor* FindDetection(int fd);

  std::unique_ptr<LayerOneDirectSocketHelper> socket_helper_;
  std::atomic<LayerOneByPassVisitorInterface*> vistor_{nullptr};
  // These four and the pending requests are under `mutex_`.
  std::shared_ptr<STUNClientInterface> first_stun_client_;
  std::shared_ptr<STUNClientInterface> second_stun_client_;
  std::vector<std::string> stun_host_list_;
  std::list<NewHolePendingVisitorInfor> pending_detections_;
  std::map<int, HoleTestPendingVisitorInfor> pending_hole_tests_;
  uint16_t port_ = 0;
  kry::Mutex mutex_{5};
  std::string host_ip_ = "0.0.0.0";
};
