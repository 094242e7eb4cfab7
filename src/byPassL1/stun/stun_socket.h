#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/files/scoped_file.h"
#include "byPassL1/stun/socket_address.h"

namespace stun {

// A tag that the socket keeps for its user.
using SocketRole = int;

// Owns one bound socket. It belongs to the thread that uses it.
class CStunSocket {
 public:
  Result UDPInit(const CSocketAddress& local, SocketRole role, bool reuse);
  Result TCPInit(const CSocketAddress& local, SocketRole role, bool reuse);

  Result Attach(int handle);
  // The caller then owns the handle.
  int Detach();
  void Close();

  bool IsValid() const { return handle_.is_valid(); }
  int GetSocketHandle() const { return handle_.get(); }
  const CSocketAddress& GetLocalAddress() const { return local_; }
  const CSocketAddress& GetRemoteAddress() const { return remote_; }
  SocketRole GetRole() const { return role_; }
  void SetRole(SocketRole role) { role_ = role; }

  // Reads both addresses from the system again.
  void UpdateAddresses();

  // Lets recvfromex see where each datagram was sent.
  Result EnablePktInfoOption(bool enable);
  Result SetNonBlocking(bool enable);

 private:
  Result InitCommon(int type, const CSocketAddress& local, SocketRole role, bool reuse);
  Result EnablePktInfoImpl(int level, int option, int fallback_option, bool enable);
  void Reset();

  base::ScopedFD handle_;
  CSocketAddress local_;
  CSocketAddress remote_;
  SocketRole role_ = 0;
};

// Like recvfrom, and also gives the address to which the datagram was sent: with port 0, and as the
// any-address unless the socket reports it. Both addresses are optional.
ssize_t recvfromex(int handle, void* buffer, size_t length, int flags, CSocketAddress* source,
                   CSocketAddress* local);

}  // namespace stun
