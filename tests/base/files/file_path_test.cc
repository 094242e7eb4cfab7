/*
 * Checks FilePath as pure text handling: splitting, joining, comparing and changing extensions,
 * without touching the file system. Most tests run a table of inputs with the results written out.
 * The last one passes paths through a Pickle.
 */
#include "base/files/file_path.h"

#include <gtest/gtest.h>

#include "base/pickle.h"

namespace base {
namespace {

using namespace std::string_literals;

TEST(FilePath, SplitsIntoDirectoryNameAndComponents) {
  // Exactly two leading slashes are a root of their own, "//", while three shrink to "/". A "."
  // yields no component, but ".." is kept and not resolved. Text from a NUL on is cut off, so the
  // last case is the path "ab".
  const struct {
    std::string path, dir, base;
    std::vector<std::string> components;
  } kCases[] = {{"", ".", "", {}},
                {".", ".", ".", {}},
                {"a", ".", "a", {"a"}},
                {"./a", ".", "a", {"a"}},
                {"a//b/", "a", "b", {"a", "b"}},
                {"/", "/", "/", {"/"}},
                {"/a", "/", "a", {"/", "a"}},
                {"/a/../b", "/a/..", "b", {"/", "a", "..", "b"}},
                {"//", "//", "//", {"//"}},
                {"//a//", "//", "a", {"//", "a"}},
                {"///", "/", "/", {"/"}},
                {"ab\0/cd"s, ".", "ab", {"ab"}}};
  for (const auto& c : kCases) {
    const FilePath path(c.path);
    // The old entry shows that the list is replaced, not added to.
    std::vector<std::string> components = {"stale"};
    path.GetComponents(&components);
    EXPECT_EQ(path.DirName().value(), c.dir) << c.path;
    EXPECT_EQ(path.BaseName().value(), c.base) << c.path;
    EXPECT_EQ(components, c.components) << c.path;
  }
}

TEST(FilePath, AppendsWithOneSeparator) {
  // Trailing separators of the path are dropped first, so "x//" and "a" give "x/a". A path of "."
  // disappears, and a component that starts with a NUL counts as empty.
  const std::string kCases[][3] = {{"", "a", "a"},      {"/", "a", "/a"}, {"//", "a", "//a"},
                                   {"x//", "a", "x/a"}, {".", "a", "a"},  {"x/", "", "x"},
                                   {"x", "\0a"s, "x"}};
  for (const auto& [path, component, joined] : kCases) {
    EXPECT_EQ(FilePath(path).Append(component).value(), joined);
  }
}

TEST(FilePath, RelatesPathsByWholeComponents) {
  FilePath rebased("/new");
  // The second argument is both input and output: the part below the parent is appended to what it
  // holds.
  EXPECT_TRUE(FilePath("/foo/").AppendRelativePath(FilePath("/foo//bar/baz"), &rebased));
  EXPECT_EQ(rebased.value(), "/new/bar/baz");
  // The first shares only leading characters, the second is the path itself, and the third is
  // relative.
  for (const char* other : {"/foobar/x", "/foo", "foo/bar/x"}) {
    EXPECT_FALSE(FilePath("/foo").IsParent(FilePath(other))) << other;
  }
  // Trailing spaces or further dots do not disguise a parent reference, but a letter after the
  // dots makes an ordinary name.
  for (const char* path : {"..", "a/../b", "a/.. /b", "a/..."}) {
    EXPECT_TRUE(FilePath(path).ReferencesParent()) << path;
  }
  for (const char* path : {"a/..b", "a/./b", "a/. ./b"}) {
    EXPECT_FALSE(FilePath(path).ReferencesParent()) << path;
  }
}

TEST(FilePath, TakesOnlyKnownDoubleExtensionsWhole) {
  // A known pair such as ".tar.bz2" or ".user.js" is taken whole whatever its case, while
  // ".tar.xz" and ".large.gz" give only their last part. A dot in a directory name does not count.
  const std::string kCases[][4] = {
      // Path, extension, final extension, and the path with "zip" for its extension.
      {"foo", "", "", "foo.zip"},
      {".bashrc", ".bashrc", ".bashrc", ".zip"},
      {"dir.d/file", "", "", "dir.d/file.zip"},
      {"a.d/f.gz", ".gz", ".gz", "a.d/f.zip"},
      {"a/b.TAR.BZ2", ".TAR.BZ2", ".BZ2", "a/b.zip"},
      {"a.user.js", ".user.js", ".js", "a.zip"},
      {"a.tar.xz", ".xz", ".xz", "a.tar.zip"},
      {"a.large.gz", ".gz", ".gz", "a.large.zip"},
      {"a..gz", ".gz", ".gz", "a..zip"},
      {"/", "", "", "/.zip"},
      {"a/..", "", "", ""}};
  for (const auto& [text, extension, final_extension, replaced] : kCases) {
    const FilePath path(text);
    EXPECT_EQ(path.Extension(), extension) << text;
    EXPECT_EQ(path.FinalExtension(), final_extension) << text;
    EXPECT_EQ(path.ReplaceExtension("zip").value(), replaced) << text;
  }
  const FilePath archive("a.tar.gz");
  EXPECT_EQ(archive.RemoveFinalExtension().value(), "a.tar");
  EXPECT_EQ(archive.InsertBeforeExtension("-1").value(), "a-1.tar.gz");
  EXPECT_EQ(archive.ReplaceExtension(".").value(), "a");
  EXPECT_TRUE(archive.MatchesExtension(".TAR.gz"));
  // An extension with its own dot is added as it is; one without uses the dot already at the end.
  EXPECT_EQ(FilePath("foo.").AddExtension(".txt").value(), "foo..txt");
  EXPECT_EQ(FilePath("foo.").AddExtension("txt").value(), "foo.txt");
}

TEST(FilePath, RefusesAPickledPathWithANul) {
  Pickle pickle;
  FilePath("/a").WriteToPickle(&pickle);
  pickle.WriteString("/b\0c"s);
  PickleIterator reader(pickle);
  FilePath path;
  EXPECT_TRUE(path.ReadFromPickle(&reader));
  EXPECT_FALSE(path.ReadFromPickle(&reader));
  // The refused read leaves the earlier value in place.
  EXPECT_EQ(path.value(), "/a");
}

}  // namespace
}  // namespace base
