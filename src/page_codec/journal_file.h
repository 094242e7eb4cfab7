#pragma once

#include <cstdint>
#include <optional>

#include "page_codec/wrapped_file.h"

namespace page_codec {

class DatabaseFile;

// The rollback journal of a DatabaseFile. A record is a page number, the page and a checksum. The
// page is stored encrypted and the checksum covers the stored bytes, so the journal is valid under
// any key or none. SQLite owns it, closes it before the database, and uses it under the
// connection's mutex.
class JournalFile final : public WrappedFile {
 public:
  JournalFile(sqlite3_file* real, DatabaseFile* database);
  ~JournalFile() override;

  // WrappedFile:
  int Read(std::span<uint8_t> bytes, int64_t offset) override;
  int Write(std::span<const uint8_t> bytes, int64_t offset) override;

 private:
  // What to add to the checksum that follows the page just transferred.
  struct ChecksumCorrection {
    int64_t offset;
    uint32_t amount;
  };

  // Sets `pgno` when the transfer is a page that the database encrypts, else to 0.
  int FindPageNumber(size_t size, int64_t offset, uint32_t& pgno);
  // Nothing unless the transfer is the awaited checksum.
  std::optional<uint32_t> TakeCorrection(size_t size, int64_t offset);

  DatabaseFile* const database_;
  std::optional<ChecksumCorrection> correction_;
};

}  // namespace page_codec
