#pragma once

#include <memory>

#include "net/quic/quic_time.h"

namespace net {

// A one-shot timer; a subclass schedules it on a real timer queue and unschedules it in its
// destructor. Owned by a connection and used only on that connection's thread.
class QuicAlarm {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // May come up to 1 ms before the deadline, or later than it. Returns the next deadline, or the
    // zero time for none; the result is ignored if the delegate sets the alarm itself.
    virtual QuicTime OnAlarm() = 0;
  };

  explicit QuicAlarm(std::unique_ptr<Delegate> delegate);
  QuicAlarm(const QuicAlarm&) = delete;
  QuicAlarm& operator=(const QuicAlarm&) = delete;
  virtual ~QuicAlarm();

  QuicTime deadline() const { return deadline_; }
  bool IsSet() const { return deadline_.IsInitialized(); }

  // The alarm must be unset and the deadline not zero.
  void Set(QuicTime deadline);
  void Cancel();
  // Moves the alarm unless it would move by less than `granularity`. The zero time cancels it.
  void Update(QuicTime new_deadline, QuicTime::Delta granularity);

 protected:
  // Called after the deadline was stored, and after it was cleared.
  virtual void SetImpl() = 0;
  virtual void CancelImpl() = 0;

  // For the subclass, when the deadline is reached. Does nothing on an unset alarm.
  void Fire();

 private:
  std::unique_ptr<Delegate> delegate_;
  QuicTime deadline_;
};

}  // namespace net
