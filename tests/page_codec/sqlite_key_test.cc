/*
 * Puts keyed SQLite databases through real files: it writes with one key, looks at the raw bytes,
 * and opens the file again with the same key, another one or none. KeyedDatabase gives each test
 * its own scratch file, and a Connection talks to it through the codec's VFS. WriteHook sits lower
 * down, at the system call, where a write can be counted, killed or refused. The crash tests first
 * measure an action with CountWrites, then stop it at a chosen write and check which key still
 * opens the file.
 */
#include "page_codec/sqlite_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>

#include "support/child_process.h"
#include "support/hex.h"

namespace page_codec {
namespace {

using test::ReadFile;
using testing::HasSubstr;
using testing::Not;

// These sixteen characters serve directly as the AES-128 key in OpenSslDecryptsTheFirstPage, and
// several calls pass the length 16 as a number, so a key of another length would break them.
constexpr char kKey[] = "0123456789abcdef";
constexpr char kNewKey[] = "aes256:another key";
constexpr char kNotADatabase[] = "error: file is not a database";
constexpr size_t kPageSize = 4096;
// SQLite keeps the number of bytes reserved at the end of each page in byte 20 of the header. The
// tests read it from the raw file, so this byte has to stay unencrypted.
constexpr size_t kReserveOffset = 20;

// Far more than the cache holds, so that pages reach the disk before the commit.
constexpr char kFill[] =
    "PRAGMA cache_size=5; BEGIN; CREATE TABLE t(x);"
    "WITH RECURSIVE n(i) AS (VALUES(1) UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
    "INSERT INTO t SELECT 'MARKER' || zeroblob(900) FROM n; COMMIT";
constexpr char kCheck[] = "PRAGMA integrity_check; SELECT count(*) FROM t WHERE x LIKE 'MARKER%'";
constexpr char kIntact[] = "ok 100";
// Both words have six letters, so each row keeps its size of 906 bytes. Afterwards kCheck counts 0
// rows.
constexpr char kSpoil[] = "UPDATE t SET x = 'SPOILT' || zeroblob(900)";

class Connection {
 public:
  // A null key makes no sqlite3_key call at all, while "" makes one with length 0. SQLITE_OPEN_URI
  // is added whatever the flags, so that "file:" names with key parameters are parsed, in ATTACH
  // as well.
  explicit Connection(const std::string& path, const char* key = nullptr,
                      int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      const char* vfs = CodecVfsName()) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_URI, vfs), SQLITE_OK);
    if (key) {
      EXPECT_EQ(sqlite3_key(db_, key, strlen(key)), SQLITE_OK);
    }
  }
  Connection(const Connection&) = delete;
  ~Connection() { EXPECT_EQ(sqlite3_close(db_), SQLITE_OK); }

  sqlite3* get() const { return db_; }
  int Rekey(std::string_view key) { return sqlite3_rekey(db_, key.data(), key.size()); }

  // The first column of every row, or "error: " and the message.
  std::string Run(const std::string& sql) {
    // Without captures the lambda converts to the C callback that sqlite3_exec takes, so the
    // result string travels through the context pointer. The rows of all statements in the script
    // land in it: "ok" and "100" become "ok 100".
    const auto on_row = [](void* context, int, char** values, char**) {
      std::string& rows = *static_cast<std::string*>(context);
      rows.append(rows.empty() ? "" : " ").append(values[0]);
      return 0;
    };
    std::string rows;
    if (sqlite3_exec(db_, sql.c_str(), on_row, &rows, nullptr) == SQLITE_OK) return rows;
    return std::string("error: ") + sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Calls `hook` before each of SQLite's writes. When it returns false, the disk is full.
class WriteHook {
 public:
  explicit WriteHook(std::function<bool()> hook) {
    hook_ = std::move(hook);
    EXPECT_EQ(vfs_->xSetSystemCall(vfs_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(Write)),
              SQLITE_OK);
  }
  ~WriteHook() { vfs_->xSetSystemCall(vfs_, "pwrite64", nullptr); }

 private:
  static ssize_t Write(int fd, const void* bytes, size_t size, off_t offset) {
    if (hook_()) return pwrite(fd, bytes, size, offset);
    // SQLite turns ENOSPC into SQLITE_FULL, the result the rekey test waits for; EIO would come
    // out as an I/O error instead.
    errno = ENOSPC;
    return -1;
  }

  // Static because the replaced system call is a plain function without a context argument. Only
  // one WriteHook can therefore be in use at a time, and the constructor must fill this before it
  // installs Write.
  static inline std::function<bool()> hook_;
  sqlite3_vfs* const vfs_ = sqlite3_vfs_find(nullptr);
};

class KeyedDatabase : public testing::Test {
 protected:
  void Create(const char* key) { ASSERT_EQ(Connection(path_, key).Run(kFill), ""); }
  // A fresh connection has no cached pages to hide behind, and after a crash it is the one that
  // finds the journal and rolls it back.
  std::string Check(const char* key) { return Connection(path_, key).Run(kCheck); }

  // Runs `action` in a child that is killed at its `write`th write to the disk.
  void Crash(int write, const std::function<void(Connection&)>& action) {
    const auto child = [&] {
      Connection db(path_, kKey);
      db.Run("PRAGMA cache_size=5");
      // With `write` at 3, the first two calls leave 2 and 1 and go through; the third reaches 0
      // and kills the process before its bytes are written.
      WriteHook hook([&] { return --write > 0 || raise(SIGKILL); });
      action(db);
    };
    // The "fast" style forks and goes straight on to child() with the state built so far. The
    // "threadsafe" style would run the test again from its beginning in the child.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(child(), testing::KilledBySignal(SIGKILL), "");
  }

  // How often `action` writes. The file is put back afterwards.
  int CountWrites(const std::function<void(Connection&)>& action) {
    const std::string before = ReadFile(path_);
    int writes = 0;
    {
      Connection db(path_, kKey);
      // The same cache size as in Crash: it decides when pages spill to the disk, and so how many
      // writes there are.
      db.Run("PRAGMA cache_size=5");
      WriteHook hook([&] { return ++writes; });
      action(db);
    }
    test::WriteFile(path_, before);
    return writes;
  }

  test::ScratchDir scratch_;
  const std::string path_ = scratch_.File("a.db");
};

TEST_F(KeyedDatabase, NeitherFileNorJournalHoldsPlainText) {
  const std::pair<const char*, int> kCases[] = {{kKey, 12}, {kNewKey, 12}, {"rc4:secret", 4}};
  for (const auto& [key, reserve] : kCases) {
    SCOPED_TRACE(key);
    unlink(path_.c_str());
    Create(key);
    const std::string before = ReadFile(path_);
    EXPECT_EQ(before.at(kReserveOffset), reserve);
    EXPECT_THAT(before, Not(HasSubstr("MARKER")));

    Connection db(path_, key);
    db.Run("PRAGMA mmap_size=10000000; PRAGMA cache_size=5");
    ASSERT_EQ(db.Run(std::string("BEGIN; SAVEPOINT s;") + kSpoil), "");
    // The transaction is still open here. The journal holds the old rows, while changed pages have
    // spilled from the small cache into the database, so each file is searched for the word it
    // could leak.
    const std::string journal = ReadFile(path_ + "-journal");
    EXPECT_GT(journal.size(), 10 * kPageSize);
    EXPECT_THAT(journal, Not(HasSubstr("MARKER")));
    EXPECT_THAT(ReadFile(path_), Not(HasSubstr("SPOILT")));
    ASSERT_EQ(db.Run("ROLLBACK TO s; COMMIT"), "");
    EXPECT_EQ(db.Run(kCheck), kIntact);
    EXPECT_EQ(Check(key), kIntact);
    // The sixth page holds the same rows as at first, but its first 16 bytes must differ: the same
    // nonce used again would give the same bytes.
    EXPECT_NE(ReadFile(path_).substr(5 * kPageSize, 16), before.substr(5 * kPageSize, 16))
        << "the same page was written again";
  }
}

TEST_F(KeyedDatabase, OpenSslDecryptsTheFirstPage) {
  Create(kKey);
  const std::string page = ReadFile(path_).substr(0, kPageSize);
  // One block is enough, because in OFB mode the first 16 bytes of key stream depend on nothing
  // but the key and the IV.
  test::WriteFile(scratch_.File("block"), page.substr(0, 16));
  // The 16-byte IV is made of four fixed bytes and the last 12 bytes of the page, which are its
  // reserve.
  test::ChildProcess openssl({"openssl", "enc", "-d", "-aes-128-ofb", "-K", test::ToHex(kKey),
                              "-iv", "01000000" + test::ToHex(page.substr(kPageSize - 12)), "-in",
                              scratch_.File("block")});
  ASSERT_EQ(openssl.Wait(), 0);
  EXPECT_EQ(openssl.Output(), std::string("SQLite format 3\0", 16));
}

TEST_F(KeyedDatabase, ConnectionsSeeEachOthersChanges) {
  Connection early(path_, kKey), writer(path_, kKey);
  // This read comes while the database is still empty, so `early` must later notice both the new
  // table and the page size of 1024.
  EXPECT_EQ(early.Run("SELECT count(*) FROM sqlite_master"), "0");
  ASSERT_EQ(writer.Run(std::string("PRAGMA page_size=1024;") + kFill), "");
  EXPECT_EQ(early.Run(kCheck), kIntact);
  ASSERT_EQ(early.Run(kSpoil), "");
  EXPECT_EQ(writer.Run(kCheck), "ok 0");
}

TEST_F(KeyedDatabase, AWrongKeyAfterACrashDoesNoHarm) {
  Create(kKey);
  const auto spoil = [](Connection& db) { db.Run(kSpoil); };
  const int writes = CountWrites(spoil);
  for (const char* first_key :
       {kKey, kNewKey, "rc4:wrong", "", static_cast<const char*>(nullptr)}) {
    const std::string before = ReadFile(path_);
    Crash(writes * 3 / 4, spoil);
    // Shows that the crash came after pages of the database itself had changed, so that recovery
    // has something to undo.
    ASSERT_NE(ReadFile(path_), before);
    // Compares pointers, so just the first round opens with the right key. In the others a failed
    // open must leave the journal usable, as the last check of the round needs it to recover.
    EXPECT_EQ(Check(first_key), first_key == &kKey[0] ? kIntact : kNotADatabase);
    EXPECT_EQ(Check(nullptr), kNotADatabase);
    EXPECT_EQ(Check(kKey), kIntact);
  }
}

TEST_F(KeyedDatabase, RekeyChangesAndRemovesTheKey) {
  Create(kKey);
  Connection db(path_, kKey);
  db.Run("PRAGMA cache_size=5");
  ASSERT_EQ(db.Rekey(kNewKey), SQLITE_OK);
  EXPECT_EQ(db.Run(kCheck), kIntact);
  EXPECT_EQ(Check(kNewKey), kIntact);
  EXPECT_EQ(Check(kKey), kNotADatabase);

  ASSERT_EQ(db.Rekey(""), SQLITE_OK);
  test::ChildProcess shell({"sqlite3", path_, kCheck});
  ASSERT_EQ(shell.Wait(), 0);
  EXPECT_EQ(shell.Output(), "ok\n100\n");
}

TEST_F(KeyedDatabase, RekeyEncryptsAPlainAttachedFileAndKeepsItsReserve) {
  Create(nullptr);
  Connection db(scratch_.File("main.db"));
  ASSERT_EQ(db.Run("ATTACH '" + path_ + "' AS \"o\"\"ther\""), "");
  // The attached name is o"ther, with its quote doubled in the SQL only. The API takes it
  // unquoted, and the case of the letters does not matter.
  ASSERT_EQ(sqlite3_rekey_v2(db.get(), "O\"THER", kKey, 16), SQLITE_OK);
  // A file created with kKey has 12 here. This one was created plain with 0 and must open under
  // the key without gaining a reserve.
  EXPECT_EQ(ReadFile(path_).at(kReserveOffset), 0);
  EXPECT_THAT(ReadFile(path_), Not(HasSubstr("MARKER")));
  EXPECT_EQ(Check(kKey), kIntact);
}

TEST_F(KeyedDatabase, ARekeyThatIsCutShortLeavesTheOldKey) {
  Create(kKey);
  const auto rekey = [](Connection& db) { db.Rekey(kNewKey); };
  const int writes = CountWrites(rekey);
  for (const int at : {1, writes / 3, writes * 2 / 3, writes - 1, writes}) {
    SCOPED_TRACE(at);
    Crash(at, rekey);
    EXPECT_EQ(Check(kNewKey), kNotADatabase);
    EXPECT_EQ(Check(kKey), kIntact);

    // The disk is full for one write, or also for the rollback.
    for (const int failures : {1, INT_MAX}) {
      Connection db(path_, kKey);
      db.Run("PRAGMA cache_size=5");
      {
        int write = 0;
        // With `at` 20 and one failure, writes 1 to 19 pass, 20 fails and 21 passes again. With
        // INT_MAX, everything from write 20 on fails, the rollback's writes included.
        WriteHook hook([&] { return ++write < at || write - at >= failures; });
        EXPECT_EQ(db.Rekey(kNewKey), SQLITE_FULL);
      }
      // The hook is gone, so the disk has room again. The same connection must still read and
      // write under the old key; the added letter leaves the MARKER prefix in place.
      EXPECT_EQ(db.Run(std::string("UPDATE t SET x = x || 'y';") + kCheck), kIntact);
      EXPECT_EQ(Check(kKey), kIntact);
      // Takes the added letter off again, so that the rows have their first size and `writes`
      // still fits the next round.
      ASSERT_EQ(db.Run("UPDATE t SET x = 'MARKER' || zeroblob(900)"), "");
    }
  }
}

// An interruption can also be reported after the commit, when it is too late.
TEST_F(KeyedDatabase, AnInterruptedRekeyReportsTheKeyThatHolds) {
  Create(kKey);
  Connection db(path_, kKey);
  int result = SQLITE_INTERRUPT;
  int attempts = 0;
  while (result == SQLITE_INTERRUPT) {
    ASSERT_EQ(Check(kKey), kIntact);
    int steps = ++attempts;
    // Called after each virtual machine instruction, it interrupts once, when the count reaches 0:
    // attempt 3 is stopped at the third call. Each attempt thus gets one step further.
    const auto on_step = [](void* left) -> int { return --*static_cast<int*>(left) == 0; };
    sqlite3_progress_handler(db.get(), 1, on_step, &steps);
    result = db.Rekey(kNewKey);
    // Must be off before kCheck runs, which would otherwise call the handler too.
    sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
    ASSERT_EQ(db.Run(kCheck), kIntact);
  }
  EXPECT_GT(attempts, 10);
  EXPECT_EQ(result, SQLITE_OK);
  EXPECT_EQ(Check(kNewKey), kIntact);
}

TEST_F(KeyedDatabase, RefusesWhatCannotBeDoneSafely) {
  Create(kKey);
  EXPECT_EQ(Connection(path_, kKey, SQLITE_OPEN_READONLY).Rekey(kNewKey), SQLITE_READONLY);
  EXPECT_EQ(Connection(path_, "wrong").Rekey(kNewKey), SQLITE_NOTADB);
  Connection foreign(path_, nullptr, SQLITE_OPEN_READWRITE, nullptr);
  EXPECT_EQ(sqlite3_key(foreign.get(), kKey, 16), SQLITE_ERROR);
  EXPECT_EQ(foreign.Rekey(kNewKey), SQLITE_ERROR);

  Connection db(path_, kKey);
  EXPECT_EQ(sqlite3_key_v2(db.get(), "nobody", kKey, 16), SQLITE_ERROR);
  EXPECT_EQ(sqlite3_rekey_v2(db.get(), "nobody", kKey, 16), SQLITE_ERROR);
  db.Run("BEGIN");
  EXPECT_EQ(db.Rekey(kNewKey), SQLITE_ERROR);
  // The open transaction has to end first, or it would be the cause of the next refusal. With the
  // journal in memory, a crash would leave nothing on disk to roll back from.
  db.Run("ROLLBACK; PRAGMA journal_mode=MEMORY");
  EXPECT_EQ(db.Rekey(kNewKey), SQLITE_ERROR);
  EXPECT_THAT(db.Run("PRAGMA page_size=8192"), HasSubstr("error: the page size"));
  EXPECT_THAT(db.Run("PRAGMA journal_mode=Wal"), HasSubstr("error: the page codec"));
  EXPECT_EQ(db.Run("PRAGMA page_size=4096; VACUUM"), "");
  EXPECT_EQ(Check(kKey), kIntact);
}

TEST_F(KeyedDatabase, ALayoutChangeThatEscapesThePragmasIsRolledBack) {
  Create(kKey);
  for (const char* page_size : {"1024", "8192"}) {
    Connection db(path_);
    db.Run(std::string("PRAGMA page_size=") + page_size);
    ASSERT_EQ(sqlite3_key(db.get(), kKey, 16), SQLITE_OK);
    EXPECT_THAT(db.Run("PRAGMA cache_size=5; VACUUM"), HasSubstr("error"));
    EXPECT_EQ(Check(kKey), kIntact);
  }
}

TEST_F(KeyedDatabase, PragmasAndUrisCarryKeys) {
  const std::string uri = "file:" + path_;
  // 2 is SQLite's number for keeping temporary tables in memory, reported here on a connection
  // keyed by its URI. kFill itself returns no rows.
  ASSERT_EQ(Connection(uri + "?key=abc").Run(std::string("PRAGMA temp_store;") + kFill), "2");
  EXPECT_EQ(ReadFile(path_).at(kReserveOffset), 12);
  EXPECT_EQ(Check("abc"), kIntact);
  EXPECT_EQ(Connection(uri + "?hexkey=616263").Run(kCheck), kIntact);

  Connection db(path_);
  EXPECT_EQ(db.Run("PRAGMA hexkey='xyz'"), "error: the key is not hexadecimal");
  EXPECT_EQ(db.Run("PRAGMA key='abc'; PRAGMA textrekey='secret'"), "ok ok");
  // These 16 raw bytes open what textrekey keyed with a word, so text is turned into such bytes
  // first. Check measures a key with strlen, which works as none of them is zero.
  EXPECT_EQ(Check(test::FromHex("6349b18d7adb07987a090ed95d672336").c_str()), kIntact);
  EXPECT_EQ(Connection(scratch_.File("main.db"))
                .Run("ATTACH '" + uri + "?textkey=secret' AS other;" + kCheck),
            kIntact);
}

TEST_F(KeyedDatabase, TheKeyOfOneDatabaseKeysAnother) {
  Connection db(scratch_.File("main.db"));
  void* key;
  int size;
  sqlite3CodecGetKey(db.get(), 0, &key, &size);
  EXPECT_EQ(key, nullptr);
  // A length of -1 marks the key as text, which is why textkey with the same words opens the other
  // file at the end.
  ASSERT_EQ(sqlite3_key(db.get(), "aes256:phrase", -1), SQLITE_OK);
  sqlite3CodecGetKey(db.get(), 0, &key, &size);

  ASSERT_EQ(db.Run("ATTACH '" + path_ + "' AS other"), "");
  ASSERT_EQ(sqlite3_key_v2(db.get(), "other", key, size), SQLITE_OK);
  // One transaction spans both files, so a single commit has to write two keyed databases.
  ASSERT_EQ(db.Run("BEGIN; CREATE TABLE main.a(x); CREATE TABLE other.b(x); COMMIT"), "");
  EXPECT_EQ(ReadFile(path_).at(kReserveOffset), 12);
  EXPECT_EQ(Connection(path_).Run("PRAGMA textkey='aes256:phrase'; SELECT count(*) FROM b"),
            "ok 0");
}

}  // namespace
}  // namespace page_codec
