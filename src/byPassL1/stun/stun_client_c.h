#pragma once

#include <stdint.h>
#include <sys/socket.h>

// The entry to the STUN client: one call makes one NAT detection against one server.

extern "C" {

struct StunClientArgs_C {
  int family;                // 0 or 4 for IPv4, 6 for IPv6.
  const char* serverHost;    // A name or a numeric address. Required.
  uint16_t serverPort;       // 0 means 3478.
  const char* localAddress;  // An interface's name or address; null for any.
  uint16_t localPort;        // 0 lets the system choose.
  const char* mode;          // "basic" (or null), "behavior", "filtering" or "full".
};

struct StunClientResults_C {
  int fBindingTestSuccess;
  struct sockaddr_storage addrLocal;
  uint32_t addrLocalLength;
  struct sockaddr_storage addrMapped;
  uint32_t addrMappedLength;
  int fBehaviorTestSuccess;
  int natType;  // A NatType.
};

void stun_client_args_c_init(struct StunClientArgs_C* args);

// Blocks for up to six seconds for each test; calls on several threads are independent. Returns 0
// with `results` filled, also when the server stayed silent; -1 for bad arguments; -2 when the run
// failed. In the last two cases errno holds a stun::Result.
int stun_client_udp_loop(const struct StunClientArgs_C* args, struct StunClientResults_C* results);

}  // extern "C"
