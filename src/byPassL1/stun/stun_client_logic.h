#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byPassL1/stun/nat_tests.h"

namespace stun {

// Runs the tests of one detection in turn. It has no socket and no clock: its owner, on one thread,
// sends what it asks for and hands it whatever arrives.
class CStunClientLogic {
 public:
  // The least capacity of a buffer for GetNextMessage.
  static constexpr size_t kBufferSize = 800;

  CStunClientLogic() = default;
  CStunClientLogic(const CStunClientLogic&) = delete;
  CStunClientLogic& operator=(const CStunClientLogic&) = delete;

  Result Initialize(const StunClientLogicConfig& config);

  // kResultOk with a request to send, kResultStillWaiting, kResultTestsDone or a failure. `now` is
  // in milliseconds and may wrap.
  Result GetNextMessage(const SharedBuffer& buffer, CSocketAddress* destination, uint32_t now);
  Result ProcessResponse(const SharedBuffer& buffer, const CSocketAddress& source,
                         const CSocketAddress& local);

  Result GetResults(StunClientResults* out) const;

 private:
  // Null once all are done.
  IStunClientTest* CurrentTest() const;
  // Passes over the tests that are finished or cannot run.
  IStunClientTest* FindRunnableTest();

  StunClientLogicConfig config_;
  StunClientResults results_;
  bool initialized_ = false;

  uint32_t last_send_time_ = 0;
  uint32_t send_count_ = 0;
  bool pre_run_checked_ = false;

  CBasicBindingTest binding_test_;
  CBehaviorTest behavior_test2_;
  CBehaviorTest behavior_test3_;
  CFilteringTest filtering_test2_;
  CFilteringTest filtering_test3_;
  std::vector<IStunClientTest*> tests_;
  size_t test_index_ = 0;
};

}  // namespace stun
