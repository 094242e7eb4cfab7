/*
 * Implements helpers without state of their own: FNV-1a hashes, a short form of a 128-bit hash,
 * tag matching and conversion, and a hex dump. The 128-bit hashes all run through IncrementalHash,
 * which carries the running value from one buffer to the next.
 */
#include "net/quic/quic_utils.h"

#include <algorithm>
#include <span>

#include "base/byte_io.h"
#include "base/strings/string_split.h"
#include "base/strings/stringprintf.h"

namespace net {
namespace {

constexpr uint64_t kFnv64OffsetBasis = 0xCBF29CE484222325;
constexpr uint64_t kFnv64Prime = 0x100000001B3;
constexpr uint128 kFnv128OffsetBasis(0x6C62272E07BB0142, 0x62B821756295C58D);
constexpr uint128 kFnv128Prime(0x1000000, 0x13B);
constexpr size_t kShortUint128Size = 12;
constexpr size_t kBytesPerDumpLine = 16;

// Bytes from 0x80 up fail whether char is signed or not.
bool IsPrintable(char c) { return c >= 0x20 && c < 0x7F; }

// Blanks pad the hex part of a short line, so its text column stays aligned.
void AppendDumpLine(size_t offset, std::string_view line, std::string* dump) {
  base::StringAppendF(dump, "0x%04zx:  ", offset);
  for (size_t column = 0; column < kBytesPerDumpLine; ++column) {
    if (column < line.size()) {
      base::StringAppendF(dump, "%02x", static_cast<uint8_t>(line[column]));
    } else {
      *dump += "  ";
    }
    if (column % 2 == 1) *dump += ' ';
  }
  *dump += ' ';
  for (char c : line) *dump += IsPrintable(c) && c != ' ' ? c : '.';
  *dump += '\n';
}

}  // namespace

uint64_t QuicUtils::FNV1a_64_Hash(const char* data, int len) {
  uint64_t hash = kFnv64OffsetBasis;
  // FNV-1a requires the XOR before the multiplication; swapping them changes every hash. A
  // negative length counts as empty.
  for (uint8_t byte : base::AsBytes(data, std::max(len, 0))) hash = (hash ^ byte) * kFnv64Prime;
  return hash;
}

uint128 QuicUtils::FNV1a_128_Hash(const char* data, int len) {
  return FNV1a_128_Hash_Two(data, len, nullptr, 0);
}

uint128 QuicUtils::FNV1a_128_Hash_Two(const char* data1, int len1, const char* data2, int len2) {
  const uint128 hash = IncrementalHash(kFnv128OffsetBasis, data1, std::max(len1, 0));
  // Equals the hash of both buffers joined together. A null `data2` is skipped whatever its
  // length.
  return data2 ? IncrementalHash(hash, data2, std::max(len2, 0)) : hash;
}

uint128 QuicUtils::IncrementalHash(uint128 hash, const char* data, size_t len) {
  for (uint8_t byte : base::AsBytes(data, len)) hash = (hash ^ uint128(byte)) * kFnv128Prime;
  return hash;
}

// `out` needs room for 12 bytes. The top 32 bits of `v` are dropped.
void QuicUtils::SerializeUint128Short(uint128 v, uint8_t* out) {
  base::LittleEndianWriter({out, kShortUint128Size})
      .Write<uint64_t>(Uint128Low64(v))
      .Write<uint32_t>(static_cast<uint32_t>(Uint128High64(v)));
}

bool QuicUtils::FindMutualTag(const QuicTagVector& our_tags, const QuicTag* their_tags,
                              size_t num_their_tags, Priority priority, QuicTag* out_result,
                              size_t* out_index) {
  const std::span<const QuicTag> ours(our_tags);
  const std::span<const QuicTag> theirs(their_tags, num_their_tags);
  const auto preferred = priority == LOCAL_PRIORITY ? ours : theirs;
  // The first range sets the order of preference. With ours {A, B} and theirs {B, A},
  // LOCAL_PRIORITY picks A, at index 1 of theirs; otherwise B wins, at index 0.
  const auto match =
      std::ranges::find_first_of(preferred, priority == LOCAL_PRIORITY ? theirs : ours);
  // The outputs stay untouched when nothing matches.
  if (match == preferred.end()) return false;

  *out_result = *match;
  if (out_index) *out_index = std::ranges::find(theirs, *match) - theirs.begin();
  return true;
}

std::string QuicUtils::TagToString(QuicTag tag) {
  std::string text;
  for (size_t i = 0; i < sizeof(tag); ++i) text += static_cast<char>(tag >> 8 * i);
  // Lets a three-letter tag padded with 0 or 0xFF print as text; other unprintable tags become
  // decimal numbers.
  if (text.back() == '\0' || text.back() == '\xFF') text.back() = ' ';
  return std::ranges::all_of(text, IsPrintable) ? text : std::to_string(tag);
}

QuicTagVector QuicUtils::ParseQuicConnectionOptions(const std::string& text) {
  QuicTagVector tags;
  for (std::string_view piece :
       base::SplitStringPiece(text, ",", base::kTrimWhitespace, base::kKeepEmptyParts)) {
    QuicTag tag = 0;
    // Reading backwards leaves the first character in the lowest byte, as in MakeQuicTag: "ABC"
    // gives 0x434241. Characters after the fourth are shifted out.
    for (auto c = piece.rbegin(); c != piece.rend(); ++c) tag = tag << 8 | static_cast<uint8_t>(*c);
    // Empty pieces are kept, so "A,,B" yields a 0 between two tags.
    tags.push_back(tag);
  }
  return tags;
}

std::string QuicUtils::StringToHexASCIIDump(std::string_view data) {
  std::string dump;
  for (size_t offset = 0; offset < data.size(); offset += kBytesPerDumpLine) {
    AppendDumpLine(offset, data.substr(offset, kBytesPerDumpLine), &dump);
  }
  return dump;
}

}  // namespace net
