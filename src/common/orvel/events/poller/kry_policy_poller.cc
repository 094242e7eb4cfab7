#include "common/orvel/events/poller/kry_policy_poller.h"

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "include/orvel/mutex.h"

namespace kry {
namespace {

constexpr int kMaxEventsPerPass = 200;
constexpr uint32_t kWatchedEvents = EPOLLIN | EPOLLET;

// One change of the instance's watch list, for descriptor `fd`.
int Control(int epfd, int operation, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return LumoEpollCtl(epfd, operation, fd, &event);
}

constexpr auto kCancelRetry = std::chrono::milliseconds(1);

}  // namespace

struct KryPolicyPoller::PollState {
  explicit PollState(int timeout_ms) : wait_timeout_ms(timeout_ms) {}

  void Dispatch(int fd, uint32_t events) {
    KryPolicyObserver* observer = nullptr;
    {
      kry::StackLock lock(mutex);
      if (const auto found = observers.find(fd); found != observers.end()) {
        observer = found->second;
      }
    }
    if (observer) observer->OnEpollEvent(fd, events);
    VLOG(1) << "DispatchEpollEvent"
            << " fd: " << fd << " events: " << std::hex << events;
  }

  std::atomic<int> epfd = 0;
  kry::Mutex mutex{kry::Mutex::kDefaultKind};  // Guards the observers only.
  std::map<int, KryPolicyObserver*> observers;
  base::MessageLoop* loop = nullptr;
  const int wait_timeout_ms;

  // A pass uses the epoll descriptor only while it is inside, so Stop closes it once no pass is.
  std::mutex pass_mutex;
  std::condition_variable pass_left;
  std::atomic<bool> stopped = false;
  bool in_pass = false;  // Under pass_mutex.
};

KryPolicyPoller::KryPolicyPoller()
    : state_(std::make_shared<PollState>(PolicyPollerWaitTimeout.get())) {
  Start();
}

KryPolicyPoller::~KryPolicyPoller() { Stop(); }

void KryPolicyPoller::Start() {
  state_->loop = tesk_main_loop_get(MODULE_KRYD_POLICY_SYNCHOR_RECV);
  CHECK(state_->loop) << "the module threads must run before a policy poller starts";
  state_->epfd = LumoEpollCreate(1);
  state_->loop->PostTask(FROM_HERE, [state = state_] { Poll(state); });
  VLOG(1) << "Start"
          << " epfd: " << state_->epfd << " this: " << this;
}

void KryPolicyPoller::Stop() {
  PollState& state = *state_;
  std::unique_lock lock(state.pass_mutex);
  if (state.stopped.exchange(true)) return;
  // An observer that stops the poller is inside the pass, which ends when it returns.
  const bool on_poll_thread = base::MessageLoop::current() == state.loop;
  while (state.in_pass && !on_poll_thread) {
    lock.unlock();
    // Only an armed wait is released, so this is repeated until the pass has left.
    LumoEpollWaitCancel(state.epfd);
    lock.lock();
    state.pass_left.wait_for(lock, kCancelRetry, [&] { return !state.in_pass; });
  }
  const int epfd = state.epfd.exchange(0);
  lock.unlock();
  if (epfd > 0) LumoClose(epfd);
}

void KryPolicyPoller::Poll(const std::shared_ptr<PollState>& state) {
  {
    std::lock_guard lock(state->pass_mutex);
    if (state->stopped) return;
    state->in_pass = true;
  }
  const int epfd = state->epfd;
  LumoEpollStartWait(epfd);
  epoll_event events[kMaxEventsPerPass];
  const int count = LumoEpollWait(epfd, events, kMaxEventsPerPass, state->wait_timeout_ms, nullptr);
  VLOG(1) << "Poll"
          << " LumoEpollWait n: " << count;
  for (int i = 0; i < count && !state->stopped; ++i) {
    const int fd = events[i].data.fd;
    const uint32_t mask = events[i].events;
    if (mask & EPOLLIN) {
      state->Dispatch(fd, mask);
    } else {
      VLOG(0) << "Poll"
              << "unknown fd or event, fd: " << fd << " event: " << std::hex << mask;
    }
  }
  {
    std::lock_guard lock(state->pass_mutex);
    state->in_pass = false;
    state->pass_left.notify_all();
    if (state->stopped) return;
  }
  // Only an instance that is not open fails, and the next pass would fail at once too.
  if (count < 0) {
    LOG(ERROR) << "Poll"
               << " no epoll instance, epfd: " << epfd << ", polling ends";
    return;
  }
  state->loop->PostTask(FROM_HERE, [state] { Poll(state); });
}

int KryPolicyPoller::AddObserver(int fd, KryPolicyObserver* observer) {
  VLOG(1) << "AddObserver"
          << " fd: " << fd << " observer: " << observer << " this: " << this;
  const int epfd_ = state_->epfd;
  CHECK(epfd_);
  bool filed = false;
  {
    kry::StackLock lock(state_->mutex);
    filed = state_->observers.try_emplace(fd, observer).second;
  }
  const int result = Control(epfd_, EPOLL_CTL_ADD, fd, kWatchedEvents);
  VLOG(1) << "AddObserver"
          << " LumoEpollCtl ret: " << result << " fd: " << fd;
  // Filed for a descriptor that is not watched, it would take the events of the next owner.
  if (result != 0 && filed) {
    kry::StackLock lock(state_->mutex);
    const auto found = state_->observers.find(fd);
    if (found != state_->observers.end() && found->second == observer) {
      state_->observers.erase(found);
    }
  }
  return result;
}

int KryPolicyPoller::RemoveObserver(int fd) {
  VLOG(1) << "RemoveObserver"
          << " fd: " << fd;
  const int epfd_ = state_->epfd;
  CHECK(epfd_);
  {
    kry::StackLock lock(state_->mutex);
    state_->observers.erase(fd);
  }
  const int result = Control(epfd_, EPOLL_CTL_DEL, fd, EPOLLIN);
  VLOG(1) << "RemoveObserver"
          << "LumoEpollCtl ret: " << result << " fd: " << fd;
  return result;
}

void KryPolicyPoller::DispatchEpollEvent(int fd, uint32_t events) { state_->Dispatch(fd, events); }

}  // namespace kry
