#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/base/ip_endpoint.h"
#include "net/quic/quic_types.h"

struct cmsghdr;
struct msghdr;

namespace net {

// One datagram of a batch. WritePackets fills in `result`.
struct OutgoingPacket {
  const char* data = nullptr;
  size_t length = 0;
  const IPEndPoint* peer_address = nullptr;
  WriteResult result;
};

// System calls on UDP sockets. They keep no state, so any thread may use them.
class QuicSocketUtils {
 public:
  QuicSocketUtils() = delete;

  // Asks for the destination address of each datagram, by the IPv4 option whatever the family.
  // The result is that of setsockopt.
  static int SetGetAddressInfo(int fd, int address_family);

  // The kernel caps the size silently.
  static bool SetReceiveBufferSize(int fd, uint64_t size);
  static bool SetSendBufferSize(int fd, uint64_t size);

  // The number of bytes read, cut to `capacity`, or -1. `dropped_packets` and `self_address` may be
  // null; asking for the latter requires SetGetAddressInfo.
  static int ReadPacket(int fd, char* buffer, size_t capacity, uint64_t* dropped_packets,
                        IPAddressNumber* self_address, IPEndPoint* peer_address);

  // An empty `self_address` leaves the choice of the source address to the kernel.
  static WriteResult WritePacket(int fd, const char* buffer, size_t length,
                                 const IPAddressNumber& self_address,
                                 const IPEndPoint& peer_address);
  // Writes the packets in order, with as few system calls as the kernel allows. Each one has the
  // result that WritePacket would have given it: one that fails does not hold back the rest.
  static void WritePackets(int fd, const IPAddressNumber& self_address,
                           std::span<OutgoingPacket> packets);
  // Whether WritePackets still sends runs to one peer as segmented messages: false once a route
  // has refused one, or once the kernel is found not to know them.
  static bool SegmentsRuns();

  // Fatal when the message carries no packet info.
  static IPAddressNumber GetAddressFromMsghdr(msghdr* header);
  // False when the message carries no drop counter.
  static bool GetOverflowFromMsghdr(msghdr* header, uint64_t* dropped_packets);
  // Fills a control message that pins the source address; returns the size of its payload.
  static size_t SetIpInfoInCmsg(const IPAddressNumber& self_address, cmsghdr* message);

  // Logs errno after a failed read, unless the socket was merely empty.
  static void LogReadError();
};

}  // namespace net
