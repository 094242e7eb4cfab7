/*
 * Stores page images encrypted while SQLite sees plain ones, and adjusts each record's checksum to
 * match. A transfer counts as a page by its size, its offset and the number stored just before it.
 * Handling a page leaves a correction for the four bytes behind it, which the next transfer uses
 * or drops. This relies on SQLite moving a record in order: number, page, checksum.
 */
#include "page_codec/journal_file.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/byte_io.h"
#include "page_codec/database_file.h"

namespace page_codec {
namespace {

using Word = std::array<uint8_t, 4>;

// Headers fill whole sectors and a record is a page and two words, so records start at multiples
// of this and their pages one word later.
constexpr int64_t kRecordAlignment = 8;

// The page that holds this offset is never stored. Its number marks the name of a super-journal.
constexpr int64_t kLockByteOffset = 0x4000'0000;

// The page's share of SQLite's record checksum.
uint32_t SumOfSamples(base::ByteSpan page) {
  constexpr int kSampleDistance = 200;
  uint32_t sum = 0;
  // A page of 512 bytes gives bytes 312 and 112. The index is signed so that it can fall below
  // zero and end the loop.
  for (int i = static_cast<int>(page.size()) - kSampleDistance; i > 0; i -= kSampleDistance) {
    sum += page[i];
  }
  return sum;
}

uint32_t ValueOf(base::ByteSpan word) {
  uint32_t value = 0;
  return base::BigEndianReader(word).Read(value) ? value : 0;
}

Word Add(base::ByteSpan word, uint32_t amount) {
  Word sum;
  base::BigEndianWriter(sum).Write<uint32_t>(ValueOf(word) + amount);
  return sum;
}

}  // namespace

JournalFile::JournalFile(sqlite3_file* real, DatabaseFile* database)
    : WrappedFile(real), database_(database) {}

JournalFile::~JournalFile() { database_->ForgetJournalImage(); }

int JournalFile::Read(std::span<uint8_t> bytes, int64_t offset) {
  const std::optional<uint32_t> correction = TakeCorrection(bytes.size(), offset);
  if (const int result = WrappedFile::Read(bytes, offset)) return result;
  if (correction) {
    std::ranges::copy(Add(bytes, *correction), bytes.begin());
    return SQLITE_OK;
  }

  uint32_t pgno;
  if (const int result = FindPageNumber(bytes.size(), offset, pgno)) return result;
  if (pgno == 0) return SQLITE_OK;
  const uint32_t stored_sum = SumOfSamples(bytes);
  if (!database_->DecryptFromJournal(bytes, pgno)) return SQLITE_IOERR_NOMEM;
  // SQLite will sum the plain page. If the stored bytes sum to 500 and the plain ones to 700, the
  // checksum must appear 200 higher.
  correction_ = {offset + std::ssize(bytes), SumOfSamples(bytes) - stored_sum};
  return SQLITE_OK;
}

int JournalFile::Write(std::span<const uint8_t> bytes, int64_t offset) {
  // Otherwise a buffer reused for the same page could pass for a rollback.
  database_->ForgetJournalImage();
  if (const std::optional<uint32_t> correction = TakeCorrection(bytes.size(), offset)) {
    return WrappedFile::Write(Add(bytes, *correction), offset);
  }

  uint32_t pgno;
  if (const int result = FindPageNumber(bytes.size(), offset, pgno)) return result;
  if (pgno == 0) return WrappedFile::Write(bytes, offset);
  const uint8_t* const image = database_->EncryptForJournal(bytes, pgno);
  if (!image) return SQLITE_IOERR_NOMEM;
  const base::ByteSpan stored(image, bytes.size());
  // The reverse of reading: a plain sum of 700 becomes the stored 500 by adding -200 modulo 2^32.
  correction_ = {offset + std::ssize(bytes), SumOfSamples(stored) - SumOfSamples(bytes)};
  return WrappedFile::Write(stored, offset);
}

int JournalFile::FindPageNumber(size_t size, int64_t offset, uint32_t& pgno) {
  pgno = 0;
  Word word;
  // With sectors of 512 bytes and pages of 1024, the first record starts at 512, its page at 516
  // and its checksum at 1540.
  if (offset % kRecordAlignment != std::ssize(word) || !IsPageSize(size) ||
      !database_->EncryptsPagesOf(size)) {
    return SQLITE_OK;
  }
  if (const int result = WrappedFile::Read(word, offset - std::ssize(word))) return result;
  // For pages of 4096 bytes the excluded number is 262145.
  if (ValueOf(word) != kLockByteOffset / size + 1) pgno = ValueOf(word);
  return SQLITE_OK;
}

std::optional<uint32_t> JournalFile::TakeCorrection(size_t size, int64_t offset) {
  // Cleared even without a match, so a correction never outlives one transfer.
  const std::optional<ChecksumCorrection> correction = std::exchange(correction_, std::nullopt);
  if (!correction || correction->offset != offset || size != sizeof(Word)) return std::nullopt;
  return correction->amount;
}

}  // namespace page_codec
