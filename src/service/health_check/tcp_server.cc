/*
 * Runs a TCP server on one listener thread that waits in epoll for new connections, incoming data
 * and a wake-up message. start launches epoll_routine, which opens a listening socket per entry of
 * handlers; AcceptFrom and Serve then pass connections to the handler of the address they came in
 * on, and End undoes what AcceptFrom set up. stop sends the message over a socket pair and joins
 * the thread. The descriptors and their bookkeeping belong to the listener thread, so other
 * threads see just the atomic counts.
 */
#include "service/health_check/tcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/health_check/system_calls.h"

namespace health_check {
namespace {

constexpr std::string_view kCancelMessage = "CANCEL";
constexpr int kEventsPerWait = 5;

using Handler = std::shared_ptr<TcpConnectionHandler>;
using Clock = std::chrono::steady_clock;

}  // namespace

class TcpServer::Impl {
 public:
  // Datagrams keep their bounds, so is_recv_cancel reads one message whole. The pair outlives a
  // run, which lets the server start again after a stop.
  Impl() { Socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, wake_up_); }

  ~Impl() {
    // The thread must be gone before its wake-up socket is closed, and a std::thread destroyed
    // while joinable would end the process.
    stop();
    Close(wake_up_[0]);
    Close(wake_up_[1]);
  }

  bool is_running() const { return thread_.joinable(); }

  void start() {
    if (!is_running()) thread_ = std::thread(&Impl::epoll_routine, this);
  }

  void stop() {
    if (!is_running()) return;
    // A run takes exactly one message, which its listener reads before it ends, so none is left to
    // cancel the next run. A handler must not call this: the thread would join itself.
    notify_cancel_thread();
    thread_.join();
  }

  std::map<std::pair<std::string, int>, Handler> handlers;
  Limits limits;

  Counts counts() const {
    return {.held = held_count_.load(), .replaced = replaced_.load(), .idle = idle_.load()};
  }

 private:
  // An accepted connection, in the order of acceptance.
  struct Held {
    std::list<int>::iterator place;
    Clock::time_point last_heard;
  };

  void epoll_routine();
  void init_listenfds();
  void init_epoll();
  void AcceptFrom(int listen_fd);
  void Serve(int fd, uint32_t events);
  void End(int fd);
  // Closes the connections that have been silent too long; the wait until the next one is due.
  int CloseSilentOnes();
  void close_all_fds();

  [[nodiscard]] bool add_fd_events_to_epoll(int fd, uint32_t events) {
    epoll_event event{.events = events, .data = {.fd = fd}};
    return Epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  }

  void remove_fd_from_epoll(int fd) {
    if (!Epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr)) err_sys("epoll_ctl error");
  }

  void notify_cancel_thread() { Write(wake_up_[1], kCancelMessage.data(), kCancelMessage.size()); }

  bool is_recv_cancel() {
    char message[128];
    const ssize_t length = read(wake_up_[0], message, sizeof message);
    return length > 0 && std::string_view(message, length) == kCancelMessage;
  }

  std::thread thread_;
  int wake_up_[2] = {-1, -1};

  // Listener thread only; empty between its runs.
  int epoll_fd_ = -1;
  std::set<int> listen_fds_;
  std::unordered_map<int, Handler> handler_by_fd_;
  std::list<int> oldest_first_;
  std::unordered_map<int, Held> held_;

  std::atomic<size_t> held_count_ = 0;
  std::atomic<size_t> replaced_ = 0;
  std::atomic<size_t> idle_ = 0;
};

void TcpServer::Impl::epoll_routine() {
  init_listenfds();
  init_epoll();
  for (;;) {
    epoll_event events[kEventsPerWait];
    // CloseSilentOnes runs before the wait and yields its timeout. An interrupted wait gives -1,
    // so the loop below is skipped and the timeout is worked out afresh.
    const int count = Epoll_wait(epoll_fd_, events, kEventsPerWait, CloseSilentOnes());
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_up_[0]) {
        if (is_recv_cancel()) return close_all_fds();
      } else if (listen_fds_.contains(fd)) {
        AcceptFrom(fd);
      } else {
        Serve(fd, events[i].events);
      }
    }
  }
}

void TcpServer::Impl::init_listenfds() {
  for (const auto& [address, handler] : handlers) {
    const auto& [host, port] = address;
    const int fd =
        Tcp_listen(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), nullptr);
    listen_fds_.insert(fd);
    handler_by_fd_[fd] = handler;
  }
}

void TcpServer::Impl::init_epoll() {
  epoll_fd_ = Epoll_create(kEventsPerWait);
  bool added = add_fd_events_to_epoll(wake_up_[0], EPOLLIN);
  for (int fd : listen_fds_) added = added && add_fd_events_to_epoll(fd, EPOLLIN);
  if (!added) err_sys("epoll_ctl error");
}

void TcpServer::Impl::AcceptFrom(int listen_fd) {
  const int fd = Accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;
  const Handler handler = handler_by_fd_.at(listen_fd);
  if (!handler->setup(fd)) return Close(fd);
  if (!add_fd_events_to_epoll(fd, EPOLLIN | EPOLLRDHUP)) {
    handler->finish(fd);
    return Close(fd);
  }
  // Comes after the steps that can fail, so a connection that is not kept costs no older one its
  // place. With a limit of 2 and 2 held, the oldest goes and the count is 2 again. A limit of 0
  // counts as 1, so front() has an element.
  if (held_.size() >= std::max<size_t>(limits.connections, 1)) {
    ++replaced_;
    End(oldest_first_.front());
  }
  handler_by_fd_[fd] = handler;
  held_[fd] = {.place = oldest_first_.insert(oldest_first_.end(), fd), .last_heard = Clock::now()};
  held_count_ = held_.size();
}

void TcpServer::Impl::Serve(int fd, uint32_t events) {
  // An accept earlier in the same wait may have closed this one for a newer connection.
  if (!held_.contains(fd)) return;
  TcpConnectionHandler& handler = *handler_by_fd_.at(fd);
  if (!(events & EPOLLRDHUP) && handler.handle(fd)) {
    // The place in oldest_first_ stays as it is: a busy connection escapes the idle limit but not
    // replacement.
    held_.at(fd).last_heard = Clock::now();
    return;
  }
  End(fd);
}

// The order matters: finish sees a descriptor that is still open, and the place is read from held_
// before the entry goes. fd is a copy, as AcceptFrom passes the front of the list that is erased
// here.
void TcpServer::Impl::End(int fd) {
  handler_by_fd_.at(fd)->finish(fd);
  remove_fd_from_epoll(fd);
  Close(fd);
  handler_by_fd_.erase(fd);
  oldest_first_.erase(held_.at(fd).place);
  held_.erase(fd);
  held_count_ = held_.size();
}

int TcpServer::Impl::CloseSilentOnes() {
  const Clock::time_point now = Clock::now();
  // Collected first, because End erases from held_ and would spoil the iterator of the loop.
  std::vector<int> silent;
  Clock::time_point next_due = Clock::time_point::max();
  for (const auto& [fd, held] : held_) {
    // With an idle limit of 10 s and a connection last heard 4 s ago, it is due in 6 s and the
    // wait is at most 6000 ms.
    const Clock::time_point due = held.last_heard + limits.idle;
    if (due <= now) {
      silent.push_back(fd);
    } else {
      next_due = std::min(next_due, due);
    }
  }
  idle_ += silent.size();
  for (int fd : silent) End(fd);
  // No connection is left to time out, so epoll waits without a limit.
  if (next_due == Clock::time_point::max()) return -1;
  // Rounded up, so that the wait does not end just before the connection is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_due - now).count());
}

void TcpServer::Impl::close_all_fds() {
  for (const auto& [fd, handler] : handler_by_fd_) {
    // Listening sockets never went through setup, so they get no finish.
    if (!listen_fds_.contains(fd)) handler->finish(fd);
    Close(fd);
  }
  handler_by_fd_.clear();
  listen_fds_.clear();
  oldest_first_.clear();
  held_.clear();
  held_count_ = 0;
  Close(std::exchange(epoll_fd_, -1));
}

TcpServer::TcpServer() : impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() = default;

void TcpServer::add_handler(const std::string& host, int port, Handler handler) {
  impl_->handlers[{host, port}] = std::move(handler);
}

Handler TcpServer::find_handler(const std::string& host, int port) const {
  const auto entry = impl_->handlers.find({host, port});
  return entry == impl_->handlers.end() ? nullptr : entry->second;
}

void TcpServer::remove_handler(const std::string& host, int port) {
  impl_->handlers.erase({host, port});
}

void TcpServer::clear_all_handlers() { impl_->handlers.clear(); }

void TcpServer::set_limits(const Limits& limits) { impl_->limits = limits; }

TcpServer::Counts TcpServer::counts() const { return impl_->counts(); }

bool TcpServer::is_running() const { return impl_->is_running(); }

void TcpServer::start() { impl_->start(); }

void TcpServer::stop() { impl_->stop(); }

}  // namespace health_check
