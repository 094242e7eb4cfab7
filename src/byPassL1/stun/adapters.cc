#include "byPassL1/stun/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "byPassL1/stun/resolve_host_name.h"
#include "byPassL1/stun/string_helper.h"

namespace stun {
namespace {

struct FreeAdapters {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using AdapterList = std::unique_ptr<ifaddrs, FreeAdapters>;

Result ListAdapters(AdapterList& list) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return SystemError(errno);
  list.reset(head);
  return kResultOk;
}

template <typename Predicate>
const ifaddrs* FindAdapter(const ifaddrs* entry, int family, Predicate matches) {
  for (; entry; entry = entry->ifa_next) {
    if (entry->ifa_addr && entry->ifa_addr->sa_family == family && matches(*entry)) return entry;
  }
  return nullptr;
}

bool IsDefaultAdapter(const ifaddrs& entry) {
  return (entry.ifa_flags & IFF_UP) && !(entry.ifa_flags & IFF_LOOPBACK);
}

Result AddressOf(const ifaddrs* entry, uint16_t port, CSocketAddress* out) {
  if (!entry) return kResultFail;
  *out = CSocketAddress(*entry->ifa_addr).WithPort(port);
  return kResultOk;
}

}  // namespace

void GetDefaultAdapters(int family, const ifaddrs* list, const ifaddrs** first,
                        const ifaddrs** second) {
  *first = FindAdapter(list, family, IsDefaultAdapter);
  *second = *first ? FindAdapter((*first)->ifa_next, family, IsDefaultAdapter) : nullptr;
}

bool HasAtLeastTwoAdapters(int family) {
  CSocketAddress second;
  return !Failed(GetBestAddressForSocketBind(false, family, 0, &second));
}

Result GetBestAddressForSocketBind(bool primary, int family, uint16_t port, CSocketAddress* out) {
  if (!out) return kResultInvalidArg;
  AdapterList list;
  STUN_RETURN_IF_FAILED(ListAdapters(list));
  const ifaddrs* first = nullptr;
  const ifaddrs* second = nullptr;
  GetDefaultAdapters(family, list.get(), &first, &second);
  return AddressOf(primary ? first : second, port, out);
}

Result GetSocketAddressForAdapter(int family, const char* text, uint16_t port,
                                  CSocketAddress* out) {
  if (StringHelper::IsNullOrEmpty(text) || !out) return kResultInvalidArg;
  AdapterList list;
  STUN_RETURN_IF_FAILED(ListAdapters(list));

  const auto has_name = [text](const ifaddrs& e) { return std::string_view(text) == e.ifa_name; };
  const ifaddrs* entry = FindAdapter(list.get(), family, has_name);
  if (CSocketAddress wanted; !entry && !Failed(NumericIPToAddress(family, text, &wanted))) {
    entry = FindAdapter(list.get(), family, [&](const ifaddrs& e) {
      return wanted.IsSameIP(CSocketAddress(*e.ifa_addr));
    });
  }
  return AddressOf(entry, port, out);
}

}  // namespace stun
