#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// IPv4 sockets. The results are those of the system calls.
int CreateSystemUdpSocket();
int CreateSystemTcpSocket();
int CloseSystemSocket(int fd);
int SetSystemSocketNonBlocking(int fd);

// 0 when the file cannot be examined.
int64_t OrvelGetFileSize(const char* path);

// "10.0.0.1" and "10.0.0.1:80".
std::string ConvertSockaddrToIpString(in_addr address);
std::string ConvertSockaddrToIpString(sockaddr_in address);

// In network byte order; INADDR_NONE for text that is no IPv4 address.
uint32_t ConvertIpToInetAddr(const std::string& text);

namespace kry {

// Replaces `addresses` with the host's IPv4 addresses as dotted texts. False when it has none.
// Blocks while the resolver works.
bool nslookup_v4(const char* host, std::vector<std::string>& addresses);

}  // namespace kry
