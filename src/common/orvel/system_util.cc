#include "common/orvel/system_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/logging.h"

int CreateSystemUdpSocket() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

int CreateSystemTcpSocket() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

int CloseSystemSocket(int fd) { return close(fd); }

int SetSystemSocketNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? flags : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int64_t OrvelGetFileSize(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 ? status.st_size : 0;
}

std::string ConvertSockaddrToIpString(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof(text))) return text;
  const int error = errno;
  VLOG(0) << "inet_ntop Failed, error=" << std::strerror(error);
  CHECK(0);
  return "ERROR";
}

std::string ConvertSockaddrToIpString(sockaddr_in address) {
  return ConvertSockaddrToIpString(address.sin_addr) + ":" +
         std::to_string(ntohs(address.sin_port));
}

uint32_t ConvertIpToInetAddr(const std::string& text) { return inet_addr(text.c_str()); }

namespace kry {
namespace {

// Empty when the result is no IPv4 address.
std::string DottedText(const addrinfo& result) {
  if (result.ai_addr->sa_family != AF_INET) {
    VLOG(0) << "addr_ntop: nonsupport AF_xxx: " << result.ai_addr->sa_family << ", len "
            << result.ai_addrlen;
    return {};
  }
  sockaddr_in address;
  std::memcpy(&address, result.ai_addr, sizeof(address));
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text))) {
    VLOG(0) << "inet_ntop fail!";
    return {};
  }
  return text;
}

}  // namespace

bool nslookup_v4(const char* host, std::vector<std::string>& addresses) {
  addresses.clear();
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;  // Otherwise each address comes once for every socket type.
  addrinfo* first = nullptr;
  if (const int error = getaddrinfo(host, nullptr, &hints, &first)) {
    VLOG(0) << "getaddrinfo error for " << host << ": " << gai_strerror(error);
    return false;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(first, freeaddrinfo);
  for (const addrinfo* result = results.get(); result; result = result->ai_next) {
    std::string text = DottedText(*result);
    if (text.empty()) continue;
    VLOG(0) << "address: " << text;
    addresses.push_back(std::move(text));
  }
  return !addresses.empty();
}

}  // namespace kry
