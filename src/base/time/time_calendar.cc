/*
 * Converts between the internal microsecond count and calendar fields, in UTC or local time.
 * Explode() rounds down to milliseconds and then seconds before asking the C library for the
 * fields. FromExploded() goes the other way, pinning years that the library cannot represent.
 * LocalMidnight() chains the two, while parsing goes through NSPR and stream output always prints
 * UTC. Every calendar call here takes the one lock.
 */
#include <prtime.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "base/lazy_instance.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {
namespace {

constexpr int kTmYearOrigin = 1900;
constexpr time_t kNotRepresentable = -1;

// The C library's calendar functions share the time-zone state.
constinit LeakyLazyInstance<Lock> g_calendar_lock;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 by 1000 gives 0 - 1
// = -1. The divisor must be positive.
int64_t FloorDivide(int64_t value, int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}

tm ToCalendar(time_t seconds, bool is_local) {
  const AutoLock lock(g_calendar_lock.Get());
  tm calendar{};
  (is_local ? localtime_r : gmtime_r)(&seconds, &calendar);
  return calendar;
}

time_t FromCalendar(tm calendar, bool is_local, int daylight_saving) {
  const AutoLock lock(g_calendar_lock.Get());
  // The C library takes 0 as standard time, 1 as saving time and -1 as a request to decide itself.
  // The calendar is a copy because mktime() normalizes its argument, and the caller may try the
  // same fields again.
  calendar.tm_isdst = daylight_saving;
  return is_local ? mktime(&calendar) : timegm(&calendar);
}

// A local time in a daylight-saving gap does not exist; it is then read with and without saving.
time_t FromCalendar(const tm& calendar, bool is_local) {
  const time_t seconds = FromCalendar(calendar, is_local, -1);
  if (seconds != kNotRepresentable) return seconds;
  const time_t standard = FromCalendar(calendar, is_local, 0);
  const time_t saving = FromCalendar(calendar, is_local, 1);
  // A negative result yields to the other attempt. If both are -1, then -1 goes back to
  // FromExploded(), which decides by the year.
  if (standard < 0) return saving;
  if (saving < 0) return standard;
  return std::min(standard, saving);
}

int SubtractClamped(int value, int origin) {
  // Raising the value first keeps the subtraction from overflowing: the lowest int with origin
  // 1900 becomes the lowest int again.
  return std::max(value, std::numeric_limits<int>::min() + origin) - origin;
}

bool InRange(int value, int low, int high) { return low <= value && value <= high; }

}  // namespace

// Tests each field by itself, so 31 February passes, and the year is not tested. Second 60 allows
// for a leap second.
bool Time::Exploded::HasValidValues() const {
  return InRange(month, 1, 12) && InRange(day_of_week, 0, 6) && InRange(day_of_month, 1, 31) &&
         InRange(hour, 0, 23) && InRange(minute, 0, 59) && InRange(second, 0, 60) &&
         InRange(millisecond, 0, 999);
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  const int64_t milliseconds = FloorDivide(ToInternalValue(), kMicrosecondsPerMillisecond) -
                               kTimeTToMicrosecondsOffset / kMicrosecondsPerMillisecond;
  // Rounding down keeps the millisecond field within 0 to 999 before the epoch too: -1 ms gives
  // second -1 and millisecond -1 + 1000 = 999.
  const int64_t seconds = FloorDivide(milliseconds, kMillisecondsPerSecond);
  const tm calendar = ToCalendar(seconds, is_local);
  *exploded = {
      .year = calendar.tm_year + kTmYearOrigin,
      .month = calendar.tm_mon + 1,
      .day_of_week = calendar.tm_wday,
      .day_of_month = calendar.tm_mday,
      .hour = calendar.tm_hour,
      .minute = calendar.tm_min,
      .second = calendar.tm_sec,
      .millisecond = static_cast<int>(milliseconds - seconds * kMillisecondsPerSecond),
  };
}

Time Time::FromExploded(bool is_local, const Exploded& exploded) {
  tm calendar{};
  calendar.tm_year = SubtractClamped(exploded.year, kTmYearOrigin);
  calendar.tm_mon = SubtractClamped(exploded.month, 1);
  calendar.tm_wday = exploded.day_of_week;
  calendar.tm_mday = exploded.day_of_month;
  calendar.tm_hour = exploded.hour;
  calendar.tm_min = exploded.minute;
  calendar.tm_sec = exploded.second;

  time_t seconds = FromCalendar(calendar, is_local);
  int millisecond = exploded.millisecond;
  // Around the epoch, -1 is a real second.
  if (seconds == kNotRepresentable && exploded.year < 1969) {
    seconds = std::numeric_limits<int32_t>::min();
    millisecond = 0;
  } else if (seconds == kNotRepresentable && exploded.year > 1970) {
    seconds = std::numeric_limits<int32_t>::max();
    millisecond = 999;
  }

  const int64_t since_origin = seconds + kTimeTToMicrosecondsOffset / kMicrosecondsPerSecond;
  const time_internal::Checked microseconds =
      time_internal::Checked(since_origin) * kMicrosecondsPerSecond +
      millisecond * kMicrosecondsPerMillisecond;
  return FromInternalValue(time_internal::FromCheckedNumeric(microseconds));
}

Time Time::LocalMidnight() const {
  Exploded exploded;
  Explode(true, &exploded);
  exploded.hour = exploded.minute = exploded.second = exploded.millisecond = 0;
  return FromExploded(true, exploded);
}

bool Time::FromStringInternal(const char* text, bool is_local, Time* time) {
  if (text[0] == '\0') return false;
  PRTime since_epoch = 0;
  // The flag matters only for text that names no zone of its own. On failure the output is left
  // untouched.
  if (PR_ParseTimeString(text, is_local ? PR_FALSE : PR_TRUE, &since_epoch) != PR_SUCCESS) {
    return false;
  }
  *time = UnixEpoch() + TimeDelta::FromMicroseconds(since_epoch);
  return true;
}

std::ostream& operator<<(std::ostream& stream, Time time) {
  Time::Exploded utc;
  time.Explode(false, &utc);
  // Seven ints of at most 11 characters, 10 fixed characters and the terminator need 88 bytes.
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", utc.year, utc.month,
                utc.day_of_month, utc.hour, utc.minute, utc.second, utc.millisecond);
  return stream << text;
}

}  // namespace base
