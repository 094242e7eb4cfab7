#include <algorithm>
#include <climits>

#include "base/message_loop/message_loop.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/epoll/lumo_socket_epoll_helper.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/poll/select_param.h"

namespace {

// Saturates, or a very long time-out would wrap into none at all.
int ToMilliseconds(const timeval& timeout) {
  const auto to_int = [](int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
  };
  return to_int(int64_t{to_int(timeout.tv_sec)} * 1000 + timeout.tv_usec / 1000);
}

}  // namespace

int LumoSocketAgent::Select(int nfds, LumoFdSet* read_set, LumoFdSet* write_set,
                            LumoFdSet* except_set, const timeval* timeout) {
  const LumoFdSet* first_set = read_set && !read_set->empty() ? read_set : write_set;
  if (!first_set || first_set->empty()) return -1;
  LumoSocketManager* manager = GetSocketManager(*first_set->begin());
  if (!manager) return -1;
  SELECT_PARAM param{.message_loop = base::MessageLoop::current(),
                     .read_set = read_set,
                     .write_set = write_set,
                     .except_set = except_set,
                     .timeout_ms = timeout ? ToMilliseconds(*timeout) : SELECT_PARAM::kNoTimeout};
  return manager->DoSelect(nfds, &param);
}

int LumoSocketAgent::DoSelectCancel(int fd, base::MessageLoop* loop) {
  LumoSocketManager* manager = GetSocketManager(fd);
  return manager ? manager->DoSelectCancel(fd, loop) : 0;
}

int LumoSocketAgent::EpollCreate(int size) { return epoll_helper_->EpollCreate(size); }

int LumoSocketAgent::EpollClose(int epfd) { return epoll_helper_->EpollClose(epfd); }

int LumoSocketAgent::EpollCtl(int epfd, int operation, int fd, epoll_event* event) {
  return epoll_helper_->EpollCtl(epfd, operation, fd, event);
}

int LumoSocketAgent::EpollStartWait(int epfd) { return epoll_helper_->EpollStartWait(epfd); }

int LumoSocketAgent::EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms,
                               int* count) {
  return epoll_helper_->EpollWait(epfd, events, max_events, timeout_ms, count);
}

int LumoSocketAgent::EpollWaitCancel(int epfd) { return epoll_helper_->EpollWaitCancel(epfd); }
