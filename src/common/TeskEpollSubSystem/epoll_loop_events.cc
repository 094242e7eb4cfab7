// The part of EpollLoop that runs on the receive thread.

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/TeskEpollSubSystem/epoll_loop.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/util/parameters.h"

namespace net {
namespace {

constexpr size_t kMinDatagramSize = 11;
// A socket that never runs empty must not keep the relay socket's events waiting.
constexpr int kMaxBatchesPerEvent = 32;
constexpr int kIdleWritableEventsBeforeUnwatch = 1000;

void RunEventCallback(const epoll_fd_info& info, int event) {
  info.callback(info.fd, info.address, event, info.argument);
}

void TraceL2Frame(udpPacket& packet) {
  const auto frame = EpollLoop::DumpL2DataPacketInfor({packet.buffer(), packet.length});
  if (!frame) return;
  packet.sequence = frame->sequence;
  LOG(INFO) << "\t\t\t L2Packet L1(recv):connection_id = 0x\t" << std::hex << frame->connection_id
            << std::dec << "\tseq:\t" << frame->sequence << "\tlen:\t" << frame->length;
}

}  // namespace

void EpollLoop::OnEvent(int fd, EpollEvent* event) {
  event->out_ready_mask = 0;
  if (fd == 0) {
    LOG(INFO) << "error: EpollLoop::OnEvent Mapped Fd not found, sys_fd = " << fd
              << ", mapped_fd =" << fd;
    return;
  }
  const std::optional<epoll_fd_info> info = GetEpollFdInfor(fd);
  if (!info) {
    LOG(INFO) << "error: EpollLoop::OnEvent fd not found, sys_fd = " << fd << ", mapped_fd =" << fd;
    return;
  }
  const uint32_t events = event->in_events;
  if (info->fd_type_ == FD_TYPE_RELAY) return ProcessTcpEpollEvt(*info, events);

  if ((events & EPOLLIN) && !ProcessUdpDataInEvent(*info)) event->out_ready_mask = EPOLLIN;
  if ((events & EPOLLOUT) && disabled_ue_net.get() == 0) ProcessUdpDataOutEvent(*info);
  if (events & EPOLLERR) ProcessUdpErrEvent(*info);
}

void EpollLoop::ProcessTcpEpollEvt(const epoll_fd_info& info, uint32_t events) {
  if (!info.callback) {
    LOG(INFO) << "error : EpollLoop::OnEvent, could not get the call back function for  Relay fd "
              << info.fd;
    return;
  }
  constexpr std::pair<uint32_t, int> kEventCodes[] = {
      {EPOLLIN, EPOLL_EVT_IN}, {EPOLLOUT, EPOLL_EVT_OUT}, {EPOLLERR, EPOLL_EVT_ERR}};
  base::MessageLoop* const service_loop = QuicThreadPoolGetMessageLoop(0);
  for (const auto& [bit, code] : kEventCodes) {
    if (events & bit) service_loop->PostTask(FROM_HERE, base::Bind(&RunEventCallback, info, code));
  }
}

bool EpollLoop::ProcessUdpDataInEvent(const epoll_fd_info& info) {
  Upd_Packet_List pass;
  bool drained = false;
  for (int batches = 0; batches < kMaxBatchesPerEvent && !drained; ++batches) {
    const size_t count = ReadBatch(info);
    for (size_t i = 0; i < count; ++i) {
      if (!HasRoomFor(i)) continue;
      // A stranger's datagram past its share costs no more than this look-up.
      const uint64_t connection_id = PeekConnectionId(batch_.data(i), batch_.length(i));
      const IdRoute route = info.port->RouteOf(connection_id);
      StrangerShare share;
      if (route.stranger && !share.TryAdd()) continue;
      FindAndPutNewDataInList(pass, connection_id, route.direct_target, ReadNewDataPacket(i),
                              std::move(share));
      if (pass.full()) DispatchEvtWithConnectionIdList(info, pass);
    }
    drained = count < DatagramBatch::kCapacity;
  }
  DispatchEvtWithConnectionIdList(info, pass);
  VLOG(3) << "EpollLoop::ProcessUdpDataInEvent Done, fd=" << info.fd;
  return drained;
}

size_t EpollLoop::ReadBatch(const epoll_fd_info& info) {
  kry::ReaderLock lock(table_lock_);
  // Since the event began, the socket may have been closed and its number given to another.
  const auto found = table_.find(info.fd);
  const bool same_socket = found != table_.end() && found->second.port == info.port &&
                           found->second.address == info.address;
  return same_socket ? batch_.Read(info.fd) : 0;
}

bool EpollLoop::HasRoomFor(size_t index) const {
  // When the protocol threads are behind, the datagram is lost as it would be in a full socket.
  return batch_.length(index) >= kMinDatagramSize &&
         UdpPacketList::Backlog() < UdpPacketList::kMaxBacklog;
}

std::unique_ptr<UdpPacketItem> EpollLoop::ReadNewDataPacket(size_t index) {
  std::unique_ptr<UdpPacketItem> item = batch_.Take(index);
  item->packet.AddHop("Recv in net");
  received_.Add(item->packet.length);
  if (DumpAllL2Data.get() != 0) TraceL2Frame(item->packet);
  return item;
}

void EpollLoop::FindAndPutNewDataInList(Upd_Packet_List& pass, uint64_t connection_id,
                                        std::optional<int> direct_target,
                                        std::unique_ptr<UdpPacketItem> item, StrangerShare share) {
  size_t index = 0;
  while (index < pass.count && pass.groups[index].connection_id != connection_id) ++index;
  if (index == pass.count) {
    pass.groups[pass.count].connection_id = connection_id;
    pass.groups[pass.count++].direct_target = direct_target;
  }
  pass.groups[index].datagrams.push_back(std::move(item));
  pass.groups[index].strangers.Join(std::move(share));
}

// The groups that wait at the socket's own thread, strangers' first packets among them, go there
// in one task: a task each would cost that thread a task's work for every stranger's datagram.
void EpollLoop::DispatchEvtWithConnectionIdList(const epoll_fd_info& info, Upd_Packet_List& pass) {
  const uint32_t sequence = dispatch_counter_++;
  std::vector<AddDataParam> at_socket;
  for (auto& [connection_id, direct_target, datagrams, strangers] :
       std::span(pass.groups).first(pass.count)) {
    if (DumpPacketHop.get() != 0) {
      datagrams.AddHop("post L1 net data");
      LOG(INFO) << info.port->WorkModeName() << " epoll loop on read event  mapped_fd=" << info.fd
                << " connection_id = 0x" << std::hex << connection_id;
    }
    AddDataParam param{info.fd, connection_id, info.address,         std::move(datagrams),
                       info,    sequence,      std::move(strangers), direct_target.has_value()};
    if (!direct_target) {
      at_socket.push_back(std::move(param));
      continue;
    }
    QuicThreadPoolGetMessageLoop(*direct_target)
        ->PostTask(FROM_HERE, [port = info.port, param = std::move(param)]() mutable {
          port->add_socket_data(std::move(param));
        });
  }
  pass.count = 0;
  if (at_socket.empty()) return;
  QuicThreadPoolGetMessageLoop(info.fd)->PostTask(
      FROM_HERE, [port = info.port, groups = std::move(at_socket)]() mutable {
        for (AddDataParam& param : groups) port->add_socket_data(std::move(param));
      });
}

void EpollLoop::ProcessUdpDataOutEvent(const epoll_fd_info& info) {
  VLOG(3) << "EpollLoop::OnEvent --EPOLLOUT, real_sys_fd=" << info.fd;
  if (ClearUdpSendBlocked()) {
    idle_writable_events_ = 0;
    BroadcastUdpDataOutEvent(info);
  } else if (++idle_writable_events_ == kIdleWritableEventsBeforeUnwatch) {
    idle_writable_events_ = 0;
    WatchUdpWritability(false);
  }
}

void EpollLoop::BroadcastUdpDataOutEvent(const epoll_fd_info& info) {
  if (info.callback) info.port->NotifyUdpCanWriteEvent(info.fd, info.address);
}

void EpollLoop::ProcessUdpErrEvent(const epoll_fd_info& info) {
  LOG(INFO) << "error: EPOLLERR event happend on udp ,protocol not handle this event ";
  if (!info.callback) return;
  QuicThreadPoolGetMessageLoop(info.fd)->PostTask(
      FROM_HERE, base::Bind(&RunEventCallback, info, EPOLL_EVT_ERR));
}

}  // namespace net
