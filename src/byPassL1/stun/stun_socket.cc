#include "byPassL1/stun/stun_socket.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace stun {
namespace {

constexpr int kNoOption = -1;
constexpr size_t kControlAreaSize = 1000;

Result SetOption(int handle, int level, int option, bool enable) {
  const int value = enable;
  return setsockopt(handle, level, option, &value, sizeof value) == 0 ? kResultOk
                                                                      : SystemError(errno);
}

Result SetV6Only(int handle) { return SetOption(handle, IPPROTO_IPV6, IPV6_V6ONLY, true); }

// `query` is getsockname or getpeername. When it fails, `address` stays as it is.
void QueryAddress(int handle, decltype(&getsockname) query, CSocketAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (query(handle, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    address = CSocketAddress(storage);
  }
}

template <typename Payload>
std::optional<Payload> ReadControlMessage(const cmsghdr& control, int level, int type) {
  if (control.cmsg_level != level || control.cmsg_type != type ||
      control.cmsg_len < CMSG_LEN(sizeof(Payload))) {
    return std::nullopt;
  }
  Payload payload;
  std::memcpy(&payload, CMSG_DATA(&control), sizeof payload);
  return payload;
}

std::optional<CSocketAddress> FindDestination(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (const auto info = ReadControlMessage<in6_pktinfo>(*c, IPPROTO_IPV6, IPV6_PKTINFO)) {
      return CSocketAddress::FromIP(info->ipi6_addr.s6_addr);
    }
    if (const auto info = ReadControlMessage<in_pktinfo>(*c, IPPROTO_IP, IP_PKTINFO)) {
      return CSocketAddress(ntohl(info->ipi_addr.s_addr), 0);
    }
  }
  return std::nullopt;
}

}  // namespace

Result CStunSocket::UDPInit(const CSocketAddress& local, SocketRole role, bool reuse) {
  return InitCommon(SOCK_DGRAM, local, role, reuse);
}

Result CStunSocket::TCPInit(const CSocketAddress& local, SocketRole role, bool reuse) {
  return InitCommon(SOCK_STREAM, local, role, reuse);
}

Result CStunSocket::InitCommon(int type, const CSocketAddress& local, SocketRole role, bool reuse) {
  base::ScopedFD handle(socket(local.GetFamily(), type | SOCK_CLOEXEC, 0));
  if (!handle.is_valid()) return SystemError(errno);
  if (local.GetFamily() == AF_INET6) SetV6Only(handle.get());
  if (reuse) STUN_RETURN_IF_FAILED(SetOption(handle.get(), SOL_SOCKET, SO_REUSEADDR, true));
  if (bind(handle.get(), local.GetSockAddr(), local.GetSockAddrLength()) != 0) {
    return SystemError(errno);
  }
  STUN_RETURN_IF_FAILED(Attach(handle.release()));
  SetRole(role);
  return kResultOk;
}

Result CStunSocket::Attach(int handle) {
  if (handle < 0) return kResultInvalidArg;
  if (handle != handle_.get()) {
    Close();
    handle_.reset(handle);
  }
  UpdateAddresses();
  return kResultOk;
}

int CStunSocket::Detach() {
  Reset();
  return handle_.release();
}

void CStunSocket::Close() {
  handle_.reset();
  Reset();
}

void CStunSocket::Reset() {
  local_ = remote_ = CSocketAddress();
  role_ = 0;
}

void CStunSocket::UpdateAddresses() {
  QueryAddress(handle_.get(), &getsockname, local_);
  QueryAddress(handle_.get(), &getpeername, remote_);
}

Result CStunSocket::EnablePktInfoOption(bool enable) {
  if (local_.GetFamily() == AF_INET)
    return EnablePktInfoImpl(IPPROTO_IP, IP_PKTINFO, kNoOption, enable);
  return EnablePktInfoImpl(IPPROTO_IPV6, IPV6_RECVPKTINFO, IPV6_PKTINFO, enable);
}

Result CStunSocket::EnablePktInfoImpl(int level, int option, int fallback_option, bool enable) {
  Result result = kResultFail;
  for (const int candidate : {option, fallback_option}) {
    if (Failed(result) && candidate != kNoOption) {
      result = SetOption(handle_.get(), level, candidate, enable);
    }
  }
  return result;
}

Result CStunSocket::SetNonBlocking(bool enable) {
  const int flags = fcntl(handle_.get(), F_GETFL);
  if (flags < 0) return SystemError(errno);
  const int changed = enable ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(handle_.get(), F_SETFL, changed) == 0 ? kResultOk : SystemError(errno);
}

ssize_t recvfromex(int handle, void* buffer, size_t length, int flags, CSocketAddress* source,
                   CSocketAddress* local) {
  sockaddr_storage sender{};
  iovec data{.iov_base = buffer, .iov_len = length};
  alignas(cmsghdr) char control[kControlAreaSize];
  msghdr message{.msg_name = &sender,
                 .msg_namelen = sizeof sender,
                 .msg_iov = &data,
                 .msg_iovlen = 1,
                 .msg_control = control,
                 .msg_controllen = sizeof control,
                 .msg_flags = 0};
  const ssize_t received = recvmsg(handle, &message, flags);
  if (received <= 0) return received;
  if (source) *source = CSocketAddress(sender);
  if (local) *local = FindDestination(message).value_or(CSocketAddress::Any(sender.ss_family));
  return received;
}

}  // namespace stun
