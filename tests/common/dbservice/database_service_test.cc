/*
 * Exercises the key store through its public calls, on a file in a scratch directory: what one
 * call saves another reads back, in some tests after the store has been reopened. The fixture
 * opens an encrypted file before each test. Tests that must alter rows or provoke failures switch
 * to an unencrypted file and reach it through a second SQLite connection. The last tests need no
 * fixture and cover how files are named and removed.
 */
#include "common/dbservice/database_service.h"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/dbservice/provision.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace kry {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// SQLite integers are signed 64-bit, where this is -4294967295; it must still come back as the
// same unsigned number.
constexpr uint64_t kConnection = 0xffff'ffff'0000'0001;
// The s suffix keeps the bytes after the embedded null; from a plain literal the string would end
// at "file".
const std::string kFileKey = "file\0key\xff-16bytes"s;
// Each of these keys holds a null, a byte that is not valid UTF-8, and the word SECRET, so one
// search of the file or the log finds a leak of any of them.
const std::string kMaster = "\0SECRET-m\xff"s;
const std::string kTransport = "SECRET-t\0\xff"s;
const std::string kAuth = "\xff\0SECRET-a"s;

class StoreService : public testing::Test {
 protected:
  void SetUp() override { Reopen(kFileKey); }

  // The old store is closed before the file is opened again. A failed ASSERT_TRUE leaves only this
  // function, and the calling test carries on.
  void Reopen(const std::string& key) {
    store_.reset();
    store_ = DatabaseService::Open(path_, key);
    ASSERT_TRUE(store_);
  }

  // Starts again on an unencrypted file, which the test can reach behind the service's back.
  SQLite::Database UsePlainFile() {
    path_ = scratch_.File("plain.db");
    // An empty key means no encryption. This has to come before the second connection, which is
    // opened without the create flag and needs an existing file.
    Reopen("");
    return SQLite::Database(path_, SQLite::OPEN_READWRITE);
  }

  // Master, transport, previous transport, authentication, previous authentication; or nothing.
  std::vector<std::string> Keys(uint64_t connection = kConnection) {
    // Failure gives an empty vector, which cannot be mistaken for five empty keys. The call also
    // fills start_time_, which the lifetime test reads afterwards.
    std::vector<std::string> keys(5);
    const int result =
        store_->LoadAllKey(connection, keys[0], keys[1], keys[2], start_time_, keys[3], keys[4]);
    return result == 0 ? keys : std::vector<std::string>();
  }

  // The cipher suite is left at its default, which the tests read back as "1".
  bool Seed() { return store_->SeedConnection(kConnection, {kMaster, kTransport, kAuth}); }

  test::ScratchDir scratch_;
  std::string path_ = scratch_.File("kryh1.db");
  std::unique_ptr<DatabaseService> store_;
  int64_t start_time_ = 0;
};

TEST_F(StoreService, KeysAndHopsSurviveARestartBitForBit) {
  // This is 2^63, the first value above INT64_MAX; UINT64_MAX below is the other extreme. Both go
  // beyond what a signed column can show as positive.
  constexpr uint64_t kSendHop = uint64_t{1} << 63;
  ASSERT_TRUE(Seed());
  ASSERT_TRUE(store_->SaveNextSendHopInfo(kConnection, kSendHop));
  ASSERT_TRUE(store_->SaveNextRecvHopInfo(kConnection, UINT64_MAX));
  Reopen(kFileKey);

  // After seeding, the previous keys equal the current ones, since no rotation has taken place.
  EXPECT_THAT(Keys(), ElementsAre(kMaster, kTransport, kTransport, kAuth, kAuth));
  NextHopInfo hops;
  ASSERT_EQ(store_->GetNextHopInfo(kConnection, hops), 0);
  EXPECT_EQ(hops.connection_id, kConnection);
  EXPECT_EQ(hops.next_send_hop, kSendHop);
  EXPECT_EQ(hops.next_recv_hop, UINT64_MAX);
  std::string suite;
  EXPECT_EQ(store_->LoadCipherSuite(kConnection, suite), 0);
  EXPECT_EQ(suite, "1");
  EXPECT_THAT(test::ReadFile(path_), Not(HasSubstr("SECRET")));

  EXPECT_TRUE(Keys(2).empty());
  EXPECT_EQ(store_->GetNextHopInfo(2, hops), -1);
  EXPECT_EQ(store_->LoadCipherSuite(2, suite), -1);
}

TEST_F(StoreService, RotationKeepsThePreviousKeysUntilTheyAreConfirmed) {
  ASSERT_TRUE(Seed());
  // Replaces only the current keys; the seeded ones become readable as the previous pair.
  // SaveOldKey() then brings the previous pair up to date, and SaveAllKey() sets both at once.
  ASSERT_EQ(store_->SaveNewKey(kConnection, "t2", "a2"), 0);
  EXPECT_THAT(Keys(), ElementsAre(kMaster, "t2", kTransport, "a2", kAuth));
  ASSERT_EQ(store_->SaveOldKey(kConnection, "t2", "a2"), 0);
  EXPECT_THAT(Keys(), ElementsAre(kMaster, "t2", "t2", "a2", "a2"));
  ASSERT_EQ(store_->SaveAllKey(kConnection, "t3", "a3"), 0);
  EXPECT_THAT(Keys(), ElementsAre(kMaster, "t3", "t3", "a3", "a3"));
  // One empty key refuses the whole save, so "t4" must not get in either.
  EXPECT_EQ(store_->SaveAllKey(kConnection, "t4", ""), -1);
  EXPECT_THAT(Keys(), ElementsAre(kMaster, "t3", "t3", "a3", "a3"));
}

TEST_F(StoreService, SeedingAddsOnlyWhatIsMissing) {
  ASSERT_EQ(store_->SaveNewKey(kConnection, "t2", "a2"), 0);
  EXPECT_TRUE(Keys().empty()) << "there is no master key yet";
  // The transport and authentication keys already exist as t2 and a2, so this adds just the master
  // key and the suite. The seeding after it finds everything present, changes nothing and still
  // succeeds.
  ASSERT_TRUE(Seed());
  ASSERT_TRUE(store_->SeedConnection(kConnection, {"m", "t", "a", "3"}));

  EXPECT_THAT(Keys(), ElementsAre(kMaster, "t2", "t2", "a2", "a2"));
  std::string suite;
  EXPECT_EQ(store_->LoadCipherSuite(kConnection, suite), 0);
  EXPECT_EQ(suite, "1");
  EXPECT_FALSE(store_->SeedConnection(2, {"", "t", "a"}));
}

TEST_F(StoreService, LifetimeStartsAtTheLastSave) {
  SQLite::Database file = UsePlainFile();
  ASSERT_TRUE(Seed());
  // Moves both times far into the past, so a start time of at least `before` can come only from
  // the save that follows.
  file.exec("UPDATE host_conn_key SET created = 1, updated = 2");
  const int64_t before = db::time_now();
  ASSERT_EQ(store_->SaveAllKey(kConnection, "t2", "a2"), 0);
  ASSERT_FALSE(Keys().empty());
  EXPECT_GE(start_time_, before);
}

TEST_F(StoreService, ASaveThatFailsHalfwayChangesNothing) {
  SQLite::Database file = UsePlainFile();
  ASSERT_TRUE(Seed());
  // Only the authentication row is refused. RAISE(FAIL) does not undo earlier changes, so a
  // transport key already written has to be rolled back by the store itself.
  file.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON host_conn_key WHEN new.key_name = 'orvel.key.auth' "
      "BEGIN SELECT RAISE(FAIL, 'refused'); END");
  EXPECT_EQ(store_->SaveAllKey(kConnection, "t2", "a2"), -1);
  EXPECT_THAT(Keys(), ElementsAre(kMaster, kTransport, kTransport, kAuth, kAuth));
}

// A key that the store cannot keep is said at ERROR with the store's reason, once in a burst, for
// every kind of save; what the store held stays.
TEST_F(StoreService, AKeyThatCannotBeStoredIsSaidWithTheStoresReason) {
  SQLite::Database file = UsePlainFile();
  ASSERT_TRUE(Seed());
  file.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON host_conn_key "
      "BEGIN SELECT RAISE(FAIL, 'the disk is full'); END");
  const test::LogCapture log;
  // Three rounds of three kinds of save make nine failures, which together may give one line at
  // ERROR.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(store_->SaveAllKey(kConnection, "t2", "a2"), -1);
    EXPECT_EQ(store_->SaveNewKey(kConnection, "t2", "a2"), -1);
    EXPECT_EQ(store_->SaveOldKey(kConnection, "t2", "a2"), -1);
  }
  std::vector<std::string> said;
  for (const test::LogCapture::Line& line : log.lines()) {
    if (line.severity == logging::kError) said.push_back(line.message);
  }
  EXPECT_THAT(said, ElementsAre(HasSubstr("the disk is full")));
  EXPECT_THAT(Keys(), ElementsAre(kMaster, kTransport, kTransport, kAuth, kAuth));
}

TEST_F(StoreService, OpensOnlyWithTheRightKey) {
  ASSERT_TRUE(Seed());
  store_.reset();
  // Taken with the store closed and compared at the end, to show that failed attempts leave the
  // file's bytes alone.
  const std::string before = test::ReadFile(path_);
  test::LogCapture log;
  // The four failures are a wrong key, no key for an encrypted file, a missing directory and an
  // empty path; each must log its own line.
  EXPECT_FALSE(DatabaseService::Open(path_, "another key"));
  EXPECT_FALSE(DatabaseService::Open(path_, ""));
  EXPECT_FALSE(DatabaseService::Open(scratch_.File("missing/a.db"), kFileKey));
  EXPECT_FALSE(DatabaseService::Open("", kFileKey));
  EXPECT_EQ(log.Count("cannot open the store"), 4);
  EXPECT_EQ(test::ReadFile(path_), before);
}

TEST_F(StoreService, ServesSeveralThreadsAtOnce) {
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kRounds = 5;
  std::vector<std::jthread> threads;
  for (uint64_t id = 1; id <= kThreads; ++id) {
    threads.emplace_back([this, id] {
      EXPECT_TRUE(store_->SeedConnection(id, {"m", "t", "a"}));
      for (uint64_t round = 1; round <= kRounds; ++round) {
        EXPECT_EQ(store_->SaveAllKey(id, std::to_string(id * round), "a"), 0);
        EXPECT_TRUE(store_->SaveNextSendHopInfo(id, round));
      }
    });
  }
  // Destroying a jthread joins it, so all saves are finished before the keys are read. The last
  // round wins: connection 3 ends with 3 * 5, "15".
  threads.clear();
  for (uint64_t id = 1; id <= kThreads; ++id) {
    EXPECT_EQ(Keys(id).at(1), std::to_string(id * kRounds));
  }
}

TEST_F(StoreService, VerboseLogHoldsNoKey) {
  // Lets verbose messages through; the next line turns them on for the table that holds the keys.
  logging::SetMinLogLevel(-1);
  ParameterItem::handlerParameterChange("module", "TableHostConnKeySqlite", "1");
  test::LogCapture log;
  ASSERT_TRUE(Seed());
  ASSERT_TRUE(Seed());
  ASSERT_EQ(store_->SaveAllKey(kConnection, kTransport, kAuth), 0);
  ASSERT_FALSE(Keys().empty());

  // Each operation must have logged something, or finding no SECRET would prove nothing.
  for (const char* operation : {"Insert", "Update", "Select", "SetKeyInfo"}) {
    EXPECT_GT(log.Count("::"s + operation + ", connection_id = 0x"), 0) << operation;
    EXPECT_GT(log.Count("::"s + operation + ", OK"), 0) << operation;
  }
  EXPECT_EQ(log.Count("SECRET"), 0);
}

TEST(StoreFiles, AreNamedAfterHostAndRole) {
  using enum LumoApplicationType;
  EXPECT_EQ(DatabaseServiceIf::generate_filepath("/data", "h1", Device), "/data/kryh1.db");
  EXPECT_EQ(DatabaseServiceIf::generate_filepath("/data", "h1", AppServer), "/data/kryServerh1.db");
  EXPECT_EQ(get_provision_db_path("/data", "h1", Device), "/data/kryh1.bootstrap.db");
  // An empty directory still gives a path, starting at the root, whereas RmDBFile() ends the
  // process in that case.
  EXPECT_EQ(get_provision_db_path("", "h1", AppServer), "/kryServerh1.bootstrap.db");
  EXPECT_EXIT(DatabaseServiceIf::RmDBFile("", "h1", Device), testing::ExitedWithCode(255),
              "generate_filepath pathname.empty");
  // The value 2 is neither of the two roles.
  EXPECT_DEATH(get_provision_db_path("/data", "h1", LumoApplicationType{2}),
               "Check failed: app_type == LumoApplicationType::AppServer. ");
}

TEST(StoreFiles, RemovalFailsOnlyWhenTheFileStays) {
  test::ScratchDir scratch;
  const auto remove = [&] {
    return DatabaseServiceIf::RmDBFile(scratch.path(), "h1", LumoApplicationType::Device);
  };
  const std::string path = scratch.File("kryh1.db");
  // A file that does not exist counts as removed.
  EXPECT_TRUE(remove());
  test::WriteFile(path, "keys");
  EXPECT_TRUE(remove());
  // mkdir() succeeds only if nothing is left under that name. The directory then takes the file's
  // place, and with an occupant inside it cannot be removed, whatever the user's permissions.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << "the file is gone";
  test::WriteFile(path + "/occupant", "");
  EXPECT_FALSE(remove());
}

}  // namespace
}  // namespace kry
