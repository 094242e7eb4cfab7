// Writes relayed data into the clients' streams, on the protocol threads.

#include <algorithm>
#include <bitset>
#include <iterator>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/relay_handle_interface.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/relay_threads.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/util/parameters.h"

namespace {

using Kind = Relay_Protocol_Buffer_Node::Kind;
using Place = tagHOST_CONTEXT::Place;

// These ids double as bit positions in blocked_streams and as indexes into a bitset of
// kDatagramStream + 1 places. The datagram id must therefore stay the largest, and all ids must
// stay below 32 for the shift in StreamBit.
constexpr uint32_t kControlStream = 2;
constexpr uint32_t kStreamDataStream = 4;
constexpr uint32_t kDatagramStream = 8;

// After this many a pass yields to the thread's other work.
constexpr uint64_t kNodesPerPass = 50;
// Limits the sum of the nodes' lengths in one merged packet. A single node longer than this is
// sent as it came.
constexpr size_t kMaxMergedSize = 32'000;

// Takes the stream nodes that fit behind the head out of the list, and adds their bytes to `size`.
RelayNodeList TakeMergeableNodes(RelayNodeList& list, size_t& size) {
  // Nodes of other kinds stay where they are, so stream data may overtake them, but the stream
  // nodes keep their order among themselves.
  RelayNodeList taken;
  for (auto next = std::next(list.begin()); next != list.end();) {
    // The iterator moves on before the splice, because a spliced node belongs to the other list
    // and its successor would be looked up there.
    const auto node = next++;
    if (node->kind != Kind::kStream) continue;
    // Stopping here, not skipping, keeps the byte order. With a head of 20,000 and followers of
    // 8,000, 5,000 and 1,000, only the 8,000 is taken: 5,000 more would make 33,000, and the last
    // 1,000 must not overtake it.
    if (size + node->total_datalen > kMaxMergedSize) break;
    size += node->total_datalen;
    taken.splice(taken.end(), list, node);
  }
  return taken;
}

// Copies the unsent bytes of the head and then of the followers into one new packet under the
// head's header. `size` must be the sum of those bytes, which holds for a head of which nothing
// has been sent.
Relay_Protocol_Buffer_Node Merge(const Relay_Protocol_Buffer_Node& head,
                                 const RelayNodeList& followers, size_t size) {
  RelayHeader header = head.packet.head();
  header.length = size;
  TcpRelayPacket packet(header);
  base::BigEndianWriter writer(packet.body());
  writer.WriteBytes(head.unsent());
  for (const Relay_Protocol_Buffer_Node& node : followers) writer.WriteBytes(node.unsent());
  CHECK(writer.ok());
  Relay_Protocol_Buffer_Node merged(Kind::kStream, std::move(packet), writer.written());
  // The charge is carried over from the head for the memory of the new node. The followers hold
  // theirs until the caller's list of them is destroyed.
  merged.charge = head.charge.Rebased(merged.memory());
  return merged;
}

// Gives the mask used in blocked_streams: ids 2, 4 and 8 become 4, 16 and 256.
uint32_t StreamBit(uint8_t msg_type) {
  return uint32_t{1} << TeskQuicRelayEventHandle::GetSendDataStreamId(msg_type);
}

}  // namespace

// Message types other than datagrams and control indications share the stream for data, unknown
// ones included.
uint32_t TeskQuicRelayEventHandle::GetSendDataStreamId(uint8_t msg_type) {
  switch (msg_type) {
    case TESK_RELAY_MSG_DATA_GRAM_IND:
      return kDatagramStream;
    case TESK_RELAY_MSG_CONTROL_INDICATIION:
      return kControlStream;
    default:
      return kStreamDataStream;
  }
}

// Queues the nodes behind what already waits for the host, makes sure its context is in the pool
// unless it must stay parked, and runs a pass. The list must carry a context, which is
// dereferenced unchecked.
void TeskQuicRelayEventHandle::AddRelayHostDataInd(uint32_t host_id, RelayHostList list,
                                                   int buffer_index, uint32_t msg_seq) {
  VLOG_IF(0, DumpAllL2Data.get() != 0)
      << "TeskQuicRelayEventHandle::AddRelayHostDataInd handled,host_id: 0x" << std::hex << host_id
      << std::dec << " buffer_index=" << buffer_index << " msg_seq=" << msg_seq
      << " on:" << container_->WorkModeName();
  CHECK(buffer_index < max_used_thread_);
  CHECK(buffer_index >= 0);

  tagHOST_CONTEXT& context = *list.host_context;
  // Without a connection to write to, the nodes are destroyed with `list` on return.
  if (!context.quic_server) {
    VLOG(0) << "TeskQuicRelayEventHandle::AddRelayHostDataInd failed,host_id: 0x" << std::hex
            << host_id;
    return;
  }
  // A list parked for a stream that takes nothing goes on with data for another.
  const bool for_open_stream = std::ranges::any_of(list.nodes, [&](const auto& node) {
    // True for a node whose stream was not refused in the last walk. This has to be asked before
    // the splice below, which empties list.nodes.
    return (context.blocked_streams & StreamBit(node.packet.head().msg_type)) == 0;
  });
  context.protocol_list.splice(context.protocol_list.end(), list.nodes);
  VLOG_IF(0, LogDebug()) << "TeskQuicRelayEventHandle::AddRelayHostDataInd host_id: 0x" << std::hex
                         << host_id << std::dec << " size=" << context.protocol_list.size()
                         << " list addr=" << &context.protocol_list;
  BufferSlot& slot = slots_[buffer_index];
  if (context.place == Place::kParked && for_open_stream) {
    // `list` still holds a reference to the context, so taking it out of the map cannot destroy it
    // here.
    slot.blocked_protocol_list_.erase(context.connectionId);
    context.place = Place::kNone;
  }
  // `place` keeps a context from entering the pool twice. One that is still parked gains nothing
  // from a pass until its stream can take data again.
  if (context.place == Place::kNone) {
    context.place = Place::kPooled;
    // The pool now owns the reference, which keeps `context` valid after the move.
    slot.protocol_buffer_pool_.push_back(std::move(list.host_context));
  }
  StartSendAllRelayData(buffer_index);
}

// One pass over the pool: each context has its head merged and its list written, then leaves the
// pool when empty, is parked when nothing moves, or stays for a later pass.
void TeskQuicRelayEventHandle::StartSendAllRelayData(int buffer_index) {
  BufferSlot& slot = slots_[buffer_index];
  std::list<ContextPtr>& pool = slot.protocol_buffer_pool_;
  VLOG_IF(0, LogDebug()) << "StartSendAllRelayData on" << container_->WorkModeName()
                         << " buffer_index=" << buffer_index << " pool size=" << pool.size()
                         << " begin";
  // A posted continuation will serve the pool. Running now as well would defeat the yield to the
  // thread's other work.
  if (pool.empty() || slot.continue_send_pending_) return;

  SendPass pass;
  for (auto next = pool.begin(); next != pool.end() && pass.nodes_completed < kNodesPerPass;) {
    // The iterator advances first, since the entry may be erased below.
    const auto entry = next++;
    tagHOST_CONTEXT& context = **entry;
    ReClaimAndMergeRelayData(context.protocol_list);
    SendListData(context, pass);
    if (context.protocol_list.empty()) {
      // Written before the erase, which may release the last reference to the context.
      context.place = Place::kNone;
      pool.erase(entry);
    } else if (pass.nodes_completed == 0) {
      // nodes_completed counts for the whole pass, so a context is parked only while neither it
      // nor one before it has completed a node. Otherwise it stays pooled with its data and is
      // tried again by the next pass.
      context.place = Place::kParked;
      // The map takes over the reference, which leaves a null pointer in the pool entry until the
      // erase on the next line.
      slot.blocked_protocol_list_[context.connectionId] = std::move(*entry);
      pool.erase(entry);
    }
  }

  // A list that is merely blocked needs no posted task, as the can-write notice restarts it.
  // Reaching the limit of 50, or data left without such a notice, does need one.
  if (pass.nodes_completed >= kNodesPerPass || pass.unfinished) {
    slot.continue_send_pending_ = true;
    base::MessageLoop::current()->PostTask(
        FROM_HERE, [this, buffer_index] { StartContinueSendAllRelayData(buffer_index); });
  }
  VLOG(1) << "StartSendAllRelayData buffer index " << buffer_index << " send_packet_cnt "
          << pass.nodes_completed;
  VLOG_IF(0, LogDebug()) << "StartSendAllRelayData on" << container_->WorkModeName()
                         << " buffer_index=" << buffer_index << " pool size=" << pool.size()
                         << " return total_send_size=" << pass.bytes_written
                         << " total_send_packet=" << pass.nodes_completed;
}

void TeskQuicRelayEventHandle::StartContinueSendAllRelayData(int buffer_index) {
  VLOG(1) << "StartSendAllRelayData continue on buffer index " << buffer_index << " on "
          << base::MessageLoop::current()->thread_name();
  // Must be cleared first, or the pass would return at once and the pool would stall.
  slots_[buffer_index].continue_send_pending_ = false;
  StartSendAllRelayData(buffer_index);
}

// Joins small stream nodes at the front of the list so that they go out in one write. Only the
// head is treated, and only once.
void TeskQuicRelayEventHandle::ReClaimAndMergeRelayData(RelayNodeList& list) const {
  VLOG_IF(0, LogDebug()) << "ReClaimAndMergeRelayData size=" << list.size() << " on"
                         << container_->WorkModeName();
  if (list.empty()) return;
  Relay_Protocol_Buffer_Node& head = list.front();
  size_t size = head.total_datalen;
  // Merge writes unsent bytes but `size` counts whole nodes, so a head that is partly sent would
  // give a packet with a wrong length.
  if (head.merged || head.total_sendlen != 0 || head.kind != Kind::kStream ||
      size > kMaxMergedSize) {
    VLOG_IF(0, LogDebug()) << "ReClaimAndMergeRelayData not merged, length=" << size;
    return;
  }
  const RelayNodeList followers = TakeMergeableNodes(list, size);
  // Assigning to the head keeps its place in the list. The right side is complete before the old
  // head is overwritten.
  if (!followers.empty()) head = Merge(head, followers, size);
  // Set even if nothing followed: a head that has been offered once does not grow, and later data
  // waits behind it.
  head.merged = true;
  VLOG_IF(0, LogDebug()) << "ReClaimAndMergeRelayData size=" << list.size()
                         << " merged length=" << size;
}

void TeskQuicRelayEventHandle::SendListData(tagHOST_CONTEXT& context, SendPass& pass) {
  // A write can make the connection drop its data, so the nodes are held here during the walk.
  RelayNodeList list = std::exchange(context.protocol_list, {});
  // DropBufferedData raises this counter. As the nodes are out of the context during the walk, a
  // changed value is the sign that they were dropped meanwhile.
  const uint32_t drop_count = context.drop_count;
  // A stream may take more right after a short write, and a later node would land inside this one.
  // Such a stream gets nothing more in this walk, nor does one that took nothing; the others go on.
  std::bitset<kDatagramStream + 1> streams_in_mid_node;
  // What the last walk learned is forgotten, and each stream is judged anew by what it takes now.
  context.blocked_streams = 0;

  for (auto next = list.begin(); next != list.end();) {
    // The count includes nodes of contexts served earlier in the same pass. What is left goes back
    // into the context below.
    if (pass.nodes_completed > kNodesPerPass) {
      VLOG(1) << " max send packet arrived ,connection_id = 0x" << std::hex << context.connectionId
              << " on " << context.runtime->thread_name();
      break;
    }
    const auto node = next++;
    const uint8_t msg_type = node->packet.head().msg_type;
    // The node stays in the list, behind the unfinished one of its stream, so the order within the
    // stream holds.
    if (streams_in_mid_node[GetSendDataStreamId(msg_type)]) continue;

    const base::ByteSpan unsent = node->unsent();
    const size_t taken =
        DoProtocolSendData(msg_type, context.quic_server, unsent, context.connectionId);
    // Has to come before the erase below, since `unsent` points into the node's memory.
    DumpSendPacketDetailInfor(unsent, node->total_datalen, taken, context.connectionId);
    // The data was dropped during the write. Returning destroys the held nodes instead of putting
    // them back.
    if (context.drop_count != drop_count) return;

    pass.bytes_written += taken;
    node->total_sendlen += taken;
    // If 600 of 1,000 bytes are taken, total_sendlen is 600, the stream gets nothing more in this
    // walk, and the next one goes on at byte 600.
    if (node->total_sendlen < node->total_datalen) {
      streams_in_mid_node.set(GetSendDataStreamId(msg_type));
    } else {
      list.erase(node);
      ++pass.nodes_completed;
    }
    if (taken == 0) {
      VLOG(1) << "SendListData sent blocked  ,connection_id = 0x" << std::hex
              << context.connectionId << std::dec
              << " bufferIndex=" << context.protocol_buffer_pool_index;
      // An empty node also yields 0, but it is already erased and counted as completed. No stream
      // refused anything, so no notice will come; the walk ends and `unfinished` asks for another
      // pass if nodes remain. Only the span's size is read here, not its bytes.
      if (unsent.empty()) {
        pass.unfinished |= next != list.end();
        break;
      }
      context.blocked_streams |= StreamBit(msg_type);
    }
  }
  context.protocol_list = std::move(list);
}

// Returns how many bytes the stream took, from 0 up to the size of the data.
size_t TeskQuicRelayEventHandle::DoProtocolSendData(uint8_t msg_type, RelayHandleInterface* handle,
                                                    base::ByteSpan data,
                                                    uint64_t connection_id) const {
  // Without a connection the data counts as taken, so the list drains instead of waiting for good.
  if (!handle) return data.size();
  const uint32_t stream_id = GetSendDataStreamId(msg_type);
  // iovec has no const form, hence the cast.
  const iovec vector{const_cast<uint8_t*>(data.data()), data.size()};
  const int taken = handle->writeData(connection_id, stream_id, &vector, 1);
  CHECK_GE(taken, 0);
  VLOG_IF(0, LogDebug()) << "DoProtocolSendData sent=" << taken << " msg_type=" << +msg_type
                         << " stream_id=" << stream_id;
  return taken;
}

void TeskQuicRelayEventHandle::DumpSendPacketDetailInfor(base::ByteSpan data, size_t node_length,
                                                         size_t taken,
                                                         uint64_t connection_id) const {
  VLOG_IF(0, LogDebug()) << "SendListData on" << container_->WorkModeName()
                         << " total_datalen=" << node_length << " iov_len=" << data.size()
                         << " sent=" << taken << (taken < data.size() ? " wait pending" : "");
  if (DumpAllL2Data.get() == 0) return;
  // The frame is looked for at the start of the unsent bytes, so the rest of a partly sent node
  // need not show one.
  if (const std::optional<L2FrameTrace> frame = PeekL2Frame(data)) {
    VLOG(0) << "\t\t L2Packet Relay(Quic send):connection_id = 0x" << std::hex
            << frame->connection_id << std::dec << "\t seq:" << frame->sequence
            << "\t len:" << frame->length << " \t " << container_->WorkModeName() << " L1: 0x"
            << std::hex << connection_id;
  }
}

void TeskQuicRelayEventHandle::processRelayDataCanWrite(uint64_t connection_id,
                                                        base::MessageLoop* runtime) {
  VLOG_IF(0, LogDebug()) << "TeskQuicRelayEventHandle::processRelayDataCanWrite connection_id = 0x"
                         << std::hex << connection_id;
  CHECK(runtime);
  // A loop that never bound a host has no slot, and so nothing waiting.
  const int buffer_index = GetThreadBufferIndexByMessageLoop(runtime);
  if (buffer_index == -1) return;
  VLOG(1) << "processRelayDataCanWrite sent blocked  is released ,connection_id = 0x" << std::hex
          << connection_id << std::dec << " bufferIndex=" << buffer_index;

  BufferSlot& slot = slots_[buffer_index];
  // The pass below must run now. A continuation posted earlier still runs later, on whatever the
  // pool then holds.
  slot.continue_send_pending_ = false;
  // The handle is empty if the connection has nothing parked. The pass runs all the same, because
  // a blocked context may have stayed in the pool.
  if (auto parked = slot.blocked_protocol_list_.extract(connection_id)) {
    parked.mapped()->place = Place::kPooled;
    slot.protocol_buffer_pool_.push_back(std::move(parked.mapped()));
  }
  StartSendAllRelayData(buffer_index);
}

void TeskQuicRelayEventHandle::DeleteRelayBufferData(uint32_t host_id) {
  const ContextPtr context = GetHostConextByRelayHostID(host_id);
  if (!context) return;
  // The task holds its own reference, so the context outlives an unbinding that happens before the
  // task runs.
  RunOrPost(context->runtime, FROM_HERE, [this, context] { DropBufferedData(*context); });
}

// Works at once, so it must be called on the loop of the binding; DropBufferedData checks this.
void TeskQuicRelayEventHandle::DeleteRelayBufferedData(uint32_t host_id) {
  if (const ContextPtr context = GetHostConextByRelayHostID(host_id)) {
    return DropBufferedData(*context);
  }
  VLOG(0) << "warning TeskQuicRelayEventHandle::BlockRelayData not found host: 0x" << std::hex
          << host_id;
}

// Empties the host's list on the binding's own loop. It can be reached from inside a write of
// SendListData; the list is then already empty, and drop_count tells the walk to discard the nodes
// it holds.
void TeskQuicRelayEventHandle::DropBufferedData(tagHOST_CONTEXT& context) {
  CheckGatewayMode();
  CHECK(base::MessageLoop::current() == context.runtime)
      << "TeskQuicRelayEventHandle::BlockRelayData host_id: 0x" << std::hex << context.host_id
      << " call enviroment error";
  BufferSlot& slot = slots_[context.protocol_buffer_pool_index];
  const size_t count = context.protocol_list.size();
  const bool log = context.authenticated || WITHIN_STRANGER_LOG_RATE();
  VLOG_IF(0, log) << "accessLog TeskQuicRelayEventHandle::DeleteRelayBufferedData host_id: 0x"
                  << std::hex << context.host_id << std::dec << " on" << container_->WorkModeName()
                  << " buffer pool index=" << context.protocol_buffer_pool_index
                  << " list addr=" << &context.protocol_list;
  VLOG_IF(0, log && count != 0 && LogInfor())
      << "TeskQuicRelayEventHandle::BlockRelayData host_id: 0x" << std::hex << context.host_id
      << std::dec << " on" << container_->WorkModeName() << " size=" << count;

  context.protocol_list.clear();
  ++context.drop_count;
  // An entry of the pool is left for the next pass, which spares a search for it.
  if (context.place == Place::kParked) {
    // Set before the erase, which gives up the map's reference to the context.
    context.place = Place::kNone;
    slot.blocked_protocol_list_.erase(context.connectionId);
  }
  VLOG_IF(0, log)
      << "accessLog TeskQuicRelayEventHandle delete buffer data finished ,buffer pool cnt="
      << slot.protocol_buffer_pool_.size() << " delete cnt=" << count;
}
