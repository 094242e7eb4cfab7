#include "common/TeskEpollSubSystem/quic_socket_utils.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/base/net_util.h"

namespace net {
namespace {

constexpr size_t kReceiveControlSize = 64;
constexpr size_t kSendControlSize = CMSG_SPACE(sizeof(in6_pktinfo));
constexpr size_t kSegmentControlSize = CMSG_SPACE(sizeof(uint16_t));

constexpr size_t kMaxPacketsPerCall = 32;
// The kernel's limits for one segmented message.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65'000;

// Until a route refuses segmented messages.
std::atomic<bool> segmentation_works{true};

// A kernel that does not know the option would ignore it and send a whole run as one datagram.
bool KernelSegments(int fd) {
  int size = 0;
  socklen_t length = sizeof(size);
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

bool SetBufferSize(int fd, int option, uint64_t size) {
  return setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) == 0;
}

template <typename Payload>
Payload ReadPayload(const cmsghdr* message) {
  Payload payload;
  std::memcpy(&payload, CMSG_DATA(message), sizeof(payload));
  return payload;
}

template <typename Payload>
size_t WritePayload(cmsghdr* message, int level, int type, const Payload& payload) {
  message->cmsg_len = CMSG_LEN(sizeof(payload));
  message->cmsg_level = level;
  message->cmsg_type = type;
  std::memcpy(CMSG_DATA(message), &payload, sizeof(payload));
  return sizeof(payload);
}

template <typename Address>
IPAddressNumber ToAddressNumber(const Address& address) {
  return IPAddressNumber(base::AsBytes(&address, sizeof(address)));
}

}  // namespace

int QuicSocketUtils::SetGetAddressInfo(int fd, int /*address_family*/) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
}

// Every datagram of a gateway's clients arrives at its one listening socket, and what the socket
// holds is all that bridges a moment in which the receive thread is off its processor. The system's
// own ceiling for the ordinary option is often far below what a flood needs, and a process that may
// pass it does.
bool QuicSocketUtils::SetReceiveBufferSize(int fd, uint64_t size) {
  const int forced = static_cast<int>(std::min<uint64_t>(size, INT_MAX / 2));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &forced, sizeof(forced)) == 0) return true;
  if (SetBufferSize(fd, SO_RCVBUF, size)) return true;
  LOG(ERROR) << "Failed to set socket recv size";
  return false;
}

bool QuicSocketUtils::SetSendBufferSize(int fd, uint64_t size) {
  if (SetBufferSize(fd, SO_SNDBUF, size)) return true;
  LOG(ERROR) << "Failed to set socket send size";
  return false;
}

int QuicSocketUtils::ReadPacket(int fd, char* buffer, size_t capacity, uint64_t* dropped_packets,
                                IPAddressNumber* self_address, IPEndPoint* peer_address) {
  CHECK(peer_address != nullptr);
  alignas(cmsghdr) char control[kReceiveControlSize] = {};
  iovec payload{buffer, capacity};
  SockaddrStorage source;
  source.addr->sa_family = AF_UNSPEC;
  msghdr header{};
  header.msg_name = source.addr;
  header.msg_namelen = source.addr_len;
  header.msg_iov = &payload;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);

  const ssize_t bytes_read = recvmsg(fd, &header, 0);
  if (bytes_read < 0) {
    LogReadError();
    return -1;
  }
  if (dropped_packets) GetOverflowFromMsghdr(&header, dropped_packets);
  if (self_address) *self_address = GetAddressFromMsghdr(&header);
  if (source.addr->sa_family == AF_INET || source.addr->sa_family == AF_INET6) {
    CHECK(peer_address->FromSockAddr(source.addr, header.msg_namelen));
  }
  return static_cast<int>(bytes_read);
}

void QuicSocketUtils::LogReadError() {
  const int error = errno;
  LOG_IF(ERROR, error != EAGAIN) << "Error reading " << std::strerror(error);
}

WriteResult QuicSocketUtils::WritePacket(int fd, const char* buffer, size_t length,
                                         const IPAddressNumber& self_address,
                                         const IPEndPoint& peer_address) {
  SockaddrStorage destination;
  CHECK(peer_address.ToSockAddr(destination.addr, &destination.addr_len));
  iovec payload{const_cast<char*>(buffer), length};
  msghdr header{};
  header.msg_name = destination.addr;
  header.msg_namelen = destination.addr_len;
  header.msg_iov = &payload;
  header.msg_iovlen = 1;

  alignas(cmsghdr) char control[kSendControlSize] = {};
  if (!self_address.empty()) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    header.msg_controllen = CMSG_LEN(SetIpInfoInCmsg(self_address, CMSG_FIRSTHDR(&header)));
  }

  const ssize_t bytes_written = sendmsg(fd, &header, 0);
  if (bytes_written >= 0) return {WRITE_OK, static_cast<int>(bytes_written)};
  const int error = errno;
  // A forged source address makes every answer fail.
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << "SendTo Failed, error = " << std::strerror(error) << ", errno=" << error;
  return {error == EAGAIN ? WRITE_BLOCKED : WRITE_ERROR, error};
}

// Consecutive datagrams to one peer leave as one message that the kernel cuts up again (UDP
// segmentation offload): all but the last must have the size of the first, and the last must not be
// larger. The datagrams are those that separate writes would have sent.
void QuicSocketUtils::WritePackets(int fd, const IPAddressNumber& self_address,
                                   std::span<OutgoingPacket> packets) {
  struct Message {
    SockaddrStorage destination;
    size_t first = 0;
    size_t count = 0;
    alignas(cmsghdr) char control[kSendControlSize + kSegmentControlSize] = {};
  };
  std::array<Message, kMaxPacketsPerCall> messages;
  std::array<mmsghdr, kMaxPacketsPerCall> headers;
  std::array<iovec, kMaxPacketsPerCall> payloads;
  [[maybe_unused]] static const bool kernel_checked = [fd] {
    if (!KernelSegments(fd)) segmentation_works = false;
    return true;
  }();

  while (!packets.empty()) {
    const size_t count = std::min(packets.size(), kMaxPacketsPerCall);
    const bool segments = segmentation_works.load(std::memory_order_relaxed);
    size_t message_count = 0;
    for (size_t i = 0; i < count;) {
      Message& message = messages[message_count];
      msghdr& header = headers[message_count++].msg_hdr;
      const size_t segment_size = packets[i].length;
      size_t bytes = 0;
      message.first = i;
      message.count = 0;
      do {
        payloads[i] = {const_cast<char*>(packets[i].data), packets[i].length};
        bytes += packets[i].length;
        ++message.count;
        ++i;
      } while (segments && i < count && message.count < kMaxSegments &&
               packets[i - 1].length == segment_size && packets[i].length <= segment_size &&
               bytes + packets[i].length <= kMaxSegmentedBytes &&
               *packets[i].peer_address == *packets[message.first].peer_address);

      header = {};
      message.destination.addr_len = sizeof(message.destination.addr_storage);
      CHECK(packets[message.first].peer_address->ToSockAddr(message.destination.addr,
                                                            &message.destination.addr_len));
      header.msg_name = message.destination.addr;
      header.msg_namelen = message.destination.addr_len;
      header.msg_iov = &payloads[message.first];
      header.msg_iovlen = message.count;
      header.msg_control = message.control;
      header.msg_controllen = sizeof(message.control);
      size_t control_size = 0;
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      if (!self_address.empty()) {
        control_size += CMSG_SPACE(SetIpInfoInCmsg(self_address, control));
        control = CMSG_NXTHDR(&header, control);
      }
      if (message.count > 1) {
        const auto size = static_cast<uint16_t>(segment_size);
        control_size += CMSG_SPACE(WritePayload(control, SOL_UDP, UDP_SEGMENT, size));
      }
      header.msg_controllen = control_size;
      if (control_size == 0) header.msg_control = nullptr;
    }

    // The kernel stops at the first message that it refuses, and says why only when that is the
    // first of the call; so a refused message is retried first, which gives its error.
    size_t done = 0;
    while (done < message_count) {
      const int sent = sendmmsg(fd, &headers[done], static_cast<unsigned>(message_count - done), 0);
      if (sent > 0) {
        for (size_t m = done; m < done + static_cast<size_t>(sent); ++m) {
          const Message& message = messages[m];
          for (size_t i = message.first; i < message.first + message.count; ++i) {
            packets[i].result = {WRITE_OK, static_cast<int>(packets[i].length)};
          }
        }
        done += static_cast<size_t>(sent);
        continue;
      }
      // No datagram taken and no error would be a refusal without a reason.
      const int error = sent == 0 ? EAGAIN : errno;
      if (error == EINTR) continue;
      const Message& message = messages[done];
      if (message.count > 1 && (error == EIO || error == EINVAL)) {
        // Sent alone, the datagrams tell whether the route refuses segmented messages or the
        // destination refuses every datagram (port 0, say), which must not end segmentation.
        bool any_sent = false;
        for (size_t i = message.first; i < message.first + message.count; ++i) {
          packets[i].result = WritePacket(fd, packets[i].data, packets[i].length, self_address,
                                          *packets[i].peer_address);
          any_sent = any_sent || packets[i].result.status == WRITE_OK;
        }
        ++done;
        if (!any_sent) continue;
        // The route cannot take segmented messages: from now on every datagram goes alone.
        LOG(INFO) << "UDP segmentation is refused, error = " << std::strerror(error);
        segmentation_works = false;
        if (done < message_count) {
          const size_t rest = messages[done].first;
          WritePackets(fd, self_address, packets.subspan(rest, count - rest));
        }
        break;
      }
      LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
          << "SendTo Failed, error = " << std::strerror(error) << ", errno=" << error;
      for (size_t i = message.first; i < message.first + message.count; ++i) {
        packets[i].result = {error == EAGAIN ? WRITE_BLOCKED : WRITE_ERROR, error};
      }
      ++done;
    }
    packets = packets.subspan(count);
  }
}

bool QuicSocketUtils::SegmentsRuns() { return segmentation_works.load(std::memory_order_relaxed); }

IPAddressNumber QuicSocketUtils::GetAddressFromMsghdr(msghdr* header) {
  for (cmsghdr* message = CMSG_FIRSTHDR(header); message; message = CMSG_NXTHDR(header, message)) {
    if (message->cmsg_type == IPV6_PKTINFO) {
      return ToAddressNumber(ReadPayload<in6_pktinfo>(message).ipi6_addr);
    }
    if (message->cmsg_type == IP_PKTINFO) {
      return ToAddressNumber(ReadPayload<in_pktinfo>(message).ipi_addr);
    }
  }
  CHECK(false) << "Unable to get address from msghdr";
  return {};
}

bool QuicSocketUtils::GetOverflowFromMsghdr(msghdr* header, uint64_t* dropped_packets) {
  for (cmsghdr* message = CMSG_FIRSTHDR(header); message; message = CMSG_NXTHDR(header, message)) {
    if (message->cmsg_type == SO_RXQ_OVFL) {
      *dropped_packets = static_cast<uint64_t>(ReadPayload<int32_t>(message));
      return true;
    }
  }
  return false;
}

size_t QuicSocketUtils::SetIpInfoInCmsg(const IPAddressNumber& self_address, cmsghdr* message) {
  if (GetAddressFamily(self_address) == ADDRESS_FAMILY_IPV4) {
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, self_address.data(), kIPv4AddressSize);
    return WritePayload(message, IPPROTO_IP, IP_PKTINFO, info);
  }
  in6_pktinfo info{};
  std::memcpy(&info.ipi6_addr, self_address.data(), kIPv6AddressSize);
  return WritePayload(message, IPPROTO_IPV6, IPV6_PKTINFO, info);
}

}  // namespace net
