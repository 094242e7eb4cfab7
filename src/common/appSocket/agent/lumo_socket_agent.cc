#include "common/appSocket/agent/lumo_socket_agent.h"

#include <algorithm>
#include <utility>

#include "base/log_hex.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/epoll/lumo_socket_epoll_helper.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_errors.h"
#include "common/appSocket/socket/socket_factory.h"
#include "common/util/parameters.h"

// Never destroyed, because the protocol threads still run while the process exits.
LumoSocketAgent* LumoSocketAgent::GetInstance() {
  static LumoSocketAgent* const instance =
      new LumoSocketAgent(param_min_lumo_fd_number, param_max_lumo_fd_number);
  return instance;
}

LumoSocketAgent::LumoSocketAgent(int first_fd, int fd_limit)
    : pool_(first_fd, fd_limit),
      lumo_socket_array_(std::max(fd_limit, 0)),
      epoll_helper_(std::make_unique<LumoSocketEpollHelper>(this)) {
  SOCKET_LOG_ONCE_DEBUG(0) << "constructor: " << pool_.size();
}

LumoSocketAgent::~LumoSocketAgent() = default;

// Descriptors.

int LumoSocketAgent::AllocateSocketFd() {
  const int fd = pool_.Take();
  if (fd > 0) return fd;
  SOCKET_LOG_ERROR(0) << "Err: fd not available";
  return FailWith(EMFILE);
}

PeerDescriptor LumoSocketAgent::AllocatePeerSocketFd(PeerConnection connection) {
  const PeerDescriptor taken = pool_.TakeForPeer(connection, peer_share());
  if (taken.fd < 0 && !taken.beyond_share) SOCKET_LOG_ERROR(0) << "Err: fd not available";
  return taken;
}

// Peers get up to the share, and past it each host its first few until peers hold their part of
// the pool (PeerShare says who gets more). Whatever the setting, a quarter of the pool stays the
// application's.
PeerShare LumoSocketAgent::peer_share() const {
  constexpr size_t kApplicationPart = 4;
  const auto share = static_cast<size_t>(std::max(param_peer_socket_share.get(), 0));
  const size_t most = pool_.capacity() - pool_.capacity() / kApplicationPart;
  return {.share = std::min(share, most), .limit = share == 0 ? 0 : most};
}

void LumoSocketAgent::ReleaseSockectFd(int fd) { pool_.GiveBack(fd); }

int LumoSocketAgent::Socket(int domain, int type, int protocol) {
  const int fd = AllocateSocketFd();
  if (fd < 0) {
    LOG(WARNING) << "failed to allocate socket fd, socket_fd=" << fd;
    return FailWith(EMFILE);
  }
  if (IsLumoSocket(domain)) {
    SOCKET_LOG_DEBUG(fd) << "__domain=" << domain << ", __type=" << type
                         << ", _protocol=" << protocol;
  }
  return CreateEntry(fd, domain, type, protocol);
}

int LumoSocketAgent::Socket(int fd, int domain, int type, int protocol) {
  if (pool_.Take(fd)) return CreateEntry(fd, domain, type, protocol);
  SOCKET_LOG_ERROR(fd) << "invalid fd, lumo_socket_array_.size()=" << lumo_socket_array_.size();
  return FailWith(EMFILE);
}

int LumoSocketAgent::CreateEntry(int fd, int domain, int type, int protocol) {
  int result = -1;
  if (!IsLumoSocket(domain)) {
    result = AddSocketBaseObj(fd, CreateSocketBaseObj(domain, type, protocol));
  } else if (const auto socket = CreateLumoSocket(fd, domain, type, protocol)) {
    result = AddSocketObj(socket);
  } else {
    SOCKET_LOG_LINE(true, "Error", fd, "Socket") << "ERROR: CreateLumoSocket failed";
  }
  if (result != 0) {
    ReleaseSockectFd(fd);
    return FailWith(EMFILE);
  }
  SOCKET_LOG_LINE(g_LogSocketDebug.get() != 0, "Debug", fd, "Socket") << "allocate fd successfully";
  return fd;
}

std::shared_ptr<LumoBaseSocket> LumoSocketAgent::CreateLumoSocket(int fd, int domain, int type,
                                                                  int protocol) {
  std::shared_ptr<LumoBaseSocket> socket = MakeSocket(nullptr, domain, type, protocol);
  if (socket) socket->SetSocketFd(fd);
  return socket;
}

std::shared_ptr<SocketBaseObject> LumoSocketAgent::CreateSocketBaseObj(int domain, int type,
                                                                       int protocol) {
  return std::make_shared<SocketBaseObject>(domain, type, protocol);
}

// The table.

bool LumoSocketAgent::IsValidFd(int fd) const {
  return fd > 0 && static_cast<size_t>(fd) < lumo_socket_array_.size();
}

int LumoSocketAgent::AddSocketObj(const std::shared_ptr<LumoBaseSocket>& socket) {
  SOCKET_LOG_DEBUG(socket->GetSocketFd())
      << "start, p_socket=" << socket << ", lumo_socket_array_size=" << lumo_socket_array_.size();
  return AddSocketBaseObj(socket->GetSocketFd(), socket);
}

int LumoSocketAgent::AddSocketBaseObj(int fd, std::shared_ptr<SocketBaseObject> object) {
  if (IsValidFd(fd)) {
    kry::StackLock lock(table_lock_);
    if (!lumo_socket_array_[fd]) {
      lumo_socket_array_[fd] = std::move(object);
      return 0;
    }
  }
  SOCKET_LOG_ERROR(fd) << "invalid fd, lumo_socket_array_.size()=" << lumo_socket_array_.size();
  return -1;
}

std::shared_ptr<SocketBaseObject> LumoSocketAgent::GetSocketBaseObj(int fd) const {
  if (!IsValidFd(fd)) {
    SOCKET_LOG_ERROR(fd) << "ERROR to get the socket"
                         << " > lumo_socket_array_.size=" << lumo_socket_array_.size();
    return nullptr;
  }
  kry::StackLock lock(table_lock_);
  return lumo_socket_array_[fd];
}

std::shared_ptr<LumoBaseSocket> LumoSocketAgent::GetSocketObj(int fd) const {
  std::shared_ptr<SocketBaseObject> object = GetSocketBaseObj(fd);
  if (!object || !IsLumoSocket(object->GetDomain())) return nullptr;
  return std::static_pointer_cast<LumoBaseSocket>(std::move(object));
}

std::shared_ptr<SocketBaseObject> LumoSocketAgent::TakeOutOfTable(int fd) {
  kry::StackLock lock(table_lock_);
  return std::exchange(lumo_socket_array_[fd], nullptr);
}

int LumoSocketAgent::RemoveSocketBaseObj(int fd) {
  if (!IsValidFd(fd)) {
    SOCKET_LOG_ERROR(fd) << "invalid fd, lumo_socket_array_.size()=" << lumo_socket_array_.size();
    return -1;
  }
  const std::shared_ptr<SocketBaseObject> object = TakeOutOfTable(fd);
  if (!object) {
    SOCKET_LOG_ERROR(fd) << "socket object is not available, fd=" << fd;
    return -1;
  }
  // Here, an observer finds the descriptor neither with this socket nor with its next one.
  if (IsLumoSocket(object->GetDomain())) static_cast<LumoBaseSocket&>(*object).NotifyClosed();
  ReleaseSockectFd(fd);
  return 0;
}

int LumoSocketAgent::RemoveSocketObj(int fd) {
  SOCKET_LOG_DEBUG(fd) << "start";
  RemoveSocketBaseObj(fd);
  return 0;
}

// Managers.

LumoSocketManager* LumoSocketAgent::GetSocketManager(int fd) const {
  if (const auto socket = GetSocketObj(fd)) return socket->GetSocketManager();
  SOCKET_LOG_ERROR(fd) << "Warning: p_socket is null";
  return nullptr;
}

int LumoSocketAgent::SocketManagerRegister(uint32_t host_id, LumoSocketManager* manager) {
  kry::StackLock lock(manager_map_lock_);
  const LumoSocketManager* previous = std::exchange(host_socketmanager_map_[host_id], manager);
  if (previous && previous != manager) {
    SOCKET_LOG_ERROR(0) << "warning, socket_manager is changed, host_id: 0x" << base::Hex{host_id}
                        << ", prvious socket_manager=" << previous
                        << ", current socket_manager=" << manager;
  }
  return 0;
}

LumoSocketManager* LumoSocketAgent::FindManagerOfHost(uint32_t host_id) const {
  kry::StackLock lock(manager_map_lock_);
  const auto found = host_socketmanager_map_.find(host_id);
  return found == host_socketmanager_map_.end() ? nullptr : found->second;
}
