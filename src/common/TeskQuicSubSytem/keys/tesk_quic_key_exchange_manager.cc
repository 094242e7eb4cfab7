/*
 * Holds one connection's keys along with their lifetime and rotation state, and fills them from
 * the database or from a block sent by the relay. Expiry is kept in two forms: an absolute
 * wall-clock time, and the validity last granted, which IsKeyExpired reads. Sums of times
 * saturate, so extreme input yields a very distant time and not a wrapped one. Going back to the
 * initial state also resets the flags that steer a rotation. The last functions are shared by the
 * event handlers, for pings and for events or states they don't know.
 */
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"

#include <array>
#include <limits>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/stringprintf.h"
#include "base/time/time.h"
#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_messages.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypter_if.h"
#include "common/dbservice/database_service_if.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"

using namespace key_exchange;

namespace {

// Wall-clock seconds, because expiry is worked out from start times stored in the database, which
// a clock that restarts with the machine could not be compared with.
int64_t Now() { return base::Time::Now().ToTimeT(); }

// Lifetimes come from the relay and start times from a file, so a sum may not fit.
int64_t SaturatedSum(int64_t a, int64_t b) {
  using Limits = std::numeric_limits<int64_t>;
  int64_t sum;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells the
  // direction. For example, max - 5 plus 10 gives max.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? Limits::max() : Limits::min();
  return sum;
}

// The number at the start of the text, or 0.
CIPHER_SUITE ParseCipherSuite(std::string_view text) {
  // The conversion's result is ignored on purpose, so the number needs a defined start. The cast
  // does not check that a suite with that number exists.
  int number = 0;
  base::StringToInt(text, &number);
  return static_cast<CIPHER_SUITE>(number);
}

void LogCipherSuite(const char* operation, CIPHER_SUITE suite) {
  // Returning early spares the name lookup when this log category is off.
  if (!g_LogCipherInfo) return;
  g_LogCipherInfo << operation << " , Info: Cipher Suite = " << getCipherName(suite) << " , ";
}

}  // namespace

TeskQuicKeyExchangeManager::TeskQuicKeyExchangeManager(std::string master_key, std::string auth_key,
                                                       std::string transport_key,
                                                       CIPHER_SUITE cipher_suite)
    : cipher_suite_(cipher_suite),
      master_key_(std::move(master_key)),
      transport_key_(std::move(transport_key)),
      auth_key_(std::move(auth_key)),
      absolute_expiry_time_(ExpiryAfter(KeyLifetime())),
      remain_valid_time_(KeyLifetime()) {}

TeskQuicKeyExchangeManager::TeskQuicKeyExchangeManager(CIPHER_SUITE cipher_suite)
    : TeskQuicKeyExchangeManager({}, {}, {}, cipher_suite) {}

TeskQuicKeyExchangeManager TeskQuicKeyExchangeManager::WithPlaceholderKeys() {
  // Read once, so that all three keys are equal even if the parameter changes meanwhile.
  const std::string key = param_placeholder_key.get();
  return {key, key, key, LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA};
}

void TeskQuicKeyExchangeManager::ReadKeyFromDB(uint64_t connection_id, kry::DatabaseServiceIf* db) {
  // A lambda, so the text is formatted only when a log line is really written.
  const auto prefix = [connection_id] {
    return base::StringPrintf("ReadKeyFromDB connection_id = 0x%lx", connection_id);
  };
  std::string suite_text;
  if (db->LoadCipherSuite(connection_id, suite_text) == kry::DatabaseServiceIf::kFailure) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << prefix() << " LoadCipherSutie failed.";
    return;
  }
  // Set before the keys are loaded, because SetMasterKey logs the suite. If loading the keys then
  // fails, the new suite stays in place beside the earlier keys.
  cipher_suite_ = ParseCipherSuite(suite_text);
  LogCipherSuite(__func__, cipher_suite_);

  // The store writes into locals, so a failed load can't leave the members half replaced.
  std::string master, transport, old_transport, auth, old_auth;
  int64_t start_time = 0;
  if (db->LoadAllKey(connection_id, master, transport, old_transport, start_time, auth, old_auth) ==
      kry::DatabaseServiceIf::kFailure) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << prefix() << " LoadAllKey failed.";
    return;
  }
  VLOG(1) << prefix() << " LoadAllKey succeeded.";
  SetMasterKey(master);
  auth_key_ = std::move(auth);
  old_auth_key_ = std::move(old_auth);
  transport_key_ = std::move(transport);
  old_transport_key_ = std::move(old_transport);
  // Counted from the stored start time, not from now: a start of 1000000 with a lifetime of 3600
  // expires at 1003600, even if that has already passed.
  absolute_expiry_time_ = SaturatedSum(start_time, KeyLifetime());
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << prefix() << " , absolute_expiry_time_: 0x"
                                           << Hex{static_cast<uint64_t>(absolute_expiry_time_)};
}

void TeskQuicKeyExchangeManager::SaveKeyFromRelay(const char* key_block, uint32_t master_key_length,
                                                  uint32_t transport_key_length,
                                                  uint32_t auth_key_length,
                                                  uint64_t remaining_seconds,
                                                  uint32_t cipher_suite_length) {
  // Returns the next `length` bytes and moves `key_block` past them, so the order of the calls
  // below is the layout of the block. With a 32-byte master key and 16-byte others, the suite text
  // starts at 32 + 4 * 16 = 96. Nothing checks the block's end; the lengths must be right.
  const auto take = [&key_block](uint32_t length) {
    return std::string_view(std::exchange(key_block, key_block + length), length);
  };
  master_key_ = take(master_key_length);
  transport_key_ = take(transport_key_length);
  old_transport_key_ = take(transport_key_length);
  auth_key_ = take(auth_key_length);
  old_auth_key_ = take(auth_key_length);
  cipher_suite_ = ParseCipherSuite(take(cipher_suite_length));

  // The relay sends time left, not a start time, so expiry counts from the moment of arrival.
  remain_valid_time_ = static_cast<int64_t>(remaining_seconds);
  absolute_expiry_time_ = ExpiryAfter(remain_valid_time_);
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << " TeskQuicKeyExchangeManager::SaveKeyFromRelay, absolute_expiry_time_:"
      << absolute_expiry_time_ << " remain_valid_time_:" << remain_valid_time_;
  LogCipherSuite(__func__, cipher_suite_);
}

void TeskQuicKeyExchangeManager::SetMasterKey(const std::string& key) {
  LogCipherSuite(__func__, cipher_suite_);
  master_key_ = key;
}

// Must run before new keys are derived, since derivation overwrites the current ones. The master
// key has no old copy.
void TeskQuicKeyExchangeManager::KeepCurrentKeysAsOld() {
  old_transport_key_ = transport_key_;
  old_auth_key_ = auth_key_;
}

int64_t TeskQuicKeyExchangeManager::KeyLifetime() { return param_key_exchange_interval.get(); }

int64_t TeskQuicKeyExchangeManager::ExpiryAfter(int64_t seconds) {
  return SaturatedSum(Now(), seconds);
}

int64_t TeskQuicKeyExchangeManager::GetKeyRemainTimeUntilNow() const {
  // An expiry of 1000 read at time 1030 gives -30. Setting the system clock shifts the result.
  return SaturatedSum(absolute_expiry_time_, -Now());
}

void TeskQuicKeyExchangeManager::SetKeyRemainTime(int64_t seconds) {
  // Both fields must change together, because IsKeyExpired reads only this one and
  // GetKeyRemainTimeUntilNow only the other. A value of 20 counts as valid, 19 as expired.
  remain_valid_time_ = seconds;
  absolute_expiry_time_ = ExpiryAfter(seconds);
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << " absolute_expiry_time_:" << absolute_expiry_time_;
}

void TeskQuicKeyExchangeManager::RestartKeyTimer(KeyExchangeConnectionIf* connection,
                                                 int64_t seconds) {
  SetKeyRemainTime(seconds);
  RestartTimeouts(connection);
}

void TeskQuicKeyExchangeManager::RestartTimeouts(KeyExchangeConnectionIf* connection) {
  // The timeout comes from its own parameter, whatever time the key was given.
  connection->SetConnectionTimeout(param_quic_connection_timeout.get());
}

void TeskQuicKeyExchangeManager::SetKeyExchangeState(int state) {
  LOG(INFO) << " TeskQuicKeyExchangeManager::SetKeyExchangeState, state change from "
            << key_exchange_state_ << " to " << state;
  key_exchange_state_ = state;
  // Other states leave the flags alone, since a running rotation still depends on them.
  if (state != KE_STATE_INIT) return;
  recv_add_new_resp_ = true;
  alternative_key_decrypt_ok_ = false;
  rollback_to_old_key_ = false;
}

bool TeskQuicKeyExchangeManager::GetStringFromOption(TeskConnectionOption* options,
                                                     TESK_TAG_TYPE tag, std::string& out) {
  std::array<char, TeskConnectionOption::kValueBufferSize> text{};
  if (!options->GetString(tag, text.data(), text.size())) return false;
  // Copies up to the first zero byte, so this suits text options, not raw bytes.
  out = text.data();
  return true;
}

std::string TeskQuicKeyExchangeManager::BinToHex(std::string_view bytes) {
  std::string hex;
  TeskQuicEncrypterIF().BinToHex(bytes, hex);
  return hex;
}

bool TeskQuicKeyExchangeManager::OnLayerOne(const KeyExchangeConnectionIf* connection) {
  return connection->getLayer() == TESK_LAYER_1;
}

// A ping only exists to be the first packet under a new key; its content changes nothing.
bool TeskQuicKeyExchangeManager::ConsumePing(const LogPrefix& prefix, int event,
                                             const unsigned char* data, uint32_t length) {
  if (event != KE_EVT_PING) return false;
  if (const auto ping = ParseOrDrop<PingWithClientNonce>(prefix, data, length)) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << prefix << " recv KE_EVT_PING. host_id: 0x" << Hex{ping->host_id}
        << " client_nonce:" << BinToHex(ping->client_nonce);
  }
  // A ping that fails to parse is consumed too, so it never reaches the handling of unknown
  // events.
  return true;
}

int TeskQuicKeyExchangeManager::UnknownEvent(const LogPrefix& prefix, int event) const {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << prefix
                                  << (key_exchange_state_ == KE_STATE_INIT ? " unknow event:"
                                                                           : " unknow event:.")
                                  << event;
  // Nothing but the log changes here: the state and keys stay as they were, so a stray event can't
  // disturb a rotation.
  return kEventNotHandled;
}

// Reached when the stored state is none that the caller handles, which is possible because
// SetKeyExchangeState accepts any number.
int TeskQuicKeyExchangeManager::UnknownState(const LogPrefix& prefix) const {
  LOG(INFO) << prefix << " unknow state:" << key_exchange_state_;
  return kEventNotHandled;
}
