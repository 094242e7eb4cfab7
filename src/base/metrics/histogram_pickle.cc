/*
 * Rebuilds histograms and their counts from a pickle. DeserializeHistogramInfo() reads a type code
 * and passes the iterator to that class, which reads one argument record and asks
 * StatisticsRecorder for the histogram, so a name already known yields the existing one.
 * AddSamplesFromPickle() is a separate step that consumes the rest of its iterator. The order of
 * the reads is the record format, so it must match the writer's.
 */
#include <optional>
#include <string>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"

namespace base {
namespace {

using Sample = HistogramBase::Sample;

constexpr size_t kMinBucketCount = 2;
// Exclusive: the largest count accepted is 536,870,910.
constexpr size_t kBucketCountLimit = 536'870'911;

// The positions are the type codes in the pickle, from 0 for kExponential to 4 for kSparse, so
// reordering them would change the meaning of existing records.
enum class HistogramType : uint32_t { kExponential, kLinear, kBoolean, kCustom, kSparse };

struct HistogramArguments {
  std::string name;
  int flags = 0;
  Sample minimum = 0;
  Sample maximum = 0;
  size_t bucket_count = 0;
};

std::optional<HistogramArguments> ReadHistogramArguments(PickleIterator* iterator) {
  HistogramArguments record;
  uint32_t range_checksum = 0;
  if (!iterator->ReadString(&record.name) || !iterator->ReadInt(&record.flags) ||
      !iterator->ReadInt(&record.minimum) || !iterator->ReadInt(&record.maximum) ||
      !iterator->ReadSizeT(&record.bucket_count) || !iterator->ReadUInt32(&range_checksum)) {
    // The name is empty here if it was the field that failed to decode.
    LOG(ERROR) << "Pickle error decoding Histogram: " << record.name;
    return std::nullopt;
  }
  // A minimum of 0 is refused, while a maximum equal to the minimum passes.
  if (record.minimum <= 0 || record.maximum < record.minimum ||
      record.bucket_count < kMinBucketCount || record.bucket_count >= kBucketCountLimit) {
    LOG(ERROR) << "Values error decoding Histogram: " << record.name;
    return std::nullopt;
  }
  // Drops this one bit and keeps the others: 0x11 becomes 0x1.
  record.flags &= ~HistogramBase::kSerializationSourceFlag;
  return record;
}

// Kind needs a constructor that takes the arguments in this order. A LinearHistogram made here has
// no descriptions.
template <typename Kind>
HistogramBase* DeserializeWithRange(PickleIterator* iterator) {
  const std::optional<HistogramArguments> record = ReadHistogramArguments(iterator);
  if (!record) return nullptr;
  return StatisticsRecorder::FindOrCreate<Kind>(record->name, record->minimum, record->maximum,
                                                record->bucket_count, record->flags);
}

// The record has the same layout and must pass the same range check, though only the name and the
// flags are used.
template <typename Kind>
HistogramBase* DeserializeWithoutRange(PickleIterator* iterator) {
  const std::optional<HistogramArguments> record = ReadHistogramArguments(iterator);
  return record ? Kind::FactoryGet(record->name, record->flags) : nullptr;
}

// Walks the (bucket minimum, bucket maximum, count) records of a pickle.
class SampleCountPickleIterator {
 public:
  // Reads the first record at once, so Done() has an answer before the first Get().
  explicit SampleCountPickleIterator(PickleIterator* iterator) : iterator_(iterator) { Next(); }

  bool Done() const { return done_; }

  // An incomplete last record ends the walk and is dropped: seven ints give two records. The
  // fields may then be half overwritten, so Get() is meaningful only while Done() is false.
  void Next() {
    done_ =
        !iterator_->ReadInt(&min_) || !iterator_->ReadInt(&max_) || !iterator_->ReadInt(&count_);
  }

  void Get(Sample* min, Sample* max, int* count) const {
    *min = min_;
    *max = max_;
    *count = count_;
  }

 private:
  PickleIterator* const iterator_;
  Sample min_ = 0;
  Sample max_ = 0;
  int count_ = 0;
  bool done_ = false;
};

}  // namespace

void HistogramBase::AddSamplesFromPickle(PickleIterator* iterator) {
  for (SampleCountPickleIterator samples(iterator); !samples.Done(); samples.Next()) {
    Sample min = 0;
    Sample max = 0;
    int count = 0;
    samples.Get(&min, &max, &count);
    // The minimum stands for all samples of the record: (10, 20, 3) adds 3 to the bucket that
    // holds 10 in this histogram.
    AddCount(min, count);
  }
}

HistogramBase* Histogram::DeserializeInfoImpl(PickleIterator* iterator) {
  return DeserializeWithRange<Histogram>(iterator);
}

HistogramBase* LinearHistogram::DeserializeInfoImpl(PickleIterator* iterator) {
  return DeserializeWithRange<LinearHistogram>(iterator);
}

HistogramBase* BooleanHistogram::DeserializeInfoImpl(PickleIterator* iterator) {
  return DeserializeWithoutRange<BooleanHistogram>(iterator);
}

HistogramBase* CustomHistogram::DeserializeInfoImpl(PickleIterator* iterator) {
  return DeserializeWithRange<CustomHistogram>(iterator);
}

HistogramBase* SparseHistogram::DeserializeInfoImpl(PickleIterator* iterator) {
  return DeserializeWithoutRange<SparseHistogram>(iterator);
}

HistogramBase* DeserializeHistogramInfo(PickleIterator* iterator) {
  uint32_t type = 0;
  if (!iterator->ReadUInt32(&type)) return nullptr;
  // The enum has a fixed underlying type, so the cast is defined for unknown codes too. A code
  // such as 7 matches no case and ends at the null below.
  switch (static_cast<HistogramType>(type)) {
    case HistogramType::kExponential:
      return Histogram::DeserializeInfoImpl(iterator);
    case HistogramType::kLinear:
      return LinearHistogram::DeserializeInfoImpl(iterator);
    case HistogramType::kBoolean:
      return BooleanHistogram::DeserializeInfoImpl(iterator);
    case HistogramType::kCustom:
      return CustomHistogram::DeserializeInfoImpl(iterator);
    case HistogramType::kSparse:
      return SparseHistogram::DeserializeInfoImpl(iterator);
  }
  return nullptr;
}

}  // namespace base
