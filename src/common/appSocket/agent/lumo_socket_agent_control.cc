#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log_hex.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/appSocket/socket/socket_errors.h"

namespace {

constexpr std::chrono::milliseconds kClosePollInterval{1};
constexpr char kNoSocket[] = "Warning, socket is not available";
constexpr char kNoSocketObject[] = "no available socket object";

int FailWithoutSocket(int fd, const char* operation, const char* text = kNoSocket) {
  SOCKET_LOG_LINE(true, "Error", fd, operation) << text;
  return FailWith(EBADF);
}

int FailOnClosingSocket(int fd, const char* operation) {
  SOCKET_LOG_LINE(true, "Error", fd, operation) << "socket is closing, errno=" << ECONNRESET;
  return FailWith(ECONNRESET);
}

// The family is left to the manager. Nothing for an address that ends before its host id does.
std::optional<uint32_t> HostIdOf(const sockaddr* address, socklen_t length) {
  sockaddr_in ipv4{};
  constexpr size_t kEndOfHostId = offsetof(sockaddr_in, sin_addr) + sizeof(ipv4.sin_addr);
  if (!address || length < kEndOfHostId) return std::nullopt;
  std::memcpy(&ipv4, address, kEndOfHostId);
  return ntohl(ipv4.sin_addr.s_addr);
}

}  // namespace

// Connections.

int LumoSocketAgent::Bind(int fd, const sockaddr* address, socklen_t length) {
  const std::optional<uint32_t> host_id = HostIdOf(address, length);
  SOCKET_LOG_DEBUG(fd) << "host_id: 0x" << base::Hex{host_id.value_or(0)};
  const auto socket = GetSocketObj(fd);
  if (!socket) return FailWithoutSocket(fd, __func__, "Warning, not find socket object");
  if (!host_id) {
    SOCKET_LOG_ERROR(fd) << "address error";
    socket->SetSocketErrorInfor(EINVAL);
    return -1;
  }
  LumoSocketManager* manager = FindManagerOfHost(*host_id);
  if (!manager) {
    SOCKET_LOG_ERROR(fd) << "ERROR, host_id not found in host_socketmanager_map_, host_id: 0x"
                         << base::Hex{*host_id};
    return FailWith(EBADF);
  }
  const int result = manager->Bind(socket, address, length);
  SOCKET_LOG_DEBUG(fd) << "ret = " << result << ", errno=" << errno
                       << ", socket_manager=" << manager
                       << ", thread_id=" << std::this_thread::get_id();
  return result;
}

int LumoSocketAgent::Connect(int fd, const sockaddr* address, socklen_t length) {
  const auto socket = GetSocketObj(fd);
  return socket ? socket->Connect(address, length) : FailWithoutSocket(fd, __func__);
}

int LumoSocketAgent::Listen(int fd, int backlog) {
  const auto socket = GetSocketObj(fd);
  if (!socket) return FailWithoutSocket(fd, __func__);
  if (socket->IsClosingOrTimeWait()) {
    SOCKET_LOG_ERROR(fd) << "Listen wait and found socket is waiting close return -1 ...";
    return FailWith(EINVAL);
  }
  return socket->Listen(backlog);
}

int LumoSocketAgent::Accept(int fd, sockaddr* address, socklen_t* length) {
  SOCKET_LOG_INFO(fd) << "LumoSocketAgent::Accept start....";
  const auto listener = GetSocketObj(fd);
  if (!listener) return FailWithoutSocket(fd, __func__);
  std::shared_ptr<LumoBaseSocket> accepted;
  const int new_fd = listener->Accept(&accepted);
  if (new_fd < 1) return new_fd;
  SOCKET_LOG_INFO(fd) << " new fd=" << new_fd << ", p_new_socket=" << accepted
                      << ", thread_id=" << std::this_thread::get_id();

  const net::IPEndPoint remote = accepted->GetRemoteAddress();
  if (!address || !length || WriteSocketAddress(remote, address, length)) return new_fd;
  SOCKET_LOG_ERROR(fd) << "failed because of addr error, remote_addr=" << remote.ToString();
  // The caller never learns the descriptor, so nobody else could close it.
  Close(new_fd);
  return FailWith(EINVAL);
}

// Closing.

int LumoSocketAgent::Close(int fd) {
  const std::shared_ptr<SocketBaseObject> object = GetSocketBaseObj(fd);
  if (!object) return FailWith(EBADF);
  if (!IsLumoSocket(object->GetDomain())) {
    if (object->GetDomain() == kLumoEpollDomain) EpollClose(fd);
    return RemoveSocketBaseObj(fd);
  }

  const auto socket = std::static_pointer_cast<LumoBaseSocket>(object);
  const bool closed_by_peer = socket->GetSocketStatus() == SOCKET_CLOSE_WAITING;
  SOCKET_LOG_INFO(fd) << (closed_by_peer ? " begin , socket status in remote close" : " begin ");
  socket->OnClosedByApplication();
  if (!socket->CanClose()) {
    socket->StopReading();
    socket->WatchClose();
    if (socket->IsNonblocking()) return 0;
    SOCKET_LOG_INFO(fd) << "waiting for socket buffer data send..., ";
    // No event says that a ring is empty: a socket is writable long before that.
    while (!socket->CanClose()) std::this_thread::sleep_for(kClosePollInterval);
  }
  return FinishClose(socket);
}

void LumoSocketAgent::CloseAfterBufferEmpty(int fd) {
  const auto socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << "Warning, socket not available";
    return;
  }
  SOCKET_LOG_INFO(fd);
  if (!socket->IsClosedByApplication() || !socket->CanClose()) return;
  FinishClose(socket);
  SOCKET_LOG_INFO(fd) << "LumoSocketAgent::CloseAfterBufferEmpty, socket is closed";
}

int LumoSocketAgent::FinishClose(const std::shared_ptr<LumoBaseSocket>& socket) {
  if (!socket->ClaimClose()) return 0;
  int result = 0;
  if (LumoSocketManager* manager = socket->GetSocketManager()) {
    result = socket->CloseSocket();
    manager->RemoveSocket(socket);
  }
  RemoveSocketObj(socket->GetSocketFd());
  return result;
}

// Options.

int LumoSocketAgent::LumoFcntl(int fd, int command, int argument) {
  const auto socket = GetSocketObj(fd);
  if (!socket) return FailWithoutSocket(fd, __func__, kNoSocketObject);
  if (socket->IsClosingOrTimeWait()) return FailOnClosingSocket(fd, __func__);
  SOCKET_LOG_DEBUG(fd) << "cmd=" << command << " flag=" << argument;
  return socket->Fcntl(command, argument);
}

int LumoSocketAgent::LumoIoctl(int fd, int request, va_list arguments) {
  const auto socket = GetSocketObj(fd);
  if (!socket) return FailWithoutSocket(fd, __func__, kNoSocketObject);
  if (socket->IsClosingOrTimeWait()) return FailOnClosingSocket(fd, __func__);
  SOCKET_LOG_ERROR(fd) << " on fd=" << fd << " request=" << request;
  return socket->Ioctl(request, arguments);
}

int LumoSocketAgent::SetSockOpt(int fd, int level, int option, const void* value,
                                socklen_t length) {
  const auto socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << kNoSocket << " for fd=" << fd;
    return FailWith(EBADF);
  }
  const int result = socket->SetSockOpt(level, option, value, length);
  SOCKET_LOG_DEBUG(fd) << "ret=" << result << ", level=" << level << ", optname=" << option
                       << ", optlen=" << length << ", errno=" << errno;
  return result;
}

int LumoSocketAgent::GetSockOpt(int fd, int level, int option, void* value, socklen_t* length) {
  const auto socket = GetSocketObj(fd);
  if (!socket) return FailWithoutSocket(fd, __func__);
  const int result = socket->GetSockOpt(level, option, value, length);
  SOCKET_LOG_DEBUG(fd) << "ret=" << result << ", level=" << level << ", optname=" << option
                       << ", optlen=" << (length ? *length : 0) << ", errno=" << errno;
  return result;
}

std::shared_ptr<LumoBaseSocket> LumoSocketAgent::GetProxySocket(int fd) const {
  auto socket = GetSocketObj(fd);
  return socket && socket->GetSocketManager() && socket->IsOrvelProxySocket() ? socket : nullptr;
}

int LumoSocketAgent::SetSocketProxyServer(int fd, const sockaddr* address, socklen_t length) {
  const auto socket = GetProxySocket(fd);
  net::IPEndPoint server;
  if (!socket || !address || !server.FromSockAddr(address, length)) return -1;
  SOCKET_LOG_DEBUG(fd) << "server proxy addr:" << server.ToString();
  socket->SetProxyServerAddr(server);
  return 0;
}

int LumoSocketAgent::GetSocketProxyServer(int fd, sockaddr* address, socklen_t* length) {
  const auto socket = GetProxySocket(fd);
  const auto server = socket ? socket->GetProxyServerAddr() : std::nullopt;
  if (!server) return -1;
  if (!address || !length || !server->ToSockAddr(address, length)) {
    SOCKET_LOG_ERROR(fd) << "error, fd=" << fd << " addr:" << server->ToString();
    return -1;
  }
  SOCKET_LOG_INFO(fd) << " server proxy addr:" << server->ToString();
  return 0;
}

int LumoSocketAgent::GetSocketStreamID(int fd) {
  const auto socket = GetSocketObj(fd);
  if (!socket) return FailWithoutSocket(fd, __func__, kNoSocketObject);
  return static_cast<int>(socket->GetStreamId());
}

void LumoSocketAgent::RegisterSocketEvtCallback(int fd, const SocketEvtCallback& callback) {
  if (const auto socket = GetSocketObj(fd)) return socket->RegisterSocketEvtCallback(callback);
  FailWithoutSocket(fd, __func__);
}

void LumoSocketAgent::CancelSocketEvtCallback(int fd) {
  if (const auto socket = GetSocketObj(fd)) return socket->CancelSocketEvtCallback();
  FailWithoutSocket(fd, __func__);
}
