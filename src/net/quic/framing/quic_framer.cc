// The framer's settings, errors and packet protection.

#include "net/quic/framing/quic_framer.h"

#include <algorithm>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/quic_utils.h"

namespace net {

QuicFramer::QuicFramer(const QuicVersionVector& supported_versions, QuicTime creation_time,
                       Perspective perspective)
    : supported_versions_(supported_versions),
      decrypter_(QuicDecrypter::Create(kNULN)),
      perspective_(perspective),
      creation_time_(creation_time) {
  // front() needs a non-empty list. version_ is declared before supported_versions_, so it is set
  // here, when the list has been built.
  CHECK(!supported_versions.empty());
  version_ = supported_versions_.front();
  encrypter_[ENCRYPTION_NONE] = QuicEncrypter::Create(kNULN);
}

// Defined here, where QuicDecrypter and QuicEncrypter are complete types; the header only declares
// them, and unique_ptr cannot delete an incomplete type.
QuicFramer::~QuicFramer() = default;

bool QuicFramer::IsSupportedVersion(QuicVersion version) const {
  return std::ranges::find(supported_versions_, version) != supported_versions_.end();
}

void QuicFramer::set_version(QuicVersion version) {
  CHECK(IsSupportedVersion(version)) << QuicVersionToString(version);
  version_ = version;
}

bool QuicFramer::Fail(const char* detail) {
  detailed_error_ = detail;
  return false;
}

// Calls the visitor last, so that OnError can already read error_ and detailed_error_.
bool QuicFramer::RaiseError(QuicErrorCode error) {
  VLOG(1) << "Error: " << QuicUtils::ErrorToString(error) << " detail: " << detailed_error_;
  error_ = error;
  visitor_->OnError(this);
  return false;
}

bool QuicFramer::RaiseError(QuicErrorCode error, const char* detail) {
  Fail(detail);
  return RaiseError(error);
}

void QuicFramer::SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  // An alternative set earlier is lost, so when both are installed, SetAlternativeDecrypter has to
  // come second.
  alternative_decrypter_.reset();
  decrypter_ = std::move(decrypter);
  decrypter_level_ = level;
}

void QuicFramer::SetAlternativeDecrypter(EncryptionLevel level,
                                         std::unique_ptr<QuicDecrypter> decrypter,
                                         bool latch_once_used) {
  alternative_decrypter_ = std::move(decrypter);
  alternative_decrypter_level_ = level;
  alternative_decrypter_latch_ = latch_once_used;
}

void QuicFramer::SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  encrypter_[level] = std::move(encrypter);
}

size_t QuicFramer::GetMaxPlaintextSize(size_t ciphertext_size) const {
  // The smallest answer wins, so a payload of this size fits whichever installed encrypter
  // protects it.
  size_t size = ciphertext_size;
  for (const auto& encrypter : encrypter_) {
    if (encrypter) size = std::min(size, encrypter->GetMaxPlaintextSize(ciphertext_size));
  }
  return size;
}

// The header goes out in the clear and is bound to the payload as associated data. With a 20-byte
// header and 112 bytes of ciphertext the buffer needs 132. A shorter one is refused before
// anything is written and without telling the visitor, while a failure to encrypt is raised as an
// error.
std::optional<QuicEncryptedPacket> QuicFramer::EncryptPayload(EncryptionLevel level,
                                                              QuicPacketNumber packet_number,
                                                              const QuicPacket& packet,
                                                              char* buffer, size_t buffer_length) {
  // Fatal for a level whose encrypter has not been installed.
  CHECK(encrypter_[level].get() != nullptr);
  QuicEncrypter& encrypter = *encrypter_[level];
  const std::string_view header = packet.AssociatedData();
  const std::string_view plaintext = packet.Plaintext();

  const size_t ciphertext_size = encrypter.GetCiphertextSize(plaintext.size());
  const size_t needed = header.size() + ciphertext_size;
  if (buffer_length < needed) {
    LOG(ERROR) << "Buffer of length:" << buffer_length << " is not large enough to encrypt length "
               << needed;
    return std::nullopt;
  }

  char* const output = std::ranges::copy(header, buffer).out;
  size_t output_length = 0;
  if (!encrypter.EncryptPacket(packet_number, header, plaintext, output, &output_length,
                               ciphertext_size)) {
    RaiseError(QUIC_ENCRYPTION_FAILURE);
    return std::nullopt;
  }
  return QuicEncryptedPacket(buffer, header.size() + output_length);
}

// Tries the current decrypter and then the alternative, but leaves them in place; by_alternative
// carries the outcome to AcceptDecryption, which does the swap. A packet that neither opens yields
// nothing and raises no error.
std::optional<QuicFramer::OpenedPayload> QuicFramer::DecryptPayload(
    QuicDataReader* reader, const QuicPacketHeader& header, const QuicEncryptedPacket& packet,
    std::span<char> buffer) {
  CHECK(decrypter_.get() != nullptr);
  const std::string_view ciphertext = reader->ReadRemainingPayload();
  // Everything before the ciphertext: with 80 of 100 bytes unread, the first 20. The reader must
  // therefore have consumed the header up to the encrypted part and no further.
  const std::string_view associated_data(packet.data(), packet.length() - ciphertext.size());
  size_t length = 0;
  const auto opens = [&](QuicDecrypter& decrypter) {
    return decrypter.DecryptPacket(header.packet_number, associated_data, ciphertext, buffer.data(),
                                   &length, buffer.size());
  };

  OpenedPayload opened;
  const QuicDecrypter* opener = nullptr;
  if (opens(*decrypter_)) {
    opener = decrypter_.get();
  } else if (alternative_decrypter_ && opens(*alternative_decrypter_)) {
    opener = alternative_decrypter_.get();
    opened.by_alternative = true;
  } else {
    LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE())
        << "ENDPOINT:" << (perspective_ == IS_SERVER ? "Server: " : "Client: ") << std::hex
        << " DecryptPacket failed for packet_number: 0x" << header.packet_number
        << " connection_id: 0x" << header.public_header.connection_id << " len: 0x"
        << packet.length();
    return std::nullopt;
  }
  // A number of four bytes or more is read as it was sent.
  opened.number_unauthenticated =
      opener->TagLeavesOutPacketNumber() &&
      header.public_header.packet_number_length < PACKET_4BYTE_PACKET_NUMBER;
  opened.plaintext = std::string_view(buffer.data(), length);
  return opened;
}

void QuicFramer::AcceptDecryption(bool by_alternative) {
  // First, because the news reaches the key exchange, which may install further decrypters.
  if (by_alternative) PromoteAlternativeDecrypter();
  // After a swap decrypter_level_ is already the level of the decrypter that opened the packet.
  visitor_->OnDecryptedPacket(decrypter_level_, by_alternative);
}

// A level without an encrypter answers false.
bool QuicFramer::EncrypterLeavesOutPacketNumber(EncryptionLevel level) const {
  return encrypter_[level] && encrypter_[level]->TagLeavesOutPacketNumber();
}

// Needs an alternative in place, since the swap would otherwise leave decrypter_ null and the next
// DecryptPayload would hit its CHECK. Without the latch the old decrypter stays as the
// alternative, so packets of both levels keep opening in any order. With it the old one is
// destroyed and its packets no longer open.
void QuicFramer::PromoteAlternativeDecrypter() {
  std::swap(decrypter_, alternative_decrypter_);
  std::swap(decrypter_level_, alternative_decrypter_level_);
  if (alternative_decrypter_latch_) {
    alternative_decrypter_.reset();
    alternative_decrypter_level_ = ENCRYPTION_NONE;
  }
}

}  // namespace net
