#include "byPassL1/stun/resolve_host_name.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>

#include "byPassL1/stun/string_helper.h"

namespace stun {

Result ResolveHostName(const char* text, int family, bool numericOnly, CSocketAddress* out) {
  if (StringHelper::IsNullOrEmpty(text) || !out) return kResultInvalidArg;
  std::string host = text;
  StringHelper::Trim(host);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &list))
    return SystemError(error);
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> first(list, &freeaddrinfo);
  if (!first) return kResultFail;
  *out = CSocketAddress(*first->ai_addr);
  return kResultOk;
}

Result NumericIPToAddress(int family, const char* text, CSocketAddress* out) {
  if ((family != AF_INET && family != AF_INET6) || !out) return kResultInvalidArg;
  uint8_t ip[sizeof(in6_addr)];
  if (!text || inet_pton(family, text, ip) != 1) return kResultFail;
  *out = CSocketAddress::FromIP({ip, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr)});
  return kResultOk;
}

}  // namespace stun
