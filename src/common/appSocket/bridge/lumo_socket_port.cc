#include "common/appSocket/bridge/lumo_socket_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_errors.h"
#include "common/util/module_threads.h"
#include "include/orvel/mutex.h"

namespace {

constexpr size_t kSendChunk = 1000;
constexpr int kQuietZeroSends = 5;
constexpr char kReadyByte = 'd';
constexpr auto kCancelRetry = std::chrono::milliseconds(1);

// One paired socket. The same record is filed under both descriptors.
struct lumo_socket_infor {
  int std_fd;
  int lumo_fd;
  int pipe_read;  // Equal to std_fd.
  int pipe_write;
};

using InforMap = std::map<int, lumo_socket_infor>;

// Made by init_lumo_port and kept until the process ends.
InforMap* g_lumo_to_std_map_ = nullptr;
InforMap* g_std_to_lumo_map_ = nullptr;
// Standard descriptors whose close is under way: their pipe's read end is still open.
std::set<int>* g_closing_std_fds_ = nullptr;
kry::Mutex* g_lumo_fd_convert_mutex_ = nullptr;
base::MessageLoop* g_lumo_select_msg_loop_ = nullptr;

LumoSocketAgent& Agent() { return *LumoSocketAgent::GetInstance(); }

kry::Mutex& ConvertMutex() {
  CHECK(g_lumo_fd_convert_mutex_) << "init_lumo_port must come before any other bridge call";
  return *g_lumo_fd_convert_mutex_;
}

// One select call of the program, shared with its task on the service thread. The task's lumo
// select must end with the program's system select, or it keeps the only service thread.
struct SelectCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool ended = false;    // The program's select has returned.
  bool running = false;  // The task's lumo select has begun.
  bool done = false;
  std::vector<int> lumo_fds;  // What the task watches, to cancel it through.
};

void DrainPipe(int pipe_read) {
  char bytes[4];
  while (read(pipe_read, bytes, sizeof(bytes)) > 0) {
  }
}

void CloseQuietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// The lumo descriptor has been made and must not be lost when the pipe cannot be.
int FailPairing(int lumo_fd, int error) {
  Agent().Close(lumo_fd);
  return FailWith(error);
}

int create_pipe_fd(int lumo_fd) {
  if (lumo_fd < 1) return -1;
  int ends[2];
  if (pipe(ends) != 0) {
    VLOG(1) << "LumoSocket pipe create error";
    return FailPairing(lumo_fd, errno);
  }
  if (ends[0] >= FD_SETSIZE || ends[1] < 0) {
    CloseQuietly(ends[0]);
    CloseQuietly(ends[1]);
    return FailPairing(lumo_fd, EMFILE);
  }
  for (const int end : ends) fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
  const lumo_socket_infor infor{ends[0], lumo_fd, ends[0], ends[1]};
  kry::StackLock lock(ConvertMutex());
  (*g_lumo_to_std_map_)[lumo_fd] = infor;
  (*g_std_to_lumo_map_)[ends[0]] = infor;
  VLOG(0) << "LumoSocket return std_fd " << ends[0] << " lumo fd " << lumo_fd;
  return ends[0];
}

int getLumoFd(int std_fd) {
  kry::StackLock lock(ConvertMutex());
  const auto found = g_std_to_lumo_map_->find(std_fd);
  if (found != g_std_to_lumo_map_->end()) return found->second.lumo_fd;
  VLOG(0) << "getLumoFd failed ,std_fd=" << std_fd;
  return -1;
}

// The caller holds the mutex.
int getStdFd(int lumo_fd, int* pipe_write_end) {
  const auto found = g_lumo_to_std_map_->find(lumo_fd);
  if (found == g_lumo_to_std_map_->end()) {
    VLOG(0) << "getStdFd failed ,std_fd=" << lumo_fd;
    return -1;
  }
  if (pipe_write_end) *pipe_write_end = found->second.pipe_write;
  return found->second.std_fd;
}

bool IsLumoFd(int std_fd) {
  kry::StackLock lock(ConvertMutex());
  return g_std_to_lumo_map_->contains(std_fd);
}

// A blocking close waits for as long as the peer refuses data, so it runs outside the mutex. The
// pair leaves the maps first: no readiness byte can reach its pipe once it is closed. Until the
// read end is closed, under the mutex, the descriptor counts as closing, so that a second close
// cannot free its number for another file while this one still owns it.
void CloseLumoFd(int std_fd) {
  lumo_socket_infor infor{};
  {
    kry::StackLock lock(ConvertMutex());
    const auto found = g_std_to_lumo_map_->find(std_fd);
    if (found == g_std_to_lumo_map_->end()) return;
    infor = found->second;
    g_std_to_lumo_map_->erase(found);
    g_lumo_to_std_map_->erase(infor.lumo_fd);
    g_closing_std_fds_->insert(std_fd);
  }
  Agent().Close(infor.lumo_fd);
  close(infor.pipe_write);
  kry::StackLock lock(ConvertMutex());
  g_closing_std_fds_->erase(std_fd);
  close(infor.pipe_read);
}

int SetSize(int nfds) { return std::clamp(nfds, 0, FD_SETSIZE); }

// Paired descriptors only.
void convert_fdSet_to_hashSet(int nfds, const fd_set* set, LumoFdSet& lumo_fds) {
  kry::StackLock lock(ConvertMutex());
  for (int fd = 0; fd < SetSize(nfds); ++fd) {
    if (!FD_ISSET(fd, set)) continue;
    const auto found = g_std_to_lumo_map_->find(fd);
    if (found != g_std_to_lumo_map_->end()) lumo_fds.insert(found->second.lumo_fd);
  }
}

// Under the mutex, so that the byte never reaches a descriptor that a close has just freed.
void convert_hashSet_to_fdSet(int /*nfds*/, const LumoFdSet& lumo_fds, fd_set* set) {
  FD_ZERO(set);
  kry::StackLock lock(ConvertMutex());
  for (const int lumo_fd : lumo_fds) {
    int pipe_write = -1;
    const int std_fd = getStdFd(lumo_fd, &pipe_write);
    if (std_fd < 0) continue;
    FD_SET(std_fd, set);
    VLOG(3) << "lumo select return fd " << std_fd;
    const ssize_t written = write(pipe_write, &kReadyByte, 1);
    static_cast<void>(written);  // A full pipe is readable already.
  }
}

void DrainPairedPipes(int nfds, const fd_set& set) {
  kry::StackLock lock(ConvertMutex());
  for (int fd = 0; fd < SetSize(nfds); ++fd) {
    if (FD_ISSET(fd, &set) && g_std_to_lumo_map_->contains(fd)) DrainPipe(fd);
  }
}

void FinishCall(SelectCall& call) {
  std::lock_guard lock(call.mutex);
  call.done = true;
  call.finished.notify_all();
}

// On the service thread. Turns the readiness of the paired sockets into bytes in their pipes.
void LumoSocketSelect(const std::shared_ptr<SelectCall>& call, int nfds,
                      std::optional<fd_set> read_copy, std::optional<fd_set> write_copy,
                      std::optional<timeval> timeout) {
  LumoFdSet read_fds, write_fds, except_fds;
  if (read_copy) convert_fdSet_to_hashSet(nfds, &*read_copy, read_fds);
  if (write_copy) convert_fdSet_to_hashSet(nfds, &*write_copy, write_fds);
  // Bytes of earlier calls would end the program's select at once.
  if (read_copy) DrainPairedPipes(nfds, *read_copy);
  if (read_fds.empty() && write_fds.empty()) return FinishCall(*call);
  {
    std::lock_guard lock(call->mutex);
    if (call->ended) {
      call->done = true;
      return;
    }
    call->running = true;
    call->lumo_fds.assign(read_fds.begin(), read_fds.end());
    call->lumo_fds.insert(call->lumo_fds.end(), write_fds.begin(), write_fds.end());
  }
  const int result =
      Agent().Select(nfds, read_copy ? &read_fds : nullptr, write_copy ? &write_fds : nullptr,
                     &except_fds, timeout ? &*timeout : nullptr);
  VLOG(3) << "LumoSocketSelect return " << result;
  if (read_copy) convert_hashSet_to_fdSet(nfds, read_fds, &*read_copy);
  if (write_copy) convert_hashSet_to_fdSet(nfds, write_fds, &*write_copy);
  FinishCall(*call);
}

// Wakes the task's lumo select until it has returned. A cancel that comes before the select has
// registered with its sockets finds nothing to wake, so it is repeated.
void EndServiceSelect(SelectCall& call) {
  std::unique_lock lock(call.mutex);
  call.ended = true;
  while (call.running && !call.done) {
    const std::vector<int> lumo_fds = call.lumo_fds;
    lock.unlock();
    for (const int lumo_fd : lumo_fds) Agent().DoSelectCancel(lumo_fd, g_lumo_select_msg_loop_);
    lock.lock();
    call.finished.wait_for(lock, kCancelRetry, [&] { return call.done; });
  }
}

// Whether the program should read the paired descriptor: it has data, or will read an end or an
// error.
bool HasSomethingToRead(int lumo_fd) {
  const std::shared_ptr<LumoBaseSocket> socket = Agent().GetSocketObj(lumo_fd);
  if (!socket) return true;
  if (socket->GetAvailableDataSize() > 0) {
    VLOG(0) << " select lumoFd " << lumo_fd << " is set bit for read";
    return true;
  }
  if (socket->IsClosing()) return true;
  VLOG(1) << lumo_fd << " is not data for select---,clear it";
  return false;
}

}  // namespace

void init_lumo_port() {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    g_lumo_to_std_map_ = new InforMap;
    g_std_to_lumo_map_ = new InforMap;
    g_closing_std_fds_ = new std::set<int>;
    g_lumo_select_msg_loop_ = kry::create_message_loop("lumo_select_service");
    g_lumo_fd_convert_mutex_ = new kry::Mutex("lumo_fd_convert", kry::Mutex::kDefaultKind);
  });
}

int LumoSocket_port(int domain, int type, int protocol) {
  return create_pipe_fd(Agent().Socket(domain, type, protocol));
}

int LumoBind_port(int fd, const sockaddr* address, socklen_t length) {
  return Agent().Bind(getLumoFd(fd), address, length);
}

int LumoConnect_port(int fd, const sockaddr* address, socklen_t length) {
  VLOG(1) << "lumo connect ..." << fd;
  return Agent().Connect(getLumoFd(fd), address, length);
}

int LumoListen_port(int fd, int backlog) { return Agent().Listen(getLumoFd(fd), backlog); }

int LumoAccept_port(int fd, sockaddr* address, socklen_t* length) {
  return create_pipe_fd(Agent().Accept(getLumoFd(fd), address, length));
}

ssize_t LumoSend_port(int fd, const void* data, size_t length, int flags) {
  VLOG(1) << "Sent begin " << length << " on fd=" << fd;
  const auto* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  int zero_results = 0;
  int result = 0;
  while (sent != length) {
    size_t chunk = length - sent;
    if (chunk > kSendChunk) {
      VLOG(1) << "toSend = " << chunk;
      chunk = kSendChunk;
    }
    result = Agent().Send(getLumoFd(fd), bytes + sent, chunk, flags);
    if (result < 0) return sent > 0 ? static_cast<ssize_t>(sent) : -1;
    if (result == 0) {
      usleep(1000);
      if (++zero_results > kQuietZeroSends) VLOG(0) << "LumoSend blocked and try " << zero_results;
      continue;
    }
    sent += result;
  }
  VLOG(0) << "Sent return  " << result << " bytes";
  return static_cast<ssize_t>(sent);
}

int LumoReceive_port(int fd, void* buffer, size_t length, int flags) {
  VLOG(1) << "Lumo received begin " << length << " on fd=" << fd;
  const int lumo_fd = getLumoFd(fd);
  const int result = Agent().Receive(lumo_fd, buffer, length, flags);
  VLOG(0) << "LumoReceive socket fd " << fd << ":" << lumo_fd << " Received  end " << result
          << " bytes";
  return result;
}

int LumoSendTo_port(int fd, void* data, size_t length, unsigned flags, sockaddr* to,
                    socklen_t to_length) {
  return Agent().SendTo(getLumoFd(fd), data, length, flags, to, to_length);
}

int LumoRecvFrom_port(int fd, void* buffer, size_t length, unsigned flags, sockaddr* from,
                      socklen_t* from_length) {
  return Agent().RecvFrom(getLumoFd(fd), buffer, length, flags, from, from_length);
}

int LumoClose_port(int fd) {
  VLOG(0) << "lumo close ..." << fd;
  bool paired = false;
  {
    kry::StackLock lock(ConvertMutex());
    // Another thread closes it now.
    if (g_closing_std_fds_->contains(fd)) return FailWith(EBADF);
    paired = g_std_to_lumo_map_->contains(fd);
  }
  if (!paired) return close(fd);
  CloseLumoFd(fd);
  return 0;
}

int LumoFcntl_port(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const int argument = va_arg(arguments, int);
  va_end(arguments);
  if (!IsLumoFd(fd)) {
    VLOG(1) << "System Fcntl.., arg=" << argument << " fd=" << fd;
    return fcntl(fd, command, argument);
  }
  VLOG(1) << "LumoFcntl..., arg=" << argument << " fd=" << fd;
  if (command != F_SETFL) return 0;
  return Agent().LumoFcntl(getLumoFd(fd), F_SETFL, argument);
}

int LumoGetSockOpt_port(int fd, int level, int option, void* value, socklen_t* length) {
  if (!IsLumoFd(fd)) {
    VLOG(1) << "System GetSockOpt...";
    return getsockopt(fd, level, option, value, length);
  }
  VLOG(1) << "LumoGetSockOpt...";
  return Agent().GetSockOpt(getLumoFd(fd), option, static_cast<unsigned*>(value));
}

int LumoSetSockOpt_port(int fd, int level, int option, const void* value, socklen_t length) {
  if (!IsLumoFd(fd)) {
    VLOG(1) << "System SetSockOpt...";
    return setsockopt(fd, level, option, value, length);
  }
  VLOG(1) << "LumoSetSockOpt...";
  return Agent().SetSockOpt(getLumoFd(fd), option, static_cast<const unsigned*>(value));
}

int LumoSelect_port(int nfds, fd_set* read_set, fd_set* write_set, fd_set* except_set,
                    timeval* timeout) {
  VLOG(3) << "Selecting " << nfds;
  CHECK(g_lumo_select_msg_loop_) << "init_lumo_port must come before any other bridge call";
  const auto copy = [](const auto* value) { return value ? std::optional(*value) : std::nullopt; };
  auto call = std::make_shared<SelectCall>();
  g_lumo_select_msg_loop_->PostTask(
      FROM_HERE, [call, nfds, read_copy = copy(read_set), write_copy = copy(write_set),
                  timeout_copy = copy(timeout)] {
        LumoSocketSelect(call, nfds, read_copy, write_copy, timeout_copy);
      });
  if (write_set) FD_ZERO(write_set);

  int ready = select(nfds, read_set, nullptr, except_set, timeout);
  const int select_error = errno;
  VLOG(3) << "std select returned=" << ready;
  EndServiceSelect(*call);
  if (ready < 0) return FailWith(select_error);

  if (read_set) {
    for (int fd = 0; fd < SetSize(nfds); ++fd) {
      if (!FD_ISSET(fd, read_set)) continue;
      // Under the mutex, so that a close cannot give the number to another file meanwhile.
      kry::StackLock lock(ConvertMutex());
      const auto paired = g_std_to_lumo_map_->find(fd);
      if (paired == g_std_to_lumo_map_->end()) continue;
      if (!HasSomethingToRead(paired->second.lumo_fd)) {
        FD_CLR(fd, read_set);
        if (ready > 0) --ready;
      }
      DrainPipe(fd);
    }
  }
  if (write_set) {
    for (int fd = 0; fd < SetSize(nfds); ++fd) FD_SET(fd, write_set);
  }
  return ready;
}

ssize_t stdSend_port(int fd, const void* data, size_t length, int flags) {
  VLOG(1) << "Sending via system socket";
  const ssize_t result = send(fd, data, length, flags);
  VLOG(1) << "StdSend end " << result << " bytes";
  return result;
}

ssize_t stdReceive_port(int fd, void* buffer, size_t length, int flags) {
  VLOG(1) << "Receving via system socket";
  const ssize_t result = recv(fd, buffer, length, flags);
  VLOG(1) << "stdRecv end " << result << " bytes";
  return result;
}
