/*
 * Converts handshake messages to and from their wire form: a tag, an entry count, an index of tags
 * and end offsets, then the values back to back. Parse keeps its place in `state_`, so a message
 * may arrive in pieces through ProcessInput; ReadIndex and ReadValues then turn the index and the
 * bytes behind it into entries. A finished message or the first error goes to the visitor, which
 * must be set before input is fed. ParseMessage and ConstructHandshakeMessage need no visitor.
 */
#include "net/quic/crypto/crypto_framer.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "net/quic/crypto/crypto_protocol.h"

namespace net {
namespace {

constexpr char kPaddingByte = '-';

// The message with a PAD entry that brings it to its minimum size, or just beyond.
CryptoHandshakeMessage Padded(CryptoHandshakeMessage message) {
  CHECK(!message.tag_value_map().contains(kPAD))
      << "Message needed padding but already contained a PAD tag";
  // Cannot wrap, because only messages below their minimum size are padded.
  const size_t missing = message.minimum_size() - message.size();
  // The PAD entry itself takes 8 bytes of index. If 100 bytes are missing, the value gets 92; if 5
  // are missing, it stays empty and the message ends 3 bytes above the minimum.
  const size_t padding = missing - std::min(missing, kHandshakeIndexEntrySize);
  message.SetStringPiece(kPAD, std::string(padding, kPaddingByte));
  return message;
}

std::unique_ptr<QuicData> Serialize(const CryptoHandshakeMessage& message) {
  const QuicTagValueMap& entries = message.tag_value_map();
  const size_t size = message.size();
  // The buffer starts uninitialized, so message.size() must count exactly the bytes written below.
  auto bytes = std::make_unique_for_overwrite<char[]>(size);
  base::LittleEndianWriter writer({reinterpret_cast<uint8_t*>(bytes.get()), size});

  CHECK(writer.Write<uint32_t>(message.tag()).ok()) << "Failed to write message tag.";
  CHECK(writer.Write<uint16_t>(entries.size()).ok()) << "Failed to write size.";
  CHECK(writer.Write<uint16_t>(0).ok()) << "Failed to write padding.";
  // Offsets are cumulative and count from the start of the values: values of 3 and 5 bytes get the
  // end offsets 3 and 8.
  uint32_t end_offset = 0;
  for (const auto& [tag, value] : entries) {
    end_offset += value.size();
    CHECK(writer.Write<uint32_t>(tag).ok()) << "Failed to write tag.";
    CHECK(writer.Write<uint32_t>(end_offset).ok()) << "Failed to write end offset.";
  }
  for (const auto& [tag, value] : entries) {
    CHECK(writer.WriteBytes(base::AsBytes(value)).ok()) << "Failed to write value.";
  }
  return std::make_unique<QuicData>(std::move(bytes), size);
}

}  // namespace

std::unique_ptr<CryptoHandshakeMessage> CryptoFramer::ParseMessage(base::StringPiece bytes) {
  // This framer has no visitor, which works because ParseWholeMessage reports only through its
  // result.
  CryptoFramer framer;
  if (framer.ParseWholeMessage(bytes) != QUIC_NO_ERROR) return nullptr;
  return std::make_unique<CryptoHandshakeMessage>(std::move(framer.message_));
}

std::unique_ptr<QuicData> CryptoFramer::ConstructHandshakeMessage(
    const CryptoHandshakeMessage& message) {
  const bool needs_padding = message.size() < message.minimum_size();
  // The PAD entry counts too, so a message that already has kMaxEntries entries is refused if it
  // needs padding.
  if (message.tag_value_map().size() + (needs_padding ? 1 : 0) > kMaxEntries) return nullptr;
  return needs_padding ? Serialize(Padded(message)) : Serialize(message);
}

bool CryptoFramer::ProcessInput(base::StringPiece input) {
  if (error_ != QUIC_NO_ERROR) return false;
  input.AppendToString(&buffer_);
  base::LittleEndianReader reader(base::AsBytes(buffer_));
  if (const QuicErrorCode error = Parse(reader); error != QUIC_NO_ERROR) return Fail(error);
  // What was read has been copied into members, so its bytes can go. This has to happen before
  // delivery, since the visitor may feed this framer and thereby append to `buffer_`.
  buffer_.erase(0, buffer_.size() - reader.remaining());
  if (state_ == State::kComplete) DeliverMessage();
  return true;
}

bool CryptoFramer::ProcessWholeMessage(base::StringPiece input) {
  if (error_ != QUIC_NO_ERROR) return false;
  if (const QuicErrorCode error = ParseWholeMessage(input); error != QUIC_NO_ERROR) {
    return Fail(error);
  }
  DeliverMessage();
  return true;
}

// Parsing goes on from `state_`, so a framer that holds part of a message from ProcessInput must
// not be given a whole one.
QuicErrorCode CryptoFramer::ParseWholeMessage(base::StringPiece input) {
  base::LittleEndianReader reader(base::AsBytes(input));
  if (const QuicErrorCode error = Parse(reader); error != QUIC_NO_ERROR) return error;
  const bool whole = state_ == State::kComplete && reader.remaining() == 0;
  return whole ? QUIC_NO_ERROR : QUIC_CRYPTO_INVALID_VALUE_LENGTH;
}

// The steps fall through, so one call can take a complete message. When bytes run short, the
// result is still QUIC_NO_ERROR and `state_` tells the next call where to resume.
QuicErrorCode CryptoFramer::Parse(base::LittleEndianReader& reader) {
  if (QuicTag tag = 0; state_ == State::kReadingTag && reader.Read(tag)) {
    message_.set_tag(tag);
    state_ = State::kReadingNumEntries;
  }
  if (uint32_t word = 0; state_ == State::kReadingNumEntries && reader.Read(word)) {
    num_entries_ = static_cast<uint16_t>(word);  // The upper half is filler.
    // Checked before the index is awaited, which bounds the index's size.
    if (num_entries_ > kMaxEntries) return QUIC_CRYPTO_TOO_MANY_ENTRIES;
    state_ = State::kReadingIndex;
  }
  if (base::ByteSpan index; state_ == State::kReadingIndex &&
                            reader.ReadSpan(num_entries_ * kHandshakeIndexEntrySize, index)) {
    if (const QuicErrorCode error = ReadIndex(index); error != QUIC_NO_ERROR) return error;
    state_ = State::kReadingValues;
  }
  if (base::ByteSpan values;
      state_ == State::kReadingValues && reader.ReadSpan(values_length_, values)) {
    ReadValues(values);
    state_ = State::kComplete;
  }
  return QUIC_NO_ERROR;
}

QuicErrorCode CryptoFramer::ReadIndex(base::ByteSpan index) {
  index_.reserve(num_entries_);
  values_length_ = 0;
  base::LittleEndianReader reader(index);
  QuicTag tag = 0;
  uint32_t end_offset = 0;
  while (reader.Read(tag) && reader.Read(end_offset)) {
    // Tags must rise strictly, the order in which Serialize writes them from its map.
    if (!index_.empty() && tag <= index_.back().tag) {
      return tag == index_.back().tag ? QUIC_CRYPTO_DUPLICATE_TAG : QUIC_CRYPTO_TAGS_OUT_OF_ORDER;
    }
    // An end before the previous one would make the unsigned subtraction below wrap. The end
    // offsets 3 and 8 become the lengths 3 and 5, and `values_length_` ends at 8.
    if (end_offset < values_length_) return QUIC_CRYPTO_TAGS_OUT_OF_ORDER;
    index_.push_back({tag, end_offset - values_length_});
    values_length_ = end_offset;
  }
  return QUIC_NO_ERROR;
}

void CryptoFramer::ReadValues(base::ByteSpan values) {
  // The lengths add up to `values_length_`, the size of `values`, so no cut runs past the end.
  // Taking the index out leaves it empty, which ReadIndex relies on for the first tag of the next
  // message.
  for (const IndexEntry& entry : std::exchange(index_, {})) {
    message_.SetStringPiece(entry.tag, base::AsChars(values.first(entry.length)));
    values = values.subspan(entry.length);
  }
}

void CryptoFramer::DeliverMessage() {
  // The framer is ready for the next message before the visitor runs, which may feed it.
  const CryptoHandshakeMessage message = std::exchange(message_, {});
  state_ = State::kReadingTag;
  visitor_->OnHandshakeMessage(message);
}

bool CryptoFramer::Fail(QuicErrorCode error) {
  // Set before the visitor runs, so that it can read the cause from error() and any input it feeds
  // is refused.
  error_ = error;
  visitor_->OnError(this);
  return false;
}

}  // namespace net
