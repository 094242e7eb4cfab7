#include "byPassL1/stun/stun_client_logic.h"

namespace stun {
namespace {

constexpr uint32_t kDefaultRetryIntervalSeconds = 3;
constexpr uint32_t kDefaultMaxSends = 2;
constexpr uint32_t kMillisecondsPerSecond = 1000;

StunClientLogicConfig WithDefaults(StunClientLogicConfig config) {
  if (config.retryIntervalSeconds == 0) config.retryIntervalSeconds = kDefaultRetryIntervalSeconds;
  if (config.fImmediateTimeout) config.retryIntervalSeconds = 0;
  if (config.maxSends == 0) config.maxSends = kDefaultMaxSends;
  return config;
}

}  // namespace

Result CStunClientLogic::Initialize(const StunClientLogicConfig& config) {
  if (initialized_) return kResultUnexpected;
  if (config.serverAddress.IsIPAddressZero() || config.serverAddress.GetPort() == 0) {
    return kResultInvalidArg;
  }
  config_ = WithDefaults(config);
  filtering_test3_.RunAsTest3(true);
  behavior_test3_.RunAsTest3(true);

  tests_.push_back(&binding_test_);
  // Filtering comes first: the behaviour tests open the NAT to the server's other addresses.
  if (config_.fRunFilteringTests) {
    tests_.push_back(&filtering_test2_);
    tests_.push_back(&filtering_test3_);
  }
  if (config_.fRunBehaviorTests) {
    tests_.push_back(&behavior_test2_);
    tests_.push_back(&behavior_test3_);
  }
  for (IStunClientTest* test : tests_) test->Init(&config_, &results_);
  initialized_ = true;
  return kResultOk;
}

Result CStunClientLogic::GetNextMessage(const SharedBuffer& buffer, CSocketAddress* destination,
                                        uint32_t now) {
  if (!initialized_) return kResultFail;
  if (!buffer || buffer->capacity() < kBufferSize || !destination) return kResultInvalidArg;

  while (IStunClientTest* test = FindRunnableTest()) {
    const uint32_t elapsed_seconds = (now - last_send_time_) / kMillisecondsPerSecond;
    if (send_count_ > 0 && elapsed_seconds < config_.retryIntervalSeconds) {
      return kResultStillWaiting;
    }
    if (send_count_ < config_.maxSends) {
      STUN_RETURN_IF_FAILED(test->GetMessage(buffer, destination));
      ++send_count_;
      last_send_time_ = now;
      return kResultOk;
    }
    test->NotifyTimeout();
  }
  return kResultTestsDone;
}

Result CStunClientLogic::ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& source,
                                         const CSocketAddress& local) {
  if (!initialized_) return kResultFail;
  if (!buffer || buffer->size() == 0) return kResultInvalidArg;
  IStunClientTest* test = CurrentTest();
  if (!test || test->IsCompleted()) return kResultUnexpected;
  return test->ProcessResponse(buffer, source, local);
}

Result CStunClientLogic::GetResults(StunClientResults* out) const {
  if (!out) return kResultInvalidArg;
  *out = results_;
  return kResultOk;
}

IStunClientTest* CStunClientLogic::CurrentTest() const {
  return test_index_ < tests_.size() ? tests_[test_index_] : nullptr;
}

IStunClientTest* CStunClientLogic::FindRunnableTest() {
  while (IStunClientTest* test = CurrentTest()) {
    if (!pre_run_checked_) test->PreRunCheck();
    pre_run_checked_ = true;
    if (!test->IsCompleted() && test->IsReadyToRun()) return test;
    ++test_index_;
    send_count_ = 0;
    pre_run_checked_ = false;
  }
  return nullptr;
}

}  // namespace stun
