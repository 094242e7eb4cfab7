#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/appSocket/agent/descriptor_pool.h"
#include "common/appSocket/api/lumo_socket_types.h"
#include "include/orvel/mutex.h"

namespace base {
class MessageLoop;
}

class LumoBaseSocket;
class LumoSocketEpollHelper;
class LumoSocketManager;
class SocketBaseObject;
struct epoll_event;

// Stands behind the exported socket functions. It owns the descriptors, and builds blocking calls
// on sockets that never wait. One for the process, never destroyed; any thread.
class LumoSocketAgent {
 public:
  static LumoSocketAgent* GetInstance();
  LumoSocketAgent(const LumoSocketAgent&) = delete;
  LumoSocketAgent& operator=(const LumoSocketAgent&) = delete;
  ~LumoSocketAgent();

  // Descriptors.

  // -1 with EMFILE when none is free.
  int AllocateSocketFd();
  // For a socket that a peer causes to be made through `connection`, an accepted stream socket or
  // a datagram remote, within the share of the pool that peers have (system:peer_socket_share).
  PeerDescriptor AllocatePeerSocketFd(PeerConnection connection);
  // For a descriptor that is not in the table.
  void ReleaseSockectFd(int fd);
  size_t free_descriptor_count() const { return pool_.size(); }
  size_t descriptor_capacity() const { return pool_.capacity(); }
  size_t peer_descriptor_count() const { return pool_.peer_total(); }
  size_t peer_descriptor_count(PeerConnection connection) const {
    return pool_.peer_held(connection);
  }
  size_t host_peer_descriptor_count(PeerHost host) const { return pool_.host_peer_held(host); }
  uint64_t peer_share_refusals() const { return pool_.peer_refusals(); }
  PeerShare peer_share() const;

  static bool IsLumoSocket(int domain) {
    return domain == kLumoDomain || domain == kLumoProxyDomain;
  }
  int Socket(int domain, int type, int protocol);
  int Socket(int fd, int domain, int type, int protocol);

  // The table. The first two give -1 for a descriptor that is out of range or has an entry.

  int AddSocketObj(const std::shared_ptr<LumoBaseSocket>& socket);
  int AddSocketBaseObj(int fd, std::shared_ptr<SocketBaseObject> object);
  std::shared_ptr<SocketBaseObject> GetSocketBaseObj(int fd) const;
  // Empty for an epoll instance too.
  std::shared_ptr<LumoBaseSocket> GetSocketObj(int fd) const;
  // These also tell a socket's observers and give the descriptor back. The second always returns 0.
  int RemoveSocketBaseObj(int fd);
  int RemoveSocketObj(int fd);

  // Null until the descriptor's socket has been given to a manager's Bind.
  LumoSocketManager* GetSocketManager(int fd) const;
  // Lets sockets bind to that host id. The manager is not owned. Always 0.
  int SocketManagerRegister(uint32_t host_id, LumoSocketManager* manager);

  // Data.

  int Send(int fd, const void* data, size_t length, int flags);
  int SendTo(int fd, const void* data, size_t length, unsigned flags, sockaddr* to,
             socklen_t to_length);
  int SendMsg(int fd, const msghdr* message, int flags);
  int Receive(int fd, void* buffer, size_t length, int flags);
  int RecvFrom(int fd, void* buffer, size_t length, unsigned flags, sockaddr* from,
               socklen_t* from_length, sockaddr* proxy_target = nullptr,
               socklen_t* proxy_target_length = nullptr);
  int RecvMsg(int fd, msghdr* message, int flags);

  // Control.

  int Bind(int fd, const sockaddr* address, socklen_t length);
  int Connect(int fd, const sockaddr* address, socklen_t length);
  int Listen(int fd, int backlog);
  int Accept(int fd, sockaddr* address, socklen_t* length);
  int Close(int fd);
  // Finishes a non-blocking close once nothing is left to send, and otherwise does nothing.
  void CloseAfterBufferEmpty(int fd);
  int Shutdown(int /*fd*/, int /*how*/) { return 0; }

  int LumoFcntl(int fd, int command, int argument);
  int LumoIoctl(int fd, int request, va_list arguments);
  int SetSockOpt(int fd, int level, int option, const void* value, socklen_t length);
  int GetSockOpt(int fd, int level, int option, void* value, socklen_t* length);
  // The descriptor bridge's forms, which have no effect.
  int SetSockOpt(int /*fd*/, int /*option*/, const unsigned* /*value*/) { return 0; }
  int GetSockOpt(int /*fd*/, int /*option*/, unsigned* /*value*/) { return 1; }
  int SetSocketProxyServer(int fd, const sockaddr* address, socklen_t length);
  int GetSocketProxyServer(int fd, sockaddr* address, socklen_t* length);
  int GetSocketStreamID(int fd);
  void RegisterSocketEvtCallback(int fd, const SocketEvtCallback& callback);
  void CancelSocketEvtCallback(int fd);

  // Waiting.

  // -1 when the first descriptor of the read set, or else of the write set, has no manager.
  int Select(int nfds, LumoFdSet* read_set, LumoFdSet* write_set, LumoFdSet* except_set,
             const timeval* timeout);
  int DoSelectCancel(int fd, base::MessageLoop* loop);
  int EpollCreate(int size);
  int EpollClose(int epfd);
  int EpollCtl(int epfd, int operation, int fd, epoll_event* event);
  int EpollStartWait(int epfd);
  int EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms, int* count);
  int EpollWaitCancel(int epfd);
  LumoSocketEpollHelper* epoll_helper() const { return epoll_helper_.get(); }

 private:
  LumoSocketAgent(int first_fd, int fd_limit);

  // The descriptor has been taken from the pool, and goes back to it on failure.
  int CreateEntry(int fd, int domain, int type, int protocol);
  static std::shared_ptr<LumoBaseSocket> CreateLumoSocket(int fd, int domain, int type,
                                                          int protocol);
  static std::shared_ptr<SocketBaseObject> CreateSocketBaseObj(int domain, int type, int protocol);
  bool IsValidFd(int fd) const;
  // Empties the entry, but keeps the descriptor out of the pool.
  std::shared_ptr<SocketBaseObject> TakeOutOfTable(int fd);
  LumoSocketManager* FindManagerOfHost(uint32_t host_id) const;
  std::shared_ptr<LumoBaseSocket> GetProxySocket(int fd) const;
  int FinishClose(const std::shared_ptr<LumoBaseSocket>& socket);

  DescriptorPool pool_;
  mutable kry::Mutex table_lock_;
  std::vector<std::shared_ptr<SocketBaseObject>> lumo_socket_array_;  // Of fixed length.
  mutable kry::Mutex manager_map_lock_{"sockmanager_map_lock", kry::Mutex::kDefaultKind};
  std::unordered_map<uint32_t, LumoSocketManager*> host_socketmanager_map_;
  const std::unique_ptr<LumoSocketEpollHelper> epoll_helper_;
};
