#include "common/appSocket/poll/lumo_socket_select_helper.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/util/log_categories.h"

namespace {

LumoFdSet CopyOf(const LumoFdSet* set) { return set ? *set : LumoFdSet(); }

int Deliver(LumoFdSet result, LumoFdSet* set) {
  if (!set) return 0;
  *set = std::move(result);
  return static_cast<int>(set->size());
}

std::string DumpSet(const LumoFdSet& set) {
  constexpr size_t kLongestUncut = 1024 - 16;
  std::string text = "totalSize:" + std::to_string(set.size()) + " (";
  for (const int fd : set) {
    text += std::to_string(fd) + " , ";
    if (text.size() > kLongestUncut) return text + "...)";
  }
  return text + ")";
}

}  // namespace

int LumoSocketSelectHelper::DoSelect(int /*nfds*/, SELECT_PARAM* param) const {
  const SelectSets in{CopyOf(param->read_set), CopyOf(param->write_set), CopyOf(param->except_set)};
  SelectSets out;
  PollStatusMap sockets;
  DumpDoSelectInfor("DoSelect begin", param);
  FillAllPollerInforByFdSet(in.read, SocketPoller::kWatchRead, out.except, sockets);
  FillAllPollerInforByFdSet(in.write, SocketPoller::kWatchWrite, out.except, sockets);
  DumpAllFdStatusInfor(sockets);
  SocketMulitPollerHelper(manager_).doMultiPoll(in, out, sockets, param->timeout_ms);
  const int count = CopySelectResult(param, std::move(out));
  DumpDoSelectInfor("DoSelect end", param);
  return count;
}

int LumoSocketSelectHelper::DoSelectCancel(int fd, base::MessageLoop* loop) const {
  const auto socket = manager_->GetSocketInfor(fd);
  return socket ? socket->CancelPoller(loop) : -1;
}

void LumoSocketSelectHelper::FillAllPollerInforByFdSet(const LumoFdSet& set, uint32_t event,
                                                       LumoFdSet& except_out,
                                                       PollStatusMap& sockets) const {
  CHECK(event == SocketPoller::kWatchRead || event == SocketPoller::kWatchWrite)
      << "LumoSocketSelectHelper::FillAllPollerInforByFdSet event error";
  for (const int fd : set) {
    PolledSocket polled = GetPollerStatusByFd(fd, except_out);
    if (!polled.socket) continue;
    sockets.try_emplace(fd, std::move(polled)).first->second.word |= event;
  }
}

PolledSocket LumoSocketSelectHelper::GetPollerStatusByFd(int fd, LumoFdSet& except_out) const {
  PolledSocket polled{.socket = manager_->GetSocketInfor(fd)};
  if (polled.socket) {
    polled.word = polled.socket->GetPollerStatus();
  } else {
    except_out.insert(fd);
  }
  return polled;
}

int LumoSocketSelectHelper::CopySelectResult(SELECT_PARAM* param, SelectSets results) {
  return Deliver(std::move(results.read), param->read_set) +
         Deliver(std::move(results.write), param->write_set) +
         Deliver(std::move(results.except), param->except_set);
}

void LumoSocketSelectHelper::DumpDoSelectInfor(const char* description, const SELECT_PARAM* param) {
  const LogItem& log = g_LogSocketMulitPoller;
  LOG_CATEGORY(log, "LumoSocketSelectHelper::DumpDoSelectInfor begin ,desc %s", description);
  if (param->read_set) LOG_CATEGORY(log, "rSet dump:%s", DumpSet(*param->read_set).c_str());
  if (param->write_set) LOG_CATEGORY(log, "wSet dump:%s", DumpSet(*param->write_set).c_str());
  LOG_CATEGORY(log, "LumoSocketSelectHelper::DumpDoSelectInfor end: desc %s", description);
}

void LumoSocketSelectHelper::DumpAllFdStatusInfor(const PollStatusMap& sockets) {
  if (!g_LogSocketMulitPoller) return;
  for (const auto& [fd, polled] : sockets) {
    const uint32_t word = polled.word;
    LOG_CATEGORY(g_LogSocketMulitPoller,
                 "DumpAllFdStatusInfor fd=%d,status = 0x%x , %s, %s, %s, %s", fd, word,
                 SocketPoller::IsSocketCanRead(word) ? "InEventOn" : "NoInEvent",
                 SocketPoller::IsSocketCanWrite(word) ? "OutEventOn" : "NoOutEvent",
                 SocketPoller::NeedWatchReadEvent(word) ? "WatchInEvent" : "NoWatchInEvent",
                 SocketPoller::NeedWatchWriteEvent(word) ? "WatchOutEvent" : "NoWatchOutEvent");
  }
}
