// What the relay sends for the clients, grouped by host for each read pass. Any host can address
// any other, so the lines about undeliverable messages are rate-limited.

#include <algorithm>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/control_indication.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/util/parameters.h"

namespace {

using Kind = Relay_Protocol_Buffer_Node::Kind;

// The type under which clients know kRelayIndNotice.
constexpr uint8_t kClientNoticeType = 82;

// Prints "[0x<source> -> 0x<target>]".
struct Route {
  template <typename Indication>
  explicit Route(const Indication& indication)
      : source(indication.source_host_id), target(indication.target_host_id) {}

  uint32_t source;
  uint32_t target;
};

std::ostream& operator<<(std::ostream& out, Route route) {
  return out << std::hex << "[0x" << route.source << " -> 0x" << route.target << "]" << std::dec;
}

}  // namespace

const HostNode* TeskRelayCtrl::FindDataTarget(const char* handler,
                                              const RelayDataIndication& indication) {
  const HostNode* const host = GetHost(indication.target_host_id);
  if (host && host->status != HOST_STATUS_BLOCKED) return host;
  LOG_IF(ERROR, WITHIN_LOG_RATE())
      << handler << " " << Route(indication) << ", host_id: 0x" << std::hex
      << indication.target_host_id
      << (host ? " status is blocked, ignore this data" : " not found in host_node_map");
  return nullptr;
}

bool TeskRelayCtrl::OnRelayDataInd(TcpRelayPacket* message) {
  CHECK(message->head().msg_type == TESK_RELAY_MSG_DATA_STREAM_IND);
  const uint16_t length = message->head().length;
  Count(kReceivedIndications, 1);
  Count(kReceivedSize, length);
  const std::optional<RelayDataIndication> data_in = ParseStreamIndication(message->body());
  if (!data_in) return DropShortMessage(message);
  const HostNode* const target = FindDataTarget("TeskRelayCtrl::OnRelayDataInd", *data_in);
  if (!target) return true;
  tryDumpL2PacketSeq(message->bytes(), ModeName());

  uint32_t host = target->host_id;
  if (target->ul_slave_host_id != 0) {
    VLOG(1) << "OnRelayDataInd use itor->second->ul_slave_host_id 0x" << std::hex
            << target->ul_slave_host_id << " to replace old host 0x" << host;
    host = target->ul_slave_host_id;
  }
  VLOG(1) << "TeskRelayCtrl::OnRelayDataInd: host in packet: packet->data_in.header.length="
          << length << "total len" << data_in->data.size();
  if (BufferOrSendRelayDataNode(host, {Kind::kStream, std::move(*message), data_in->data})) {
    VLOG_IF(0, WITHIN_LOG_RATE())
        << "TeskRelayCtrl::OnRelayDataInd warning,host not found send: host in packet: "
           "packet->data_in.header.length="
        << length << "total len" << data_in->data.size();
    return true;
  }
  ++data_seq;
  VLOG(3) << "TeskRelayCtrl::OnRelayDataInd " << Route(*data_in) << " len=" << length
          << " data_seq=" << data_seq;
  return false;
}

bool TeskRelayCtrl::OnRelayDatagramInd(TcpRelayPacket* message) {
  CHECK(message->head().msg_type == TESK_RELAY_MSG_DATA_GRAM_IND);
  const uint16_t length = message->head().length;
  const std::optional<RelayDataIndication> data_in = ParseDatagramIndication(message->body());
  if (!data_in) return DropShortMessage(message);
  const HostNode* const target = FindDataTarget("TeskRelayCtrl::OnRelayDatagramInd", *data_in);
  if (!target) return true;

  uint32_t host = target->host_id;
  if (target->ul_slave_host_id != 0) {
    VLOG(1) << "OnRelayDataInd use itor->second->ul_slave_host_id: 0x " << std::hex
            << target->ul_slave_host_id << " to replace old host_id: 0x" << host;
    host = target->ul_slave_host_id;
  }
  Relay_Protocol_Buffer_Node node(Kind::kDatagram, std::move(*message), data_in->data);
  node.datagram_sequence = data_in->datagram_sequence;
  if (BufferOrSendRelayDataNode(host, std::move(node))) {
    VLOG_IF(0, WITHIN_LOG_RATE()) << "TeskRelayCtrl::OnRelayDatagramInd unknown host_id: 0x"
                                  << std::hex << host << ", from host_id: 0x"
                                  << data_in->source_host_id;
    return true;
  }
  ++data_seq;
  VLOG(1) << "TeskRelayCtrl::OnRelayDatagramInd " << Route(*data_in) << " len=" << length
          << " data_seq=" << data_seq;
  return false;
}

bool TeskRelayCtrl::OnRelayControlIndication(TcpRelayPacket* message) {
  std::optional<RelayControlIndication> indication = ParseControlIndication(message->body());
  if (!indication) return DropShortMessage(message);
  LOG_IF(INFO, WITHIN_LOG_RATE()) << FromRelay()
                                  << "SendControlIndication msg_type: " << +indication->type << " "
                                  << Route(*indication);
  switch (indication->type) {
    case TESK_CONTROL_IND_AUTH_L2_REQ:
    case TESK_CONTROL_IND_DEVICE_INFO_REQ:
    case TESK_CONTROL_IND_DEVICE_INFO_RESP:
    case TESK_CONTROL_IND_USER_AUTH_L2_REQ:
      return processCtrlIndication_AuthL2Connection(message, *indication);
    case kRelayIndHostUnreachable:
      return processCtrlIndication_HostUnreachable(message);
    case kRelayIndTargetHostUnreachable:
      return processCtrlIndication_TargetHostUnreachable(message);
    case kRelayIndHostProhibited:
    case kRelayIndTargetHostProhibited:
      return processCtrlIndicationProhibtion(message, *indication);
    case kRelayIndNotice:
      indication->type = kClientNoticeType;
      [[fallthrough]];
    case TESK_CONTROL_IND_APPSERVER_L2_RESTART:
    case TESK_CONTROL_IND_STOP_L1_BYPASS:
      return ForwardCtrlIndication(message, *indication);
    default:
      return true;
  }
}

bool TeskRelayCtrl::processCtrlIndication_AuthL2Connection(
    TcpRelayPacket* message, const RelayControlIndication& indication) {
  if (!GetHost(indication.target_host_id)) {
    VLOG_IF(0, WITHIN_LOG_RATE()) << " TeskRelayCtrl::OnRelayControlIndication error host_id: 0x"
                                  << std::hex << indication.target_host_id
                                  << " unknown source host_id: 0x" << indication.source_host_id;
    return true;
  }
  if (DeliverCtrlIndication(message, indication)) return false;
  VLOG_IF(0, WITHIN_LOG_RATE())
      << " TeskRelayCtrl::processCtrlIndication_AuthL2Connection error host_id:0x " << std::hex
      << indication.target_host_id << " unknown source host_id " << indication.source_host_id;
  return true;
}

bool TeskRelayCtrl::processCtrlIndicationProhibtion(TcpRelayPacket* message,
                                                    RelayControlIndication indication) {
  indication.type = TESK_CONTROL_IND_HOST_PROHIBITED;
  if (!GetHost(indication.target_host_id)) {
    LOG_IF(ERROR, WITHIN_LOG_RATE())
        << "[" << ModeName() << "]  TeskRelayCtrl::processCtrlIndicationProhibtion host_id: 0x"
        << std::hex << indication.source_host_id << " unknown target host: 0x"
        << indication.target_host_id;
    return true;
  }
  if (DeliverCtrlIndication(message, indication)) return false;
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << "[" << ModeName() << "]  TeskRelayCtrl::processCtrlIndicationProhibtion source host_id: 0x"
      << std::hex << indication.source_host_id << " target host_id: 0x"
      << indication.target_host_id;
  return true;
}

bool TeskRelayCtrl::ForwardCtrlIndication(TcpRelayPacket* message,
                                          const RelayControlIndication& indication) {
  if (!GetHost(indication.target_host_id)) {
    LOG_IF(ERROR, WITHIN_LOG_RATE())
        << "[" << ModeName() << "]  NAG L2 restarted, host_id: " << Route(indication)
        << " unknown target host";
    return true;
  }
  if (DeliverCtrlIndication(message, indication)) return false;
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << "[" << ModeName() << "]  NAG L2 restarted, host_id: " << Route(indication) << " not found";
  return true;
}

bool TeskRelayCtrl::DeliverCtrlIndication(TcpRelayPacket* message,
                                          const RelayControlIndication& indication) {
  const base::ByteSpan record = ConvertToClientRecord(*message, indication);
  if (BufferOrSendRelayDataNode(indication.target_host_id,
                                {Kind::kControl, std::move(*message), record})) {
    return false;
  }
  SendRelayBufferDataToQuic();
  return true;
}

bool TeskRelayCtrl::BufferOrSendRelayDataNode(uint32_t host_id, Relay_Protocol_Buffer_Node node) {
  RelayHostList* list = nullptr;
  for (RelayHostList& open : std::span(protocol_buffer_list_).first(open_lists_)) {
    if (open.host_context->host_id != host_id) continue;
    list = &open;
    break;
  }
  if (!list) {
    std::shared_ptr<tagHOST_CONTEXT> context = event_handle_->GetHostConextByRelayHostID(host_id);
    if (!context) return true;
    if (open_lists_ == MAX_BUFFER_NUM) SendRelayBufferDataToQuic(/*trace_level=*/0);
    list = &protocol_buffer_list_[open_lists_++];
    list->host_context = std::move(context);
  }
  if (TakeIntoHold(*list->host_context, node)) list->nodes.push_back(std::move(node));
  return false;
}

// A host whose streams take nothing must not make the gateway hold data for it without end. What
// is over its bound goes whole: a layer-2 packet is sent again end to end, and a control
// indication is lost as a datagram would be.
bool TeskRelayCtrl::TakeIntoHold(tagHOST_CONTEXT& context, Relay_Protocol_Buffer_Node& node) {
  const size_t memory = node.memory();
  const bool indication = node.kind == Relay_Protocol_Buffer_Node::Kind::kControl;
  HeldAccount& held = indication ? context.held_indication_memory : context.held_memory;
  const Parameter<int>& bound =
      indication ? param_relay_indication_hold_limit : param_relay_host_hold_limit;
  const auto limit = static_cast<size_t>(std::max(bound.get(), 0));
  if (held.load() + memory <= limit) {
    node.charge = HeldCharge(held, memory);
    return true;
  }
  const uint64_t refused = context.refused_messages.fetch_add(1, std::memory_order_relaxed) + 1;
  refused_over_hold_limit_.fetch_add(1, std::memory_order_relaxed);
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << "[" << ModeName() << "] drop relay message type " << +node.packet.head().msg_type
      << " for host_id: 0x" << std::hex << context.host_id << std::dec << ", which holds "
      << held.load() << " bytes of its kind already, " << refused << " dropped so far";
  return false;
}

void TeskRelayCtrl::SendRelayBufferDataToQuic(int trace_level) {
  for (RelayHostList& open : std::span(protocol_buffer_list_).first(open_lists_)) {
    if (DumpAllL2Data.get() != 0) {
      ++deliver_msg_seq;
      VLOG(trace_level) << "TeskQuicRelayEventHandle::AddRelayHostDataInd send ,msg_seq = "
                        << deliver_msg_seq;
    }
    base::MessageLoop* const runtime = open.host_context->runtime;
    runtime->PostTask(FROM_HERE, [handle = event_handle_, list = std::exchange(open, {}),
                                  msg_seq = deliver_msg_seq]() mutable {
      const tagHOST_CONTEXT& context = *list.host_context;
      handle->AddRelayHostDataInd(context.host_id, std::move(list),
                                  context.protocol_buffer_pool_index, msg_seq);
    });
  }
  open_lists_ = 0;
}
