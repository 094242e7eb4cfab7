#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "page_codec/codec_state.h"
#include "page_codec/wrapped_file.h"

namespace page_codec {

// Whether a transfer of this size can be a page.
bool IsPageSize(size_t size);

// A database file that encrypts its pages on their way to the disk and decrypts them on their way
// back. SQLite owns it and uses it under the connection's mutex.
class DatabaseFile final : public WrappedFile {
 public:
  // The file of the database `schema`; null when it has none, or one of another VFS.
  static DatabaseFile* Of(sqlite3* db, const char* schema);

  // `journal_path` lives as long as the file.
  DatabaseFile(sqlite3_file* real, const char* journal_path);

  CodecState* codec() const { return codec_.get(); }
  void set_codec(CodecStatePtr codec);
  // Whether either slot holds a key.
  bool keyed() const;

  // The page size in the file's header; nothing while page 1 is unwritten.
  std::optional<uint32_t> StoredPageSize();
  // The reserve with which SQLite will lay out an empty file.
  void set_expected_reserve(uint8_t reserve) { layout_.reserve = reserve; }

  // Between these two, pages are written with the new key and journalled with the old one.
  void BeginRekey(const void* key, int nKey);
  // Puts the key in force that the file now has. True when that is the new one.
  bool EndRekey();

  // For the journal. A transfer of `size` bytes is one of this file's encrypted pages:
  bool EncryptsPagesOf(size_t size);
  // The page's journal image, in the codec's work area; null without memory.
  const uint8_t* EncryptForJournal(std::span<const uint8_t> page, uint32_t pgno);
  // Decrypts in place. If SQLite writes this buffer next, it is rolling the page back.
  bool DecryptFromJournal(std::span<uint8_t> page, uint32_t pgno);
  void ForgetJournalImage() { journal_image_ = {}; }

  // WrappedFile:
  int Read(std::span<uint8_t> bytes, int64_t offset) override;
  int Write(std::span<const uint8_t> bytes, int64_t offset) override;
  int Truncate(int64_t size) override;
  int Lock(int level) override;
  int FileControl(int op, void* argument) override;

 private:
  struct Layout {
    bool operator==(const Layout&) const = default;

    uint32_t page_size = 0;  // 0 while the file has no page.
    uint8_t reserve = 0;
  };
  struct JournalImage {
    bool operator==(const JournalImage&) const = default;

    const uint8_t* buffer = nullptr;
    uint32_t pgno = 0;
  };
  struct Rekey {
    std::vector<bool> rewritten;  // By page number: stored under the new key.
    bool committed = false;
  };

  // Reads the header again if it may have changed.
  int RefreshLayout();
  // Settles the layout for writing `page`. False when the file could not be read back afterwards.
  bool AdmitPage(std::span<const uint8_t> page, int64_t offset);

  int ReadPage(uint8_t* page, uint32_t pgno);
  int ReadPartOfPage(std::span<uint8_t> part, uint32_t pgno, size_t start);
  // Transforms a copy in the work area, since SQLite goes on using its buffer.
  const uint8_t* TransformCopy(std::span<const uint8_t> page, uint32_t pgno, int op);
  CodecState* SizedCodec();

  bool IsRewritten(uint32_t pgno) const;
  void SetRewritten(uint32_t pgno, bool rewritten);

  const char* const journal_path_;
  sqlite3** connection_ = nullptr;
  CodecStatePtr codec_;
  Layout layout_;
  bool layout_is_fresh_ = false;
  JournalImage journal_image_;
  std::optional<Rekey> rekey_;
};

}  // namespace page_codec
