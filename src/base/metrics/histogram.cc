/*
 * Sorts samples into numbered buckets and counts them. Adding and querying both ask the virtual
 * BucketOf() for the number and then use the count map under the histogram's lock. The range
 * classes share one BucketOf() and differ in Scale(). The factories go through StatisticsRecorder,
 * which runs a constructor only when it finds no histogram of that name.
 */
#include "base/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/metrics/statistics_recorder.h"

namespace base {
namespace {

using Sample = HistogramBase::Sample;

constexpr size_t kOuterBuckets = 2;

// Clamps because a Sample is narrower than the millisecond count: 30 days are 2,592,000,000 ms and
// become 2,147,483,647 where int has 32 bits.
Sample ToMilliseconds(TimeDelta time) {
  return static_cast<Sample>(std::clamp<int64_t>(time.InMilliseconds(),
                                                 std::numeric_limits<Sample>::min(),
                                                 std::numeric_limits<Sample>::max()));
}

}  // namespace

HistogramBase::HistogramBase(std::string name, int32_t flags)
    : name_(std::move(name)), flags_(flags) {}

HistogramBase::~HistogramBase() = default;

void HistogramBase::AddTime(const TimeDelta& time) { Add(ToMilliseconds(time)); }

void HistogramBase::AddCount(Sample sample, int count) {
  // Needs no lock, since the bucket depends only on the sample and on members that never change.
  const int64_t bucket = BucketOf(sample);
  const AutoLock lock(lock_);
  counts_[bucket] += count;
}

int64_t HistogramBase::GetCount(Sample sample) const {
  const int64_t bucket = BucketOf(sample);
  const AutoLock lock(lock_);
  // Uses find() because operator[] would add an empty bucket for each value asked about.
  const auto entry = counts_.find(bucket);
  return entry == counts_.end() ? 0 : entry->second;
}

HistogramBase* Histogram::FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                     size_t bucket_count, int32_t flags) {
  return StatisticsRecorder::FindOrCreate<Histogram>(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* Histogram::FactoryTimeGet(const char* name, TimeDelta minimum, TimeDelta maximum,
                                         size_t bucket_count, int32_t flags) {
  return FactoryGet(name, ToMilliseconds(minimum), ToMilliseconds(maximum), bucket_count, flags);
}

// The minimum is at least 1 because the logarithm of 0 is not finite. Raising the count to 2
// before subtracting keeps the unsigned difference from wrapping, so a count of 0 or 1 gives no
// inner buckets.
Histogram::Histogram(std::string name, Sample minimum, Sample maximum, size_t bucket_count,
                     int32_t flags)
    : HistogramBase(std::move(name), flags),
      minimum_(std::max(minimum, 1)),
      maximum_(maximum),
      inner_buckets_(std::max(bucket_count, kOuterBuckets) - kOuterBuckets) {}

// Inner buckets count from 0. With a range of 1 to 1000 and 5 buckets, 3 are inner, and sample 50
// gives 3.91 * 3 / 6.91 = 1.7, so bucket 1. If the maximum is not above the minimum, the two early
// returns take every sample and the division never meets a zero width.
int64_t Histogram::BucketOf(Sample sample) const {
  if (sample < minimum_) return -1;
  if (sample >= maximum_) return inner_buckets_;
  const double offset = Scale(sample) - Scale(minimum_);
  return static_cast<int64_t>(offset * static_cast<double>(inner_buckets_) /
                              (Scale(maximum_) - Scale(minimum_)));
}

double Histogram::Scale(Sample sample) const { return std::log(sample); }

HistogramBase* LinearHistogram::FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                           size_t bucket_count, int32_t flags) {
  return FactoryGetWithRangeDescription(name, minimum, maximum, bucket_count, flags, nullptr);
}

HistogramBase* LinearHistogram::FactoryGetWithRangeDescription(
    const std::string& name, Sample minimum, Sample maximum, size_t bucket_count, int32_t flags,
    const DescriptionPair* descriptions) {
  return StatisticsRecorder::FindOrCreate<LinearHistogram>(name, minimum, maximum, bucket_count,
                                                           flags, descriptions);
}

LinearHistogram::LinearHistogram(std::string name, Sample minimum, Sample maximum,
                                 size_t bucket_count, int32_t flags,
                                 const DescriptionPair* descriptions)
    : Histogram(std::move(name), minimum, maximum, bucket_count, flags) {
  for (const DescriptionPair* pair = descriptions; pair && pair->description; ++pair) {
    // A later pair for the same sample replaces the earlier text.
    descriptions_[pair->sample] = pair->description;
  }
}

HistogramBase* BooleanHistogram::FactoryGet(const std::string& name, int32_t flags) {
  return StatisticsRecorder::FindOrCreate<BooleanHistogram>(name, flags);
}

// The range 1 to 2 has a single inner bucket: 0 falls below it into bucket -1, and 1 lands in
// bucket 0.
BooleanHistogram::BooleanHistogram(std::string name, int32_t flags)
    : LinearHistogram(std::move(name), 1, 2, kOuterBuckets + 1, flags) {}

HistogramBase* SparseHistogram::FactoryGet(const std::string& name, int32_t flags) {
  return StatisticsRecorder::FindOrCreate<SparseHistogram>(name, flags);
}

}  // namespace base
