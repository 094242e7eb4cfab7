#include "common/appSocket/poll/socket_mulit_poller_helper.h"

#include "base/message_loop/message_loop.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/poll/socke_poller_sync_object.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/util/log_categories.h"

int SocketMulitPollerHelper::doMultiPoll(const SelectSets& in, SelectSets& out,
                                         PollStatusMap& sockets, int timeout_ms) {
  int count = GetSelectedCount(in, out, sockets);
  LOG_CATEGORY(g_LogSocketMulitPoller,
               "SocketMulitPollerHelper::doMultiPoll query first and  got count=%d ,timeout_ms=%d",
               count, timeout_ms);
  // Without a socket nothing could end the wait.
  if (count == 0 && !sockets.empty()) {
    const auto waiter = CreateSyncObject(timeout_ms);
    SetMultiSocketPoller(waiter.get(), sockets, in.except, out.except);
    const int result = waiter->Wait();
    LOG_CATEGORY(g_LogSocketMulitPoller,
                 "SocketMulitPollerHelper::doMultiPoll wait got out ,ret=%d", result);
    RemoveAndUpdateSocketPoller(waiter.get(), sockets);
    count = GetSelectedCount(in, out, sockets);
  }
  LOG_CATEGORY(g_LogSocketMulitPoller,
               "SocketMulitPollerHelper::doMultiPoll end and got count=%d ,timeout_ms=%d", count,
               timeout_ms);
  return count;
}

std::unique_ptr<SockePollerSyncObject> SocketMulitPollerHelper::CreateSyncObject(int timeout_ms) {
  return std::make_unique<SockePollerSyncObject>(base::MessageLoop::current(), timeout_ms);
}

int SocketMulitPollerHelper::GetSelectedCount(const SelectSets& in, SelectSets& out,
                                              const PollStatusMap& sockets) {
  int count = 0;
  for (const auto& [fd, polled] : sockets) {
    if (SocketPoller::IsSocketCanRead(polled.word) && in.read.contains(fd)) {
      count += out.read.insert(fd).second;
    }
    if (SocketPoller::IsSocketCanWrite(polled.word) && in.write.contains(fd)) {
      count += out.write.insert(fd).second;
    }
  }
  return count;
}

// A socket that has been closed is readable and writable, so registering with it ends the wait.
void SocketMulitPollerHelper::SetMultiSocketPoller(SockePollerSyncObject* waiter,
                                                   const PollStatusMap& sockets,
                                                   const LumoFdSet& except_in,
                                                   LumoFdSet& except_out) const {
  for (const auto& [fd, polled] : sockets) {
    if (except_in.contains(fd) && manager_->GetSocketInfor(fd) != polled.socket) {
      except_out.insert(fd);
    }
    if (polled.socket->doPoller(waiter, polled.word) <= 0) continue;
    LOG_CATEGORY(
        g_LogSocketMulitPoller,
        "SocketMulitPollerHelper::SetMultiSocketPoller setting polling and found signal on ,fd=%d",
        fd);
    return;
  }
}

void SocketMulitPollerHelper::RemoveAndUpdateSocketPoller(SockePollerSyncObject* waiter,
                                                          PollStatusMap& sockets) {
  for (const auto& [fd, polled] : sockets) polled.socket->RemovePoller(waiter);
  UpdateMultiSocketStatus(sockets);
}

void SocketMulitPollerHelper::UpdateMultiSocketStatus(PollStatusMap& sockets) {
  for (auto& [fd, polled] : sockets) polled.word = polled.socket->GetPollerStatus();
}
