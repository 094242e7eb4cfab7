#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

struct sockaddr;

namespace net {

inline constexpr size_t kIPv4AddressSize = 4;
inline constexpr size_t kIPv6AddressSize = 16;

enum AddressFamily {
  ADDRESS_FAMILY_UNSPECIFIED = 0,
  ADDRESS_FAMILY_IPV4 = 1,
  ADDRESS_FAMILY_IPV6 = 2,
};

// The bytes of an IP address in network order: 4 for IPv4, 16 for IPv6, none for "no address".
// A value that never allocates, since addresses are copied for every datagram. More than 16 bytes
// make no address.
class IPAddressNumber {
 public:
  constexpr IPAddressNumber() = default;
  template <std::forward_iterator Iterator>
  constexpr IPAddressNumber(Iterator first, Iterator last) {
    const auto size = static_cast<size_t>(std::distance(first, last));
    if (size > bytes_.size()) return;
    std::copy(first, last, bytes_.begin());
    size_ = static_cast<uint8_t>(size);
  }
  constexpr IPAddressNumber(std::initializer_list<uint8_t> bytes)
      : IPAddressNumber(bytes.begin(), bytes.end()) {}
  constexpr explicit IPAddressNumber(std::span<const uint8_t> bytes)
      : IPAddressNumber(bytes.begin(), bytes.end()) {}

  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const uint8_t* data() const { return bytes_.data(); }
  constexpr const uint8_t* begin() const { return data(); }
  constexpr const uint8_t* end() const { return data() + size_; }
  constexpr uint8_t operator[](size_t index) const { return bytes_[index]; }
  constexpr void clear() { *this = {}; }

  // Shorter addresses sort first.
  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  constexpr auto operator<=>(const IPAddressNumber&) const = default;

 private:
  uint8_t size_ = 0;
  std::array<uint8_t, kIPv6AddressSize> bytes_{};  // Zero beyond size_.
};

AddressFamily GetAddressFamily(const IPAddressNumber& address);

// Dotted text for 4 bytes, eight hexadecimal groups for 16, and the empty text otherwise.
std::string IPAddressToString(const uint8_t* address, size_t address_length);
std::string IPAddressToString(const IPAddressNumber& address);
std::string IPAddressToStringWithPort(const uint8_t* address, size_t address_length, uint16_t port);
std::string IPAddressToStringWithPort(const IPAddressNumber& address, uint16_t port);
std::string IPAddressToPackedString(const IPAddressNumber& address);

// Reads dotted IPv4 text only. Each part must begin with a number from 0 to 255.
bool ParseIPLiteralToNumber(std::string_view text, IPAddressNumber* address);
bool ParseCIDRBlock(std::string_view text, IPAddressNumber* address, size_t* prefix_length_in_bits);

IPAddressNumber ConvertIPv4NumberToIPv6Number(const IPAddressNumber& ipv4_number);
bool IsIPv4Mapped(const IPAddressNumber& address);
IPAddressNumber ConvertIPv4MappedToIPv4(const IPAddressNumber& address);

// An IPv4 address is compared with an IPv6 one in its mapped form.
bool IPNumberMatchesPrefix(const IPAddressNumber& ip_number, const IPAddressNumber& ip_prefix,
                           size_t prefix_length_in_bits);
// The number of leading bits in which two addresses of equal length agree.
unsigned CommonPrefixLength(const IPAddressNumber& a, const IPAddressNumber& b);
unsigned MaskPrefixLength(const IPAddressNumber& mask);
bool IsIPAddressReserved(const IPAddressNumber& address);

// Points `address` at the address bytes inside `sock_addr`. `port` may be null.
bool GetIPAddressFromSockAddr(const sockaddr* sock_addr, uint32_t sock_addr_length,
                              const uint8_t** address, size_t* address_length, uint16_t* port);

}  // namespace net
