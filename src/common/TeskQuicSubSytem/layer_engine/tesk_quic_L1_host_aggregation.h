#pragma once

#include <array>
#include <cstdint>

#include "common/SharedOutInterface/control_indication.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/add_multi_host_request.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"
#include "net/base/ip_endpoint.h"

// Gives an app server further layer-1 links beside its master: it asks the gateway to admit them,
// connects them and hands them to the layer-2 port. The endpoint engine keeps it for good, since it
// stays a handler of the master's node. Engine thread only, except for HandleCtrlIndication.
class LayerOneHostAggregation final : public CtrlIndicationHandle {
 public:
  // The numbers of links are read from the settings now.
  LayerOneHostAggregation(uint32_t master_host_id, const net::IPEndPoint& local_address,
                          const CLIENT_L1_CONNECTION_PARAM& master_param,
                          TeskClientLayerOneEngine* engine);

  // The connection id of an app server's link, master or slave, as a back gateway reads it.
  static uint64_t ConnectionIdOfLink(uint32_t link_host_id);

  // The master must be connected. More than seven slaves, or a negative count, is fatal.
  void Start(const net::IPEndPoint& gateway_address);
  void NotifySlaveConnectionOffline(uint32_t slave_host_id);
  bool IsAllSlaveOffline() const;
  // The last request, as it went to the gateway; zeros before the first.
  const std::array<uint8_t, sizeof(CLIENT_L1_ADD_MULTI_HOST_REQ)>& last_request() const {
    return sent_request_;
  }

  // CtrlIndicationHandle:
  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHead header,
                            const uint8_t* data, int length) override;

 private:
  template <typename T>
  using PerLink = std::array<T, kMaxSlaveIndex + 1>;

  static void SlaveLayerOneConnectionCallBack(uint32_t ue_id, CONNECTION_NOTIFY_TYPE kind,
                                              bool success, int error_code, void* context);

  uint32_t slave_total() const { return saved_request_.SlaveCount; }
  CLIENT_L1_ADD_MULTI_HOST_REQ BuildRequest() const;
  void SendGwAddMultiHostReq();
  void ReSendGwAddMultiHostReq();
  void SendSavedRequest();
  void HandleGwAddMultiHostRsp(const CLIENT_L1_ADD_MULTI_HOST_RSP& response);

  void StartSlaveHostConnect();
  void ConfigurePortLinks();
  uint32_t GenerateSlaveHostId(uint32_t slave_index) const;
  void DoSlaveLayerOneCreate(uint32_t slave_index);
  void InitLayerOneHostLumoNode(uint32_t slave_index, uint32_t slave_host_id);
  int DoSlaveLayerOneConnect(uint32_t slave_index);
  void HandleLayerOneConnectionResult(uint32_t slave_host_id, CONNECTION_NOTIFY_TYPE kind,
                                      bool success, int error_code);

  const uint32_t master_host_id_;
  const net::IPEndPoint local_address_;
  const CLIENT_L1_CONNECTION_PARAM master_param_;
  TeskClientLayerOneEngine* const engine_;
  net::IPEndPoint gateway_address_;
  const int downlink_count_;
  const int uplink_count_;
  PerLink<uint64_t> slave_node_ids_{};  // 0 until the slave is created.
  CLIENT_L1_ADD_MULTI_HOST_REQ saved_request_;
  std::array<uint8_t, sizeof(CLIENT_L1_ADD_MULTI_HOST_REQ)> sent_request_{};
  PerLink<bool> online_{};
};
