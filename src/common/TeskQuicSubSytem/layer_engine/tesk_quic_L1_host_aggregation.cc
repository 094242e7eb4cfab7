#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_host_aggregation.h"

#include <algorithm>
#include <string>

#include "base/byte_io.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/util/parameters.h"

#define MULTI_HOST_LOG() LOG(INFO) << " [multiHost] " << __func__

using base::Hex;

namespace {

constexpr uint64_t kTargetGateway = 0;

std::string DirectionNames(const CLIENT_L1_ADD_MULTI_HOST_REQ& request) {
  constexpr const char* kNames[] = {"NULL", "kDirectionDUL ", "kDirectionDL ", "kDirectionUL  "};
  std::string names;
  for (const uint8_t direction : request.Direction) names.append(" ").append(kNames[direction]);
  return names;
}

}  // namespace

LayerOneHostAggregation::LayerOneHostAggregation(uint32_t master_host_id,
                                                 const net::IPEndPoint& local_address,
                                                 const CLIENT_L1_CONNECTION_PARAM& master_param,
                                                 TeskClientLayerOneEngine* engine)
    : master_host_id_(master_host_id),
      local_address_(local_address.address(), 0),
      master_param_(master_param),
      engine_(engine),
      downlink_count_(AppServer_DlSlaveCnt),
      uplink_count_(AppServer_UlSlaveCnt) {}

uint64_t LayerOneHostAggregation::ConnectionIdOfLink(uint32_t link_host_id) {
  return TeskQuicSocketSystem::ConvertHostIdToConnectionID(
      base::ConvertByteOrder<std::endian::big>(link_host_id));
}

void LayerOneHostAggregation::Start(const net::IPEndPoint& gateway_address) {
  MULTI_HOST_LOG();
  if (!EnabledAppServerMultiHost()) {
    MULTI_HOST_LOG() << " multi host disabled by configure";
    return;
  }
  engine_->RegisterCtrlIndicationHandle(master_host_id_, TESK_LAYER_1,
                                        TESK_CONTROL_ADD_MULTIHOST_RSP, this);
  gateway_address_ = gateway_address;
  SendGwAddMultiHostReq();
}

void LayerOneHostAggregation::NotifySlaveConnectionOffline(uint32_t slave_host_id) {
  online_[HOST_ID_SLAVE_INDEX(slave_host_id)] = false;
}

bool LayerOneHostAggregation::IsAllSlaveOffline() const {
  return std::ranges::none_of(online_, std::identity());
}

// The request and its answer.

CLIENT_L1_ADD_MULTI_HOST_REQ LayerOneHostAggregation::BuildRequest() const {
  CHECK(downlink_count_ >= 0 && uplink_count_ >= 0 &&
        int64_t{downlink_count_} + uplink_count_ <= kMaxSlaveIndex);
  CLIENT_L1_ADD_MULTI_HOST_REQ request{
      .MasterHostId = master_host_id_,
      .SlaveCount = static_cast<uint32_t>(downlink_count_ + uplink_count_),
      .Direction = {kDirectionDUL}};
  for (int index = 1; index <= downlink_count_ + uplink_count_; ++index) {
    request.Direction[index] = index <= downlink_count_ ? kDirectionDL : kDirectionUL;
  }
  return request;
}

void LayerOneHostAggregation::SendGwAddMultiHostReq() {
  saved_request_ = BuildRequest();
  MULTI_HOST_LOG() << " dump TESK_CONTROL_ADD_MULTIHOST_REQ ,req.SlaveCount= " << slave_total()
                   << DirectionNames(saved_request_);
  MULTI_HOST_LOG() << " begin send TESK_CONTROL_ADD_MULTIHOST_REQ ,req.SlaveCount= "
                   << slave_total();
  SendSavedRequest();
}

void LayerOneHostAggregation::ReSendGwAddMultiHostReq() {
  MULTI_HOST_LOG() << " begin Resend TESK_CONTROL_ADD_MULTIHOST_REQ ,req.SlaveCount= "
                   << slave_total();
  SendSavedRequest();
}

void LayerOneHostAggregation::SendSavedRequest() {
  base::LittleEndianWriter(sent_request_)
      .Write<uint32_t>(saved_request_.MasterHostId)
      .Write<uint32_t>(saved_request_.SlaveCount)
      .WriteBytes(saved_request_.Direction);
  engine_->SendCtrlInidicationFromClient(master_host_id_, TESK_LAYER_1,
                                         TESK_CONTROL_ADD_MULTIHOST_REQ, kTargetGateway,
                                         sent_request_.data(), sent_request_.size());
}

void LayerOneHostAggregation::HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type,
                                                   CtrlIndicationHead /*header*/,
                                                   const uint8_t* data, int length) {
  MULTI_HOST_LOG() << " indication=" << int{type};
  base::LittleEndianReader reader(base::AsBytes(data, std::max(length, 0)));
  CLIENT_L1_ADD_MULTI_HOST_RSP response;
  if (reader.Read(response.MasterHostId) && reader.Read(response.result)) {
    HandleGwAddMultiHostRsp(response);
  }
}

void LayerOneHostAggregation::HandleGwAddMultiHostRsp(
    const CLIENT_L1_ADD_MULTI_HOST_RSP& response) {
  MULTI_HOST_LOG() << " begin send HandleGwAddMultiHostRsp Rsp Master host_id: 0x"
                   << Hex{response.MasterHostId} << " master_host_id: 0x" << Hex{master_host_id_};
  if (response.MasterHostId != master_host_id_) return;
  base::MessageLoop* loop = engine_->GetStartEngineThread();
  if (!loop) loop = base::MessageLoop::current();
  if (response.result == kQcMultiHostNotReady) {
    loop->PostTask(FROM_HERE, [this] { ReSendGwAddMultiHostReq(); });
  } else if (response.result == kQcNoError) {
    loop->PostTask(FROM_HERE, [this] { StartSlaveHostConnect(); });
  }
}

// The slaves.

void LayerOneHostAggregation::StartSlaveHostConnect() {
  MULTI_HOST_LOG() << " begin connect slave ";
  ConfigurePortLinks();
  for (uint32_t index = 1; index <= slave_total(); ++index) {
    if (slave_node_ids_[index] != 0) continue;
    DoSlaveLayerOneCreate(index);
    DoSlaveLayerOneConnect(index);
  }
}

void LayerOneHostAggregation::ConfigurePortLinks() {
  SlaveWorkModeConfig config{.slave_cnt_ = 1 + downlink_count_ + uplink_count_,
                             .dl_cnt_ = 1 + downlink_count_};
  std::ranges::transform(saved_request_.Direction, config.slave_direction_.begin(),
                         [](uint8_t code) { return static_cast<UniqueFdDirection>(code); });
  engine_->GetTeskQuicSocketSystem()->LumoSocketPort()->SetSlaveDataLinkConfig(config);
}

uint32_t LayerOneHostAggregation::GenerateSlaveHostId(uint32_t slave_index) const {
  const uint32_t slave_host = master_host_id_ | slave_index << kSlaveIndexShift;
  CHECK((HOST_ID_SLAVE_INDEX(slave_host)) == slave_index);
  return slave_host;
}

void LayerOneHostAggregation::DoSlaveLayerOneCreate(uint32_t slave_index) {
  const uint32_t host_id = GenerateSlaveHostId(slave_index);
  const uint64_t connection_id = ConnectionIdOfLink(host_id);
  MULTI_HOST_LOG() << " master_ host_id: 0x" << Hex{master_host_id_}
                   << " slave_index: " << slave_index << " connection_id = 0x" << Hex{connection_id}
                   << "[" << local_address_.ToString() << "->" << gateway_address_.ToString()
                   << "]";
  const int created =
      engine_->createClientLayerOneEndPoint(host_id, connection_id, host_id, local_address_,
                                            gateway_address_, kDirectionDUL, slave_index);
  if (static_cast<uint32_t>(created) == host_id) InitLayerOneHostLumoNode(slave_index, host_id);
}

void LayerOneHostAggregation::InitLayerOneHostLumoNode(uint32_t slave_index,
                                                       uint32_t slave_host_id) {
  const uint64_t node_id = engine_->GetClientLayerOneInforByUeId(slave_host_id).node_id;
  QuicEngine* const quic_engine = engine_->L1QuicEngine();
  lumoSocketNode* const node = quic_engine->getLumoSocketBase()->getLumoSocketNodebyId(node_id);
  if (!node) {
    MULTI_HOST_LOG() << " slave_index: " << slave_index << " has no node, node_id 0x"
                     << Hex{node_id};
    return;
  }
  node->createL2DataReqSocket(node, quic_engine);
  node->createL2DataListenSocket(quic_engine);
  slave_node_ids_[slave_index] = node_id;
}

int LayerOneHostAggregation::DoSlaveLayerOneConnect(uint32_t slave_index) {
  MULTI_HOST_LOG() << " start connect layerOne,slave_index= " << slave_index;
  CLIENT_L1_CONNECTION_PARAM param = master_param_;
  param.host_id = GenerateSlaveHostId(slave_index);
  param.connection_type = 0;
  param.callback = &SlaveLayerOneConnectionCallBack;
  param.context = this;
  MULTI_HOST_LOG() << " Dump slave_index detail connection param  \nL1 host_id: 0x"
                   << Hex{param.host_id} << " \nGwIp " << param.GwIp << " \nGwPort " << param.GwPort
                   << " \nconnection type " << param.connection_type;
  return engine_->DoLayerOneQuicConnection(param.host_id, param);
}

void LayerOneHostAggregation::SlaveLayerOneConnectionCallBack(uint32_t ue_id,
                                                              CONNECTION_NOTIFY_TYPE kind,
                                                              bool success, int error_code,
                                                              void* context) {
  static_cast<LayerOneHostAggregation*>(context)->HandleLayerOneConnectionResult(
      ue_id, kind, success, error_code);
}

void LayerOneHostAggregation::HandleLayerOneConnectionResult(uint32_t slave_host_id,
                                                             CONNECTION_NOTIFY_TYPE, bool success,
                                                             int error_code) {
  const uint32_t index = HOST_ID_SLAVE_INDEX(slave_host_id);
  if (!success) {
    MULTI_HOST_LOG() << " warning: slave host_id: 0x" << Hex{slave_host_id} << " slave index "
                     << index << " connect result 0 errCode=" << error_code;
    return;
  }
  if (slave_node_ids_[index] == 0) {
    MULTI_HOST_LOG() << " warning: slave host_id: 0x" << Hex{slave_host_id} << " slave index "
                     << index << " is up without a node";
    return;
  }
  online_[index] = true;
  base::MessageLoop* const loop = engine_->GetClientLayerOneInforByUeId(slave_host_id).runtime;
  MULTI_HOST_LOG() << " :slave host_id: 0x" << Hex{slave_host_id} << " slave index " << index
                   << " connect result 1 errCode=" << error_code << " node_id 0x"
                   << Hex{slave_node_ids_[index]} << " currentThread: " << CurrentThreadName()
                   << " L1Thread:" << LoopThreadName(loop);
  engine_->GetTeskQuicSocketSystem()->LumoSocketPort()->EnableLayerOneSlaveNode(
      slave_node_ids_[index], loop, static_cast<int>(index));
}
