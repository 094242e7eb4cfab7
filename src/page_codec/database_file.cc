/*
 * Encrypts whole pages as SQLite writes them and decrypts them as it reads, even when it asks for
 * part of a page. Each keyed transfer first settles the layout, which is the page size and reserve
 * from the plain bytes of page 1; a shared lock or a change of key makes it stale. The layout then
 * sizes the codec, whose work area takes the copy to be transformed. During a rekey, a bitmap of
 * rewritten pages tells which key a page on disk has.
 */
#include "page_codec/database_file.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/byte_io.h"
#include "page_codec/key_commands.h"

namespace page_codec {
namespace {

constexpr uint32_t kSmallestPage = 512;
constexpr uint32_t kLargestPage = 65536;

// The part of page 1 that is never encrypted.
struct PlainHeader {
  static constexpr size_t kOffset = 16;
  static constexpr size_t kEnd = 24;

  uint32_t page_size;
  uint8_t reserve;
  bool write_ahead_log;
};

std::optional<PlainHeader> ParsePlainHeader(base::ByteSpan first_page) {
  constexpr uint16_t kLargestPageCode = 1;
  constexpr uint8_t kWriteAheadLogVersion = 2;
  base::BigEndianReader reader(first_page);
  uint16_t size_code;
  uint8_t write_version, read_version, reserve;
  if (!reader.Skip(PlainHeader::kOffset) || !reader.Read(size_code) ||
      !reader.Read(write_version) || !reader.Read(read_version) || !reader.Read(reserve)) {
    return std::nullopt;
  }
  // Two bytes cannot hold 65536, so the code 1 stands for it, while 0x1000 is simply 4096. A size
  // of 0, as in zeroed bytes, fails the check below.
  const uint32_t page_size = size_code == kLargestPageCode ? kLargestPage : size_code;
  if (!IsPageSize(page_size)) return std::nullopt;
  return PlainHeader{page_size, reserve, read_version == kWriteAheadLogVersion};
}

}  // namespace

bool IsPageSize(size_t size) {
  return size >= kSmallestPage && size <= kLargestPage && std::has_single_bit(size);
}

DatabaseFile* DatabaseFile::Of(sqlite3* db, const char* schema) {
  sqlite3_file* handle = nullptr;
  sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &handle);
  return dynamic_cast<DatabaseFile*>(From(handle));
}

DatabaseFile::DatabaseFile(sqlite3_file* real, const char* journal_path)
    : WrappedFile(real), journal_path_(journal_path) {}

// The layout is not kept up to date without a key, and an image decrypted with the old key could
// not be restored with a new one, so both are dropped.
void DatabaseFile::set_codec(CodecStatePtr codec) {
  codec_ = std::move(codec);
  layout_is_fresh_ = false;
  ForgetJournalImage();
}

// While a key is being added or removed, one slot is empty, yet pages still need the codec.
bool DatabaseFile::keyed() const {
  return codec_ && !(codec_->slots[kWriteSlot].no_key && codec_->slots[kReadSlot].no_key);
}

std::optional<uint32_t> DatabaseFile::StoredPageSize() {
  uint8_t start[PlainHeader::kEnd];
  if (WrappedFile::Read(start, 0) != SQLITE_OK) return std::nullopt;
  const std::optional<PlainHeader> header = ParsePlainHeader(start);
  return header ? std::optional(header->page_size) : std::nullopt;
}

void DatabaseFile::BeginRekey(const void* key, int nKey) {
  // Only the write slot changes, so the journal and the pages not yet rewritten stay readable with
  // the old key. A codec must already be set.
  loadKeyAny(codec_->slots[kWriteSlot], key, nKey);
  layout_is_fresh_ = false;
  rekey_ = Rekey{};
}

bool DatabaseFile::EndRekey() {
  // SQLite can report an error after the point of no return, so its result does not decide. Pages
  // under the new key stay when there is no journal left to undo them.
  const bool committed = rekey_->committed || (IsRewritten(1) && access(journal_path_, F_OK) != 0);
  rekey_.reset();
  if (committed) {
    codec_->slots[kReadSlot] = codec_->slots[kWriteSlot];
  } else {
    codec_->slots[kWriteSlot] = codec_->slots[kReadSlot];
  }
  return committed;
}

bool DatabaseFile::EncryptsPagesOf(size_t size) {
  if (!keyed()) return false;
  // After a failed read the last known layout still beats storing the page in the clear.
  RefreshLayout();
  return size == layout_.page_size;
}

const uint8_t* DatabaseFile::EncryptForJournal(std::span<const uint8_t> page, uint32_t pgno) {
  return TransformCopy(page, pgno, kEncryptForJournal);
}

bool DatabaseFile::DecryptFromJournal(std::span<uint8_t> page, uint32_t pgno) {
  // The buffer and page number let Write recognise the same page coming back.
  journal_image_ = {page.data(), pgno};
  return sqliteCodecAny(SizedCodec(), page.data(), pgno, kDecrypt) != nullptr;
}

int DatabaseFile::Read(std::span<uint8_t> bytes, int64_t offset) {
  if (!keyed()) return WrappedFile::Read(bytes, offset);
  if (const int result = RefreshLayout()) return result;
  const uint32_t page_size = layout_.page_size;
  if (page_size == 0) return WrappedFile::Read(bytes, offset);

  while (!bytes.empty()) {
    // With pages of 4096 bytes, offset 4196 is byte 100 of page 2.
    const uint32_t pgno = offset / page_size + 1;
    const size_t start = offset % page_size;
    const std::span<uint8_t> part = bytes.first(std::min(bytes.size(), page_size - start));
    const int result =
        part.size() == page_size ? ReadPage(part.data(), pgno) : ReadPartOfPage(part, pgno, start);
    // SQLite relies on zeros for whatever lies past the end.
    if (result == SQLITE_IOERR_SHORT_READ) std::ranges::fill(bytes, 0);
    if (result != SQLITE_OK) return result;
    bytes = bytes.subspan(part.size());
    offset += part.size();
  }
  return SQLITE_OK;
}

int DatabaseFile::ReadPage(uint8_t* page, uint32_t pgno) {
  const int64_t offset = int64_t{pgno - 1} * layout_.page_size;
  const int result = WrappedFile::Read({page, layout_.page_size}, offset);
  // The header has already named a page size, so a file too short for page 1 is damaged, not
  // empty.
  if (result == SQLITE_IOERR_SHORT_READ && pgno == 1) return SQLITE_CORRUPT;
  if (result != SQLITE_OK) return result;
  const int op = IsRewritten(pgno) ? kDecryptRekeyed : kDecrypt;
  return sqliteCodecAny(SizedCodec(), page, pgno, op) ? SQLITE_OK : SQLITE_IOERR_NOMEM;
}

int DatabaseFile::ReadPartOfPage(std::span<uint8_t> part, uint32_t pgno, size_t start) {
  // Decryption needs the nonce at the page's end, so even a few bytes cost a whole page. It is
  // decrypted in the output page because `part` is too small for it.
  uint8_t* const page = SizedCodec()->OutputPage();
  if (!page) return SQLITE_IOERR_NOMEM;
  if (const int result = ReadPage(page, pgno)) return result;
  std::memcpy(part.data(), page + start, part.size());
  return SQLITE_OK;
}

int DatabaseFile::Write(std::span<const uint8_t> bytes, int64_t offset) {
  // Taken out whatever happens next, so that an image can match only the very next write.
  const JournalImage last_image = std::exchange(journal_image_, {});
  if (!keyed()) return WrappedFile::Write(bytes, offset);
  if (const int result = RefreshLayout()) return result;
  // Must precede the division below: on an empty file it replaces a page size of 0.
  if (!AdmitPage(bytes, offset)) return SQLITE_IOERR_WRITE;

  // Decrypting once more restores the journal's very bytes, even under a wrong key. A rollback
  // therefore never depends on the key with which the file happens to be opened.
  const uint32_t pgno = offset / layout_.page_size + 1;
  const bool rolling_back = last_image == JournalImage{bytes.data(), pgno};
  const uint8_t* stored = TransformCopy(bytes, pgno, rolling_back ? kDecrypt : kEncryptForDatabase);
  if (!stored) return SQLITE_IOERR_NOMEM;
  // A page that was rolled back is under the old key again.
  SetRewritten(pgno, !rolling_back);
  return WrappedFile::Write({stored, bytes.size()}, offset);
}

int DatabaseFile::Truncate(int64_t size) {
  const int result = WrappedFile::Truncate(size);
  // With no page left, the next write may choose another page size. The reserve stays as the
  // expected one.
  if (result == SQLITE_OK && size == 0) layout_.page_size = 0;
  return result;
}

int DatabaseFile::Lock(int level) {
  // Another connection may have rebuilt the file while this one held no lock.
  if (level == SQLITE_LOCK_SHARED) layout_is_fresh_ = false;
  return WrappedFile::Lock(level);
}

int DatabaseFile::FileControl(int op, void* argument) {
  if (op == SQLITE_FCNTL_PDB) connection_ = static_cast<sqlite3**>(argument);
  // IsRewritten is false without a rekey, so `rekey_` holds a value here.
  if (op == SQLITE_FCNTL_COMMIT_PHASETWO && IsRewritten(1)) rekey_->committed = true;
  if (op == SQLITE_FCNTL_PRAGMA && connection_) {
    const int result = HandlePragma(*connection_, *this, static_cast<char**>(argument));
    if (result != SQLITE_NOTFOUND) return result;
  }
  return WrappedFile::FileControl(op, argument);
}

int DatabaseFile::RefreshLayout() {
  if (layout_is_fresh_) return SQLITE_OK;
  uint8_t start[PlainHeader::kEnd];
  const int result = WrappedFile::Read(start, 0);
  if (result != SQLITE_OK && result != SQLITE_IOERR_SHORT_READ) return result;
  // A short read leaves zeros behind the data, so an empty file yields no header. The expected
  // reserve is then kept for the pages that get written before page 1.
  const std::optional<PlainHeader> header = ParsePlainHeader(start);
  layout_ = header ? Layout{header->page_size, header->reserve} : Layout{0, layout_.reserve};
  layout_is_fresh_ = true;
  return SQLITE_OK;
}

bool DatabaseFile::AdmitPage(std::span<const uint8_t> page, int64_t offset) {
  if (!IsPageSize(page.size()) || offset % page.size() != 0) return false;
  // A large first transaction writes other pages before page 1.
  Layout wanted = {static_cast<uint32_t>(page.size()), layout_.reserve};
  if (offset == 0) {
    const std::optional<PlainHeader> header = ParsePlainHeader(page);
    if (!header || header->page_size != page.size() || header->write_ahead_log) return false;
    wanted.reserve = header->reserve;
  }
  // An empty file takes its layout from the first page written; otherwise the page must match.
  // With a reserve of 12 in force, a page 1 that states 0 is refused, since reads would look for
  // nonces in the wrong place.
  if (layout_.page_size == 0) layout_ = wanted;
  return layout_ == wanted;
}

const uint8_t* DatabaseFile::TransformCopy(std::span<const uint8_t> page, uint32_t pgno, int op) {
  CodecState* const codec = SizedCodec();
  uint8_t* const copy = codec->OutputPage();
  if (!copy) return nullptr;
  // A fresh nonce overwrites the end of the codec's input, so it must land in this copy.
  std::ranges::copy(page, copy);
  return sqliteCodecAny(codec, copy, pgno, op);
}

CodecState* DatabaseFile::SizedCodec() {
  // Repeated for each operation, because the layout can change between two of them.
  sqliteCodecAnySizeChng(codec_.get(), layout_.page_size, layout_.reserve);
  return codec_.get();
}

bool DatabaseFile::IsRewritten(uint32_t pgno) const {
  return rekey_ && pgno < rekey_->rewritten.size() && rekey_->rewritten[pgno];
}

void DatabaseFile::SetRewritten(uint32_t pgno, bool rewritten) {
  if (!rekey_) return;
  // New entries are false, which means still under the old key.
  if (pgno >= rekey_->rewritten.size()) rekey_->rewritten.resize(pgno + 1);
  rekey_->rewritten[pgno] = rewritten;
}

}  // namespace page_codec
