#include "net/base/ip_address_number.h"

#include <netinet/in.h>

#include <bit>
#include <charconv>
#include <optional>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/stringprintf.h"

namespace net {
namespace {

constexpr std::array<uint8_t, 12> kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Holds as many leading bytes as `bits` covers.
struct Prefix {
  IPAddressNumber leading_bytes;
  size_t bits;
};

constexpr Prefix kReservedIPv4[] = {
    {{0}, 8},         {{10}, 8},       {{100, 64}, 10},      {{127}, 8},
    {{169, 254}, 16}, {{172, 16}, 12}, {{192, 0, 2}, 24},    {{192, 88, 99}, 24},
    {{192, 168}, 16}, {{198, 18}, 15}, {{198, 51, 100}, 24}, {{203, 0, 113}, 24},
    {{224}, 3}};
constexpr Prefix kReservedIPv6[] = {
    {{0x00}, 8}, {{0x40}, 2}, {{0x80}, 2},       {{0xC0}, 3},        {{0xE0}, 4},       {{0xF0}, 5},
    {{0xF8}, 6}, {{0xFC}, 7}, {{0xFE, 0x00}, 9}, {{0xFE, 0x80}, 10}, {{0xFE, 0xC0}, 10}};

bool HasPrefix(const IPAddressNumber& address, const IPAddressNumber& prefix, size_t bits) {
  return CommonPrefixLength(prefix, address) >= bits;
}

// Allows white space and a sign before the number, and ignores what follows it.
std::optional<uint8_t> ParseLeadingByte(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size()));
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);

  uint8_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || (negative && value != 0)) return std::nullopt;
  return value;
}

}  // namespace

AddressFamily GetAddressFamily(const IPAddressNumber& address) {
  if (address.size() == kIPv4AddressSize) return ADDRESS_FAMILY_IPV4;
  if (address.size() == kIPv6AddressSize) return ADDRESS_FAMILY_IPV6;
  return ADDRESS_FAMILY_UNSPECIFIED;
}

std::string IPAddressToString(const uint8_t* address, size_t address_length) {
  if (address_length == kIPv4AddressSize) {
    return base::StringPrintf("%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
  }
  std::string text;
  if (address_length == kIPv6AddressSize) {
    for (size_t i = 0; i < kIPv6AddressSize; i += 2) {
      base::StringAppendF(&text, "%s%x", i == 0 ? "" : ":", address[i] << 8 | address[i + 1]);
    }
  }
  return text;
}

std::string IPAddressToString(const IPAddressNumber& address) {
  return IPAddressToString(address.data(), address.size());
}

std::string IPAddressToStringWithPort(const uint8_t* address, size_t address_length,
                                      uint16_t port) {
  const std::string text = IPAddressToString(address, address_length);
  return base::StringPrintf(address_length == kIPv6AddressSize ? "[%s]:%d" : "%s:%d", text.c_str(),
                            port);
}

std::string IPAddressToStringWithPort(const IPAddressNumber& address, uint16_t port) {
  return IPAddressToStringWithPort(address.data(), address.size(), port);
}

std::string IPAddressToPackedString(const IPAddressNumber& address) {
  return {address.begin(), address.end()};
}

bool ParseIPLiteralToNumber(std::string_view text, IPAddressNumber* address) {
  if (text.find(':') != std::string_view::npos) return false;
  address->clear();

  std::array<uint8_t, kIPv4AddressSize> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      const size_t dot = text.find('.');
      if (dot == std::string_view::npos) return false;
      text.remove_prefix(dot + 1);
    }
    const std::optional<uint8_t> byte = ParseLeadingByte(text);
    if (!byte) return false;
    bytes[i] = *byte;
  }
  *address = IPAddressNumber(bytes);
  return true;
}

bool ParseCIDRBlock(std::string_view text, IPAddressNumber* address,
                    size_t* prefix_length_in_bits) {
  const auto parts =
      base::SplitStringPiece(text, "/", base::kTrimWhitespace, base::kKeepEmptyParts);
  int bits = 0;
  if (parts.size() != 2 || !ParseIPLiteralToNumber(parts[0], address) ||
      !base::StringToInt(parts[1], &bits)) {
    return false;
  }
  if (bits < 0 || static_cast<size_t>(bits) > address->size() * 8) return false;
  *prefix_length_in_bits = bits;
  return true;
}

IPAddressNumber ConvertIPv4NumberToIPv6Number(const IPAddressNumber& ipv4_number) {
  CHECK(ipv4_number.size() == 4);
  std::array<uint8_t, kIPv6AddressSize> bytes;
  const auto tail = std::ranges::copy(kIPv4MappedPrefix, bytes.begin()).out;
  std::copy_n(ipv4_number.begin(), kIPv4AddressSize, tail);
  return IPAddressNumber(bytes);
}

bool IsIPv4Mapped(const IPAddressNumber& address) {
  return address.size() == kIPv6AddressSize &&
         std::equal(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), address.begin());
}

IPAddressNumber ConvertIPv4MappedToIPv4(const IPAddressNumber& address) {
  CHECK(IsIPv4Mapped(address));
  return {address.begin() + kIPv4MappedPrefix.size(), address.end()};
}

bool IPNumberMatchesPrefix(const IPAddressNumber& ip_number, const IPAddressNumber& ip_prefix,
                           size_t prefix_length_in_bits) {
  CHECK(ip_number.size() == 4 || ip_number.size() == 16);
  CHECK(ip_prefix.size() == 4 || ip_prefix.size() == 16);
  if (ip_number.size() < ip_prefix.size()) {
    return HasPrefix(ConvertIPv4NumberToIPv6Number(ip_number), ip_prefix, prefix_length_in_bits);
  }
  if (ip_number.size() > ip_prefix.size()) {
    return HasPrefix(ip_number, ConvertIPv4NumberToIPv6Number(ip_prefix),
                     kIPv4MappedPrefix.size() * 8 + prefix_length_in_bits);
  }
  return HasPrefix(ip_number, ip_prefix, prefix_length_in_bits);
}

unsigned CommonPrefixLength(const IPAddressNumber& a, const IPAddressNumber& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (const uint8_t difference = a[i] ^ b[i]) return i * 8 + std::countl_zero(difference);
  }
  return a.size() * 8;
}

unsigned MaskPrefixLength(const IPAddressNumber& mask) {
  std::array<uint8_t, kIPv6AddressSize> ones;
  ones.fill(0xFF);
  return CommonPrefixLength(mask, IPAddressNumber(ones));
}

bool IsIPAddressReserved(const IPAddressNumber& address) {
  const auto matches = [&](const Prefix& p) { return HasPrefix(address, p.leading_bytes, p.bits); };
  if (address.size() == kIPv4AddressSize) return std::ranges::any_of(kReservedIPv4, matches);
  if (address.size() == kIPv6AddressSize) return std::ranges::any_of(kReservedIPv6, matches);
  return false;
}

bool GetIPAddressFromSockAddr(const sockaddr* sock_addr, uint32_t sock_addr_length,
                              const uint8_t** address, size_t* address_length, uint16_t* port) {
  const auto report = [&](const auto& ip, in_port_t network_port) {
    *address = reinterpret_cast<const uint8_t*>(&ip);
    *address_length = sizeof(ip);
    if (port) *port = ntohs(network_port);
    return true;
  };
  if (sock_addr_length >= sizeof(sockaddr_in) && sock_addr->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(sock_addr);
    return report(ipv4->sin_addr, ipv4->sin_port);
  }
  if (sock_addr_length >= sizeof(sockaddr_in6) && sock_addr->sa_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(sock_addr);
    return report(ipv6->sin6_addr, ipv6->sin6_port);
  }
  return false;
}

}  // namespace net
