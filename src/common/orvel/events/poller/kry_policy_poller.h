#pragma once

#include <cstdint>
#include <memory>

namespace kry {

// A component that owns lumo descriptors and wants to hear when they become readable.
class KryPolicyObserver {
 public:
  // On the poller's thread, with the event bits that epoll reported.
  virtual void OnEpollEvent(int fd, uint32_t events) = 0;

 protected:
  virtual ~KryPolicyObserver() = default;
};

// Watches lumo descriptors, which the kernel's epoll cannot, and tells their observers when they
// become readable. One pass at a time waits and dispatches on the loop of
// MODULE_KRYD_POLICY_SYNCHOR_RECV, whose module threads must run. Owned by its creator; any
// thread. Observers are not owned, and must outlast their removal and any pass that is
// dispatching to them.
class KryPolicyPoller {
 public:
  // Starts polling at once.
  KryPolicyPoller();
  KryPolicyPoller(const KryPolicyPoller&) = delete;
  KryPolicyPoller& operator=(const KryPolicyPoller&) = delete;
  // Stops the poller. A pass still queued on the loop then does nothing.
  virtual ~KryPolicyPoller();

  // What the lumo epoll answered: 0, or -1. A descriptor keeps its first observer. Neither may
  // be called after Stop.
  virtual int AddObserver(int fd, KryPolicyObserver* observer);
  virtual int RemoveObserver(int fd);

  void Start();
  // Ends the passes and closes the epoll descriptor. Off the poller's thread it returns once no
  // pass runs; an observer may call it too.
  void Stop();
  void DispatchEpollEvent(int fd, uint32_t events);

 private:
  struct PollState;

  static void Poll(const std::shared_ptr<PollState>& state);

  // Shared with the passes, so that one that is queued when the poller goes finds it stopped.
  const std::shared_ptr<PollState> state_;
};

}  // namespace kry
