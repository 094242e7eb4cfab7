#pragma once

// Named counters of samples. Each is made by its class's factory at the first request for its
// name and lives until the process ends; later requests get the same one, whatever their other
// arguments. Any thread may ask and add.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class PickleIterator;

class HistogramBase {
 public:
  using Sample = int;

  // Bits of `flags`.
  static constexpr int32_t kNoFlags = 0;
  static constexpr int32_t kReportedFlag = 0x1;
  static constexpr int32_t kSerializationSourceFlag = 0x10;
  static constexpr int32_t kHexRangePrintingFlag = 0x8000;

  HistogramBase(std::string name, int32_t flags);
  virtual ~HistogramBase();

  const std::string& histogram_name() const { return name_; }
  int32_t flags() const { return flags_; }

  void Add(Sample sample) { AddCount(sample, 1); }
  // In milliseconds.
  void AddTime(const TimeDelta& time);
  // Adds the (bucket minimum, bucket maximum, count) records up to the end of a pickle.
  void AddSamplesFromPickle(PickleIterator* iterator);

  // How many samples fell into the bucket of `sample`.
  int64_t GetCount(Sample sample) const;

 private:
  virtual int64_t BucketOf(Sample sample) const = 0;

  void AddCount(Sample sample, int count);

  const std::string name_;
  const int32_t flags_;
  mutable Lock lock_;
  // Only the buckets in use, so a large bucket count costs nothing.
  std::map<int64_t, int64_t> counts_;
};

// One bucket below `minimum`, one from `maximum` up, and between them buckets that grow
// exponentially.
class Histogram : public HistogramBase {
 public:
  static HistogramBase* FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                   size_t bucket_count, int32_t flags);
  static HistogramBase* FactoryTimeGet(const char* name, TimeDelta minimum, TimeDelta maximum,
                                       size_t bucket_count, int32_t flags);
  static HistogramBase* DeserializeInfoImpl(PickleIterator* iterator);

  Histogram(std::string name, Sample minimum, Sample maximum, size_t bucket_count, int32_t flags);

 private:
  int64_t BucketOf(Sample sample) const override;

  // The scale on which the inner buckets are equally wide.
  virtual double Scale(Sample sample) const;

  const Sample minimum_;
  const Sample maximum_;
  const int64_t inner_buckets_;
};

// Its inner buckets are equally wide.
class LinearHistogram : public Histogram {
 public:
  struct DescriptionPair {
    Sample sample;
    const char* description;
  };

  static HistogramBase* FactoryGet(const std::string& name, Sample minimum, Sample maximum,
                                   size_t bucket_count, int32_t flags);
  // `descriptions` is null, or ends with a pair whose text is null.
  static HistogramBase* FactoryGetWithRangeDescription(const std::string& name, Sample minimum,
                                                       Sample maximum, size_t bucket_count,
                                                       int32_t flags,
                                                       const DescriptionPair* descriptions);
  static HistogramBase* DeserializeInfoImpl(PickleIterator* iterator);

  LinearHistogram(std::string name, Sample minimum, Sample maximum, size_t bucket_count,
                  int32_t flags, const DescriptionPair* descriptions = nullptr);

  const std::map<Sample, std::string>& descriptions() const { return descriptions_; }

 private:
  double Scale(Sample sample) const override { return sample; }

  std::map<Sample, std::string> descriptions_;
};

// Counts false and true.
class BooleanHistogram : public LinearHistogram {
 public:
  static HistogramBase* FactoryGet(const std::string& name, int32_t flags);
  static HistogramBase* DeserializeInfoImpl(PickleIterator* iterator);

  BooleanHistogram(std::string name, int32_t flags);
};

// One whose sender chose the boundaries. Its record does not carry them, so they are exponential.
class CustomHistogram : public Histogram {
 public:
  static HistogramBase* DeserializeInfoImpl(PickleIterator* iterator);

  using Histogram::Histogram;
};

// Every value has a bucket of its own.
class SparseHistogram : public HistogramBase {
 public:
  static HistogramBase* FactoryGet(const std::string& name, int32_t flags);
  static HistogramBase* DeserializeInfoImpl(PickleIterator* iterator);

  using HistogramBase::HistogramBase;

 private:
  int64_t BucketOf(Sample sample) const override { return sample; }
};

// The histogram that a type code and an argument record describe; null when they do not decode.
HistogramBase* DeserializeHistogramInfo(PickleIterator* iterator);

}  // namespace base
