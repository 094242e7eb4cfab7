// Turns transport keys into the connection's packet protection.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/session/fetch_ahead_budget.h"

namespace net {
namespace {

constexpr size_t kKeySize = 16;
// Both directions use one key with this one prefix, so a nonce repeats wherever their packet
// numbers meet. Every peer speaks it so, and it cannot change on one side.
constexpr char kNoncePrefix[] = "Wk7m";
// Stands where a log line names a key.
constexpr char kHiddenKey[] = "(hidden)";
constexpr char kShortKeyWarning[] = "warning:TeskQuicSession::ResetConnectionKey";

// One operation's key, and the making of crypters for it.
class KeyInstallation {
 public:
  // The short-key warning starts with `warning`, if there is one, and else with prefix().
  KeyInstallation(const char* operation, const QuicConnection& connection, std::string_view key,
                  QuicTag algorithm, const char* warning = nullptr)
      : operation_(operation), connection_(connection), algorithm_(algorithm) {
    key.copy(key_.data(), key_.size());
    VLOG_IF(0, key.size() < kKeySize && WITHIN_STRANGER_LOG_RATE())
        << (warning ? warning : prefix()) << " key len is error,input key len=" << key.size();
  }

  std::string prefix() const {
    return std::string(operation_) +
           " connection_id:" + std::to_string(connection_.connection_id());
  }

  void LogCipher() const {
    VLOG_IF(0, static_cast<bool>(g_LogCipherInfo))
        << operation_ << " , Info: Cipher Suite = " << algorithm_
        << " , Layer: " << connection_.GetLayer();
  }

  // Null, after logging the matching text, when the crypter refuses the key or the prefix.
  template <typename Crypter>
  std::unique_ptr<Crypter> Create(std::string_view key_failure,
                                  std::string_view prefix_failure) const {
    std::unique_ptr<Crypter> crypter = Crypter::Create(algorithm_);
    if (!crypter->SetKey({key_.data(), key_.size()})) {
      VLOG(0) << key_failure;
      return nullptr;
    }
    if (!crypter->SetNoncePrefix(kNoncePrefix)) {
      VLOG(0) << prefix_failure;
      return nullptr;
    }
    return crypter;
  }

 private:
  const char* const operation_;
  const QuicConnection& connection_;
  const QuicTag algorithm_;
  std::array<char, kKeySize> key_{};
};

bool InstallAlternative(QuicConnection& connection, std::unique_ptr<QuicDecrypter> decrypter) {
  if (!decrypter) return false;
  connection.SetAlternativeDecrypter(ENCRYPTION_NONE, std::move(decrypter),
                                     /*latch_once_used=*/true);
  return true;
}

}  // namespace

bool OpensWithTransportKey(std::string_view datagram, std::string_view key, QuicTag algorithm) {
  if (datagram.empty()) return false;
  const auto flags = static_cast<uint8_t>(datagram.front());
  const size_t header = 1 + get_packet_number_offset(flags) + get_packet_number_length(flags);
  if (datagram.size() <= header) return false;

  std::unique_ptr<QuicDecrypter> decrypter = QuicDecrypter::Create(algorithm);
  // The null protection has neither key nor prefix.
  if (algorithm != kNULN) {
    std::array<char, kKeySize> padded{};
    key.substr(0, kKeySize).copy(padded.data(), padded.size());
    const bool keyed = decrypter->SetKey({padded.data(), padded.size()});
    // Strangers' first packets come here by the thousand: no copy of the key may stay behind on
    // the stack. The decrypter wipes its own when it goes.
    explicit_bzero(padded.data(), padded.size());
    if (!keyed || !decrypter->SetNoncePrefix(kNoncePrefix)) return false;
  }
  const std::string_view sealed = datagram.substr(header);
  std::string opened(sealed.size(), '\0');
  size_t length = 0;
  return decrypter->DecryptPacket(get_packet_number_from_header(datagram.data(), datagram.size()),
                                  datagram.substr(0, header), sealed, opened.data(), &length,
                                  opened.size());
}

bool TeskQuicSession::ResetEncrypter(std::string_view key, QuicTag algorithm) {
  const KeyInstallation installation(__func__, *connection(), key, algorithm);
  installation.LogCipher();
  const std::string prefix = installation.prefix();
  auto encrypter = installation.Create<QuicEncrypter>(
      prefix + "reset encrypter failed!", prefix + "SetNoncePrefix for encrypter failed!");
  if (!encrypter) return false;
  connection()->SetEncrypter(ENCRYPTION_NONE, std::move(encrypter));
  return true;
}

// A forged first packet is enough to have the two decrypters installed, hence the rate limits.
bool TeskQuicSession::ResetDecrypter(std::string_view key, QuicTag algorithm) {
  const KeyInstallation installation(__func__, *connection(), key, algorithm);
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE()) << "GM TeskQuicSession::ResetDecrypter : " << kHiddenKey;
  installation.LogCipher();
  const std::string prefix = installation.prefix();
  auto decrypter = installation.Create<QuicDecrypter>(
      prefix + " reset decrypter failed!", prefix + " SetNoncePrefix for decrypter failed!");
  if (!decrypter) return false;
  connection()->SetDecrypter(ENCRYPTION_NONE, std::move(decrypter));
  return true;
}

bool TeskQuicSession::ResetAlternativeDecrypter(std::string_view key, QuicTag algorithm) {
  const KeyInstallation installation(__func__, *connection(), key, algorithm);
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
      << installation.prefix() << " reset alternative decrypter with key:" << kHiddenKey;
  installation.LogCipher();
  return InstallAlternative(
      *connection(),
      installation.Create<QuicDecrypter>(" reset alternative decrypter failed!",
                                         " SetNoncePrefix for alternative decrypter failed!"));
}

bool TeskQuicSession::UpdateAlternativeDecryptKey(std::string_view key, QuicTag algorithm) {
  const KeyInstallation installation(__func__, *connection(), key, algorithm, kShortKeyWarning);
  VLOG(0) << installation.prefix() << "  set key:" << kHiddenKey;
  installation.LogCipher();
  return InstallAlternative(*connection(),
                            installation.Create<QuicDecrypter>("SetKey for decryption fail!",
                                                               "SetNonce for decryption fail!"));
}

bool TeskQuicSession::ResetConnectionKey(std::string_view key, QuicTag algorithm) {
  const KeyInstallation installation(__func__, *connection(), key, algorithm, kShortKeyWarning);
  VLOG(0) << installation.prefix() << " set key:" << kHiddenKey;
  installation.LogCipher();
  auto encrypter = installation.Create<QuicEncrypter>("SetKey for encryption fail!",
                                                      "SetNonce for encryption fail!");
  if (!encrypter) return false;
  auto decrypter = installation.Create<QuicDecrypter>("SetKey for decryption fail!",
                                                      "SetNonce for decryption fail!");
  if (!decrypter) return false;
  connection()->SetEncrypter(ENCRYPTION_NONE, std::move(encrypter));
  connection()->SetDecrypter(ENCRYPTION_NONE, std::move(decrypter));
  return true;
}

void TeskQuicSession::EnableLargeConnectionWindow() {
  constexpr QuicByteCount kLargeWindowLimit = 0x40000000;
  flow_controller()->SetFetchAheadFlagOn();
  flow_controller()->SetReceiveWindowSizeLimit(kLargeWindowLimit);
  // Any peer can ask for this, and what is credited before it is read no window bounds, so it has
  // limits of its own, for the connection and for the process.
  const QuicByteCount gap_limit = std::max(0, param_gap_bytes_limit.get());
  set_gap_bytes_limit(gap_limit);
  const QuicByteCount total_limit = std::max(0, param_fetch_ahead_total_limit.get());
  FetchAheadBudget::Shared().set_limit(total_limit);
  VLOG(0) << __func__ << ", receive_window_size_limit=" << kLargeWindowLimit
          << ", gap_bytes_limit=" << gap_limit << ", fetch_ahead_total_limit=" << total_limit;
}

}  // namespace net
