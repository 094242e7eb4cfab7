/*
 * Checks the File class and the file utilities against a real scratch tree that is new for each
 * test. The File tests cover opening, reading and writing, ownership of the descriptor, locks,
 * tracing and enumeration. The FileUtil tests cover whole operations such as copy, move, delete
 * and permission checks, and look above all at what is left behind when one fails. Paths that
 * contain ".." are refused in several places, even when they lead to something that exists.
 */
#include "base/files/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "scratch_tree.h"
#include "support/log_capture.h"

namespace base {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

using FileTest = ScratchTreeTest;
using FileUtil = ScratchTreeTest;

TEST_F(FileTest, OpensAsItsFlagsSay) {
  // `exists` says whether a file with the three bytes "old" is there beforehand. kCreateAlways and
  // kOpenTruncated both leave length 0, but only the first counts as having created the file.
  // Without a flag that says how to open, the call fails.
  const struct {
    uint32_t flags;
    bool exists;
    File::Error error;
    bool created;
    int64_t length;
  } kCases[] = {{0, true, File::FILE_ERROR_FAILED, false, 0},
                {File::kOpen, false, File::FILE_ERROR_NOT_FOUND, false, 0},
                {File::kOpen, true, File::FILE_OK, false, 3},
                {File::kCreate, true, File::FILE_ERROR_EXISTS, false, 0},
                {File::kOpenAlways, true, File::FILE_OK, false, 3},
                {File::kOpenAlways, false, File::FILE_OK, true, 0},
                {File::kCreateAlways, true, File::FILE_OK, true, 0},
                {File::kOpenTruncated, true, File::FILE_OK, false, 0},
                {File::kOpenTruncated, false, File::FILE_ERROR_NOT_FOUND, false, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    // Written anew each round, since some cases empty the file.
    Put("f", "old");
    if (!c.exists) DeleteFile(At("f"), false);
    const File file(At("f"), c.flags | File::kWrite);
    EXPECT_EQ(file.error_details(), c.error);
    EXPECT_EQ(file.IsValid(), c.error == File::FILE_OK);
    EXPECT_EQ(file.created(), c.created);
    EXPECT_EQ(file.GetLength(), c.length);
  }
  Put("d/f");
  EXPECT_EQ(File(At("d/../d/f"), File::kOpen).error_details(), File::FILE_ERROR_ACCESS_DENIED);
  // The temporary is closed at the end of the statement, which deletes the file before the next
  // check.
  EXPECT_TRUE(File(At("d/f"), File::kOpen | File::kDeleteOnClose).IsValid());
  EXPECT_FALSE(PathExists(At("d/f")));
  // ELOOP has no error of its own and becomes the general one. A value outside the enumeration
  // gives an empty text.
  EXPECT_EQ(File::ErrorToString(File::OSErrorToFileError(ELOOP)), "FILE_ERROR_FAILED");
  EXPECT_EQ(File::ErrorToString(File::OSErrorToFileError(EIO)), "FILE_ERROR_IO");
  EXPECT_EQ(File::ErrorToString(static_cast<File::Error>(-17)), "");
}

TEST_F(FileTest, ReadsAndWritesAtOffsetsAndAtItsPosition) {
  File file(At("f"), File::kCreate | File::kRead | File::kWrite);
  EXPECT_EQ(file.WriteAtCurrentPos("abcdef", 6), 6);
  EXPECT_EQ(file.Write(1, "XY", 2), 2);
  EXPECT_TRUE(file.SetLength(5) && file.Flush());
  // In append mode the offset 0 is ignored. The steps give "abcdef", "aXYdef", "aXYde" and then
  // "aXYde!".
  EXPECT_EQ(File(At("f"), File::kOpen | File::kAppend).Write(0, "!", 1), 1);
  EXPECT_EQ(Contents("f"), "aXYde!");

  char buffer[10] = {};
  // Nine bytes are asked for and four are left after offset 2. The zeroed buffer supplies the
  // terminator.
  EXPECT_EQ(file.Read(2, buffer, 9), 4);
  EXPECT_STREQ(buffer, "Yde!");
  EXPECT_EQ(file.Read(6, buffer, 9), 0);
  EXPECT_EQ(file.Read(0, buffer, -1), -1);
  EXPECT_EQ(file.Seek(File::kFromEnd, -2), 4);
  // A duplicate shares the position, so it goes on from 4 and finds two bytes.
  EXPECT_EQ(file.Duplicate().ReadAtCurrentPos(buffer, 9), 2);
  EXPECT_EQ(File(At("f"), File::kOpen | File::kRead).Write(0, "x", 1), -1);
}

TEST_F(FileTest, MovesValidAndInvalidFilesButNeverTakesItsOwnDescriptor) {
  File target;
  // The error moves along with an invalid file.
  target = File(File::FILE_ERROR_IN_USE);
  EXPECT_EQ(target.error_details(), File::FILE_ERROR_IN_USE);
  File source(At("f"), File::kCreate | File::kAsync);
  target = source.Pass();
  // Moving a file onto itself must leave it open, not close the descriptor it is about to keep.
  target = target.Pass();
  EXPECT_FALSE(source.IsValid());
  EXPECT_TRUE(target.IsValid() && target.created() && target.async());

  ScopedFD fd(dup(target.GetPlatformFile()));
  // Taking its own descriptor again would close it and then keep the closed number, so this aborts
  // instead.
  EXPECT_DEATH(fd.reset(fd.get()), "");
  // The descriptor is closed behind the owner's back. The failing second close must abort, since
  // the number could by then belong to another file.
  EXPECT_DEATH((close(fd.get()), fd.reset()), "close\\(fd\\)\\)\\. : Bad file descriptor");
  // Overwrites the start of the object. The damage happens in the child, so `target` here stays
  // intact.
  EXPECT_DEATH((std::memset(static_cast<void*>(&target), 0, sizeof(int)), target.IsValid()),
               "corrupted fd memory");
}

TEST_F(FileTest, ALockKeepsOtherProcessesOut) {
  File file(At("f"), File::kCreate | File::kWrite);
  const auto another_process_can_lock = [&] {
    const pid_t child = fork();
    // The child inherits the descriptor but not the lock, which belongs to the process, so its own
    // attempt is a real contest. _exit keeps it from running the cleanup of the test.
    if (child == 0) _exit(file.Lock() == File::FILE_OK ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    // Zero means a normal exit with code 0. The initial -1 makes a failed wait count as not
    // locked.
    return status == 0;
  };
  EXPECT_EQ(file.Lock(), File::FILE_OK);
  EXPECT_FALSE(another_process_can_lock());
  EXPECT_EQ(file.Unlock(), File::FILE_OK);
  EXPECT_TRUE(another_process_can_lock());
}

TEST_F(FileTest, ATracingProviderSeesEachOperation) {
  struct Recorder : FileTracing::Provider {
    bool FileTracingCategoryIsEnabled() const override { return true; }
    void FileTracingEnable(const void*) override { seen += "["; }
    void FileTracingDisable(const void*) override { seen += "]"; }
    void FileTracingEventBegin(const char* name, const void*, const FilePath& path,
                               int64_t size) override {
      // The parentheses build a std::string first; without them two plain character pointers would
      // be added.
      seen += name + ("(" + path.BaseName().value()) + std::to_string(size);
    }
    void FileTracingEventEnd(const char*, const void*) override { seen += ")"; }
    std::string seen;
  } recorder;
  FileTracing::SetProvider(&recorder);
  File(At("f"), File::kCreate | File::kWrite).Write(0, "ab", 2);
  // The recorder is a local object, so it must be withdrawn before it goes out of scope.
  FileTracing::SetProvider(nullptr);
  // Each operation begins with its name, the base name and the size, and ends with ")". The
  // brackets show that tracing is enabled once for the whole life of the file.
  EXPECT_EQ(recorder.seen, "[File::Initialize(f0)File::Write(f2)File::Close(f0)]");
}

TEST_F(FileTest, EnumeratesByTypePatternAndDepth) {
  Put("a.txt");
  Put("sub/b.txt");
  Link("link", "sub");
  const auto list = [&](bool recursive, int types, const char* pattern = "") {
    std::vector<std::string> names;
    FileEnumerator walk(At(""), recursive, types, pattern);
    for (FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
      // Cuts off the scratch directory and the slash after it.
      names.push_back(path.value().substr(At("").value().size() + 1));
    }
    return names;
  };
  using enum FileEnumerator::FileType;
  // A link to a directory counts as a directory.
  EXPECT_THAT(list(false, kDirectories | kIncludeDotDot),
              UnorderedElementsAre("..", "sub", "link"));
  EXPECT_THAT(list(true, kFiles), UnorderedElementsAre("a.txt", "sub/b.txt", "link/b.txt"));
  // With this flag the link itself is listed and not entered; without it, the walk goes through
  // the link to b.txt.
  EXPECT_THAT(list(true, kFiles | kShowSymbolicLinks),
              UnorderedElementsAre("a.txt", "link", "sub/b.txt"));
  // The directory sub fails the pattern, and b.txt below it does not appear either, although its
  // own name would match.
  EXPECT_THAT(list(true, kFiles | kDirectories, "*.txt"), ElementsAre("a.txt"));
  EXPECT_TRUE(FileEnumerator(At("missing"), true, kFiles).Next().empty());
}

TEST_F(FileUtil, ReadsWholeFilesUpToALimit) {
  const std::string large(200'000, 'x');
  EXPECT_EQ(WriteFile(At("f"), large.data(), 199'999), 199'999);
  // Brings the file to 200,000 bytes. Appending does not create a missing file, as the next line
  // shows.
  EXPECT_TRUE(AppendToFile(At("f"), "x", 1));
  EXPECT_FALSE(AppendToFile(At("missing"), "x", 1));
  EXPECT_EQ(WriteFile(FilePath("/dev/full"), "x", 1), -1);

  std::string text;
  // A file exactly as long as the limit still passes.
  EXPECT_TRUE(ReadFileToString(At("f"), &text, large.size()) && text == large);
  EXPECT_FALSE(ReadFileToString(At("f"), &text, 70'000));
  // Too long a file is a failure, but the part up to the limit is handed over.
  EXPECT_EQ(text.size(), 70'000u);
  // The text may be null when only the result is wanted.
  EXPECT_FALSE(ReadFileToString(At("f"), nullptr, 5));
  Put("d/g");
  EXPECT_FALSE(ReadFileToString(At("d/../f"), &text));
  EXPECT_FALSE(ReadFileToString(At("d"), &text));
  EXPECT_THAT(text, IsEmpty());
}

TEST_F(FileUtil, ComparesContentsAsBytesAndAsText) {
  const std::string block(2056, 'x');
  // As text, "\r\n" equals "\n", but a missing newline at the end still counts as a difference. In
  // the third case the files differ only in that one ends earlier.
  const struct {
    std::string a, b;
    bool bytes_equal, text_equal;
  } kCases[] = {{"", "", true, true},
                {block, block, true, true},
                {block, block + "x", false, false},
                {"a\r\nb\r\n", "a\nb\n", false, true},
                {"a\n", "a", false, false}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ContentsEqual(Put("a", c.a), Put("b", c.b)), c.bytes_equal) << c.b;
    EXPECT_EQ(TextContentsEqual(At("a"), At("b")), c.text_equal) << c.b;
  }
  // Directories and missing files are equal to nothing, not even to themselves.
  EXPECT_FALSE(ContentsEqual(At(""), At("")));
  EXPECT_FALSE(TextContentsEqual(At("missing"), At("missing")));
}

TEST_F(FileUtil, CreatesAndDeletesTreesWithoutFollowingLinks) {
  Put("outside/kept", "123");
  Put("tree/a/b/f", "45");
  Link("tree/a/link", "../../outside");
  // Two bytes in f and three in outside/kept: the size counts what lies behind the link, while
  // deletion below must not.
  EXPECT_EQ(ComputeDirectorySize(At("tree")), 5);

  File::Error error = File::FILE_OK;
  EXPECT_FALSE(CreateDirectoryAndGetError(At("tree/a/b/f/below"), &error));
  EXPECT_EQ(error, File::FILE_ERROR_NOT_A_DIRECTORY);
  // Deleting what is not there succeeds, even where a file stands in place of a directory.
  EXPECT_TRUE(DeleteFile(At("tree/a/b/f/below"), false));
  EXPECT_FALSE(DeleteFile(At("tree"), false));
  EXPECT_TRUE(DeleteFile(At("tree"), true));
  EXPECT_FALSE(PathExists(At("tree")));
  // Only the link was removed, not the contents it led to.
  EXPECT_FALSE(IsDirectoryEmpty(At("outside")));
}

TEST_F(FileUtil, CopiesATreeToANewNameOrIntoAnExistingFolder) {
  const std::string large(100'000, 'x');
  Put("src/f", large);
  Put("src/sub/g", "g");
  Link("src/link", "f");
  const test::LogCapture log;
  EXPECT_TRUE(CopyDirectory(At("src"), At("new"), true));
  EXPECT_TRUE(Contents("new/f") == large && Contents("new/sub/g") == "g");
  // The link is skipped with a warning, and the copy as a whole still succeeds.
  EXPECT_THAT(log.messages(),
              ElementsAre("CopyDirectory() skipping non-regular file: " + At("src/link").value()));

  // Without recursion only the files directly inside are copied.
  EXPECT_TRUE(CopyDirectory(At("src"), At("flat"), false));
  EXPECT_TRUE(PathExists(At("flat/f")) && !PathExists(At("flat/sub")));

  // The folder exists, so "src" is placed inside it under its own name. From within src, "." has
  // no name to add, and the contents go straight into the folder.
  const std::string kRelativeCases[][3] = {{"", "src", "src/sub/g"}, {"src", ".", "sub/g"}};
  for (const auto& [working_dir, from, copied] : kRelativeCases) {
    // The name begins like the source's, yet lies outside it.
    ASSERT_TRUE(DeleteFile(At("src2"), true) && CreateDirectory(At("src2")));
    ASSERT_TRUE(SetCurrentDirectory(At(working_dir)));
    EXPECT_TRUE(CopyDirectory(FilePath(from), At("src2"), true)) << from;
    EXPECT_TRUE(PathExists(At("src2/" + copied))) << from;
  }
}

TEST_F(FileUtil, NeverCopiesOntoOrIntoTheSource) {
  Put("src/f", "data");
  // The alias leads back to the source, and opening it for writing would empty the file being
  // copied.
  EXPECT_FALSE(CopyFile(At("src/f"), Link("alias", "src/f")));
  // The target is the existing parent, so the copy would land on src itself.
  EXPECT_FALSE(CopyDirectory(At("src"), At(""), true));
  // A copy into its own subfolder would keep finding the files it has just made.
  EXPECT_FALSE(CopyDirectory(At("src"), At("src/sub"), true));
  EXPECT_EQ(Contents("src/f"), "data");
}

TEST_F(FileUtil, AFailedMoveKeepsTheSource) {
  Put("src/f", "data");
  Put("full/other");
  // Each of the three moves must fail without touching the source, since the fourth needs it
  // whole.
  EXPECT_FALSE(Move(At("src/f"), At("full")));
  EXPECT_FALSE(Move(At("src"), At("full")));
  EXPECT_FALSE(Move(At("src"), At("full/../new")));
  EXPECT_TRUE(Move(At("src"), At("new")));
  EXPECT_EQ(Contents("new/f"), "data");
}

TEST_F(FileUtil, AMoveBetweenFileSystemsLosesNoLinks) {
  FilePath other;
  // `other` is first the shared memory folder and then the new directory made in it, which lies
  // outside the scratch tree.
  ASSERT_TRUE(GetShmemTempDir(false, &other) && CreateTemporaryDirInDir(other, "move", &other));
  Put("plain/sub/f", "data");
  // A rename cannot cross file systems, so where the two differ the tree has to be copied and then
  // deleted.
  EXPECT_TRUE(Move(At("plain"), other.Append("plain")));
  EXPECT_EQ(test::ReadFile(other.Append("plain/sub/f").value()), "data");
  EXPECT_FALSE(PathExists(At("plain")));

  Put("linked/f");
  Link("linked/link", "f");
  // Copying skips links, so a move that depends on it has to fail. Either result is accepted,
  // provided the link still exists on the side that counts.
  const bool moved = Move(At("linked"), other.Append("linked"));
  EXPECT_TRUE(IsLink(moved ? other.Append("linked/link") : At("linked/link")));
  EXPECT_TRUE(DeleteFile(other, true));
}

TEST_F(FileUtil, NumbersTakenNames) {
  // Zero means that the name itself is free.
  EXPECT_EQ(GetUniquePathNumber(At("r.tar.gz"), ".part"), 0);
  Put("r.tar.gz");
  // Taken only together with the suffix: without it, 1 is still free; with ".part", the first free
  // number is 2.
  Put("r (1).tar.gz.part");
  EXPECT_EQ(GetUniquePathNumber(At("r.tar.gz"), ""), 1);
  EXPECT_EQ(GetUniquePathNumber(At("r.tar.gz"), ".part"), 2);
  for (int i = 1; i <= 100; ++i) Put("r (" + std::to_string(i) + ").tar.gz");
  // The search gives up after 100.
  EXPECT_EQ(GetUniquePathNumber(At("r.tar.gz"), ""), -1);
}

TEST_F(FileUtil, SetsTimesAndResolvesLinks) {
  const Time accessed = Time::FromTimeT(1'000'000'000);
  // One and a half seconds and one microsecond, so a loss of precision below a second would show.
  const Time modified = accessed + TimeDelta::FromMicroseconds(1'500'001);
  ASSERT_TRUE(TouchFile(Put("f"), accessed, modified));
  File::Info info;
  // The times are those of the file behind the link.
  ASSERT_TRUE(GetFileInfo(Link("link", "f"), &info));
  EXPECT_EQ(info.last_accessed, accessed);
  EXPECT_EQ(info.last_modified, modified);

  FilePath path;
  EXPECT_TRUE(NormalizeFilePath(At("link"), &path) && path == MakeAbsoluteFilePath(At("f")));
  EXPECT_FALSE(NormalizeFilePath(At(""), &path));
  EXPECT_FALSE(NormalizeFilePath(At("missing"), &path));
  // Fails because f is no link, and clears the path that an earlier call had filled.
  EXPECT_FALSE(ReadSymbolicLink(At("f"), &path));
  EXPECT_TRUE(path.empty());
}

TEST_F(FileUtil, VerifiesEveryStepOfAControlledPath) {
  const FilePath file = Put("d/f");
  ASSERT_TRUE(SetPosixFilePermissions(file, 0600));
  const test::LogCapture log;
  EXPECT_TRUE(VerifyPathControlledByUser(At(""), file, geteuid(), {}));
  // The owner has to match at each step; the next line fails for a link on the way, and the one
  // after because the base does not lie above the path.
  EXPECT_FALSE(VerifyPathControlledByUser(At(""), file, geteuid() + 1, {}));
  EXPECT_FALSE(VerifyPathControlledByUser(At(""), Link("l", "d").Append("f"), geteuid(), {}));
  EXPECT_FALSE(VerifyPathControlledByUser(file, At("d"), geteuid(), {}));
  // Writable by the group, which passes only if that group is among those allowed.
  ASSERT_TRUE(SetPosixFilePermissions(At("d"), 0770));
  EXPECT_TRUE(VerifyPathControlledByUser(At(""), file, geteuid(), {getegid()}));
  EXPECT_FALSE(VerifyPathControlledByUser(At(""), file, geteuid(), {}));
  // Writable by others, which no list of groups can excuse. This is the one check that logs the
  // line counted below.
  ASSERT_TRUE(SetPosixFilePermissions(At("d"), 0702));
  EXPECT_FALSE(VerifyPathControlledByUser(At(""), file, geteuid(), {}));
  EXPECT_EQ(log.Count("Path " + At("d").value() + " is writable by any user."), 1);
}

TEST_F(FileUtil, MakesPrivateTemporariesWhereTheEnvironmentSays) {
  // Has to be set before both calls, which choose their folder from it.
  setenv("TMPDIR", At("").value().c_str(), 1);
  FilePath file;
  FilePath dir;
  const ScopedFILE stream(CreateAndOpenTemporaryFile(&file));
  ASSERT_TRUE(stream && CreateNewTempDirectory("ignored", &dir));
  unsetenv("TMPDIR");
  int mode = 0;
  EXPECT_TRUE(GetPosixFilePermissions(file, &mode) && mode == 0600);
  EXPECT_EQ(file.DirName(), At(""));
  EXPECT_TRUE(DirectoryExists(dir) && dir.BaseName().value().starts_with('.'));
  EXPECT_FALSE(CreateTemporaryFileInDir(At("missing"), &file));
  // The failed call leaves its name pattern unfilled in `file`.
  EXPECT_TRUE(file.value().ends_with(".XXXXXX"));
}

}  // namespace
}  // namespace base
