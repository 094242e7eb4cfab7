// The relay's answers as the admission book keeps them, apart from any connection.

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/admission_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/TeskQuicSubSytem/keys/wiped_string.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_random.h"

namespace {

constexpr uint32_t kHost = 0x105;

// The buffers that key strings wiped before they let their memory go, as the strings tell it.
class WipeRecorder {
 public:
  WipeRecorder() {
    recorder = this;
    WipedString::SetWipeObserver(&Observe);
  }
  WipeRecorder(const WipeRecorder&) = delete;
  WipeRecorder& operator=(const WipeRecorder&) = delete;
  ~WipeRecorder() {
    WipedString::SetWipeObserver(nullptr);
    recorder = nullptr;
  }

  // The buffers wiped to zeros while `step` ran.
  std::set<const char*> WipesDuring(const std::function<void()>& step) {
    {
      const std::lock_guard lock(lock_);
      wiped_.clear();
    }
    step();
    const std::lock_guard lock(lock_);
    return wiped_;
  }

 private:
  static void Observe(const char* data, size_t length) {
    if (!std::all_of(data, data + length, [](char byte) { return byte == 0; })) return;
    const std::lock_guard lock(recorder->lock_);
    recorder->wiped_.insert(data);
  }

  static inline WipeRecorder* recorder = nullptr;
  std::mutex lock_;
  std::set<const char*> wiped_;
};

std::unique_ptr<evtHostQueryRsp> AnswerWithKeys() {
  auto answer = std::make_unique<evtHostQueryRsp>();
  answer->host_id = kHost;
  answer->key_buffer = std::string_view(
      "master-key-16byt"
      "transport-key-16"
      "transport-key-16"
      "auth-key-16bytes"
      "auth-key-16bytes"
      "1");
  answer->master_key_len = 16;
  answer->transport_key_len = 16;
  answer->auth_key_len = 16;
  answer->cipher_suite_len = 1;
  return answer;
}

AdmissionBook::Proof ProofWithKeys() {
  return {{net::kAESG, WipedString("transport-key-16"), WipedString("older-transport!")}, 0};
}

// The keys of an answer go wherever the answer is copied: to the connection that opens with it, and
// out of the book when it is forgotten. Every one of those copies wipes them before its memory is
// reused.
TEST(AdmissionBook, EveryCopyOfAKeptAnswerWipesItsKeysWhenItGoes) {
  WipeRecorder recorder;
  AdmissionBook book(net::QuicRandom::GetInstance());
  static_cast<void>(book.KeepAnswer(nullptr, 0, AnswerWithKeys(), ProofWithKeys(), std::nullopt));
  const AdmissionBook::KeptAnswer* kept = book.Kept(kHost);
  ASSERT_NE(kept, nullptr);

  // The copy that a connection opens with, and a copy of that, as a message is copied.
  std::unique_ptr<evtHostQueryRsp> copy = kept->Copy();
  auto copy_of_copy = std::make_unique<evtHostQueryRsp>(*copy);
  const char* const copied = copy->key_buffer.data();
  EXPECT_TRUE(recorder.WipesDuring([&] { copy.reset(); }).contains(copied));
  const char* const copied_again = copy_of_copy->key_buffer.data();
  EXPECT_TRUE(recorder.WipesDuring([&] { copy_of_copy.reset(); }).contains(copied_again));

  // The kept answer itself, and the keys it judges by.
  const char* const buffer = kept->answer->key_buffer.data();
  const char* const key = kept->proof.keys.key.data();
  const char* const old_key = kept->proof.keys.old_key.data();
  const std::set<const char*> wiped = recorder.WipesDuring([&] { book.Forget(kHost); });
  EXPECT_TRUE(wiped.contains(buffer));
  EXPECT_TRUE(wiped.contains(key));
  EXPECT_TRUE(wiped.contains(old_key));
  EXPECT_EQ(book.Kept(kHost), nullptr);
}

// A short key lives inside the string, so moving it out copies it: what stays behind is wiped.
TEST(WipedString, LeavesNothingBehindWhenMovedFromOrAssignedOver) {
  WipeRecorder recorder;
  WipedString moved("short key");
  const char* const inside = moved.data();
  EXPECT_TRUE(recorder.WipesDuring([&] { WipedString taken(std::move(moved)); }).contains(inside));

  WipedString assigned(std::string(40, 'k'));
  const char* const before = assigned.data();
  EXPECT_TRUE(
      recorder.WipesDuring([&] { assigned = std::string_view("another key"); }).contains(before));
  EXPECT_EQ(assigned, "another key");
}

}  // namespace
