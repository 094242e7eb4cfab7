#pragma once

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/stringpiece.h"

namespace base {

class Pickle;
class PickleIterator;

// A POSIX path as a plain value: bytes in no particular encoding, cut at the first NUL. Nothing
// here touches the file system. A leading "//" is a root of its own.
class FilePath {
 public:
  static constexpr char kSeparators[] = "/";
  static constexpr size_t kSeparatorsLength = sizeof(kSeparators);
  static constexpr char kCurrentDirectory[] = ".";
  static constexpr char kParentDirectory[] = "..";
  static constexpr char kExtensionSeparator = '.';

  FilePath() = default;
  explicit FilePath(StringPiece path);

  bool operator==(const FilePath&) const = default;
  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  std::strong_ordering operator<=>(const FilePath&) const = default;

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  void clear() { path_.clear(); }

  static bool IsSeparator(char c) { return c == kSeparators[0]; }

  // "/a/b/" has the directory "/a" and the base name "b"; "a" has the directory ".".
  [[nodiscard]] FilePath DirName() const;
  [[nodiscard]] FilePath BaseName() const;

  // "/a/b" gives "/", "a" and "b"; a leading "." is left out.
  void GetComponents(std::vector<std::string>* components) const;

  // By whole components, at any depth; no path is its own parent.
  bool IsParent(const FilePath& child) const;
  // When this is a parent of `child`, appends the rest of `child` to `path` (which may be null).
  bool AppendRelativePath(const FilePath& child, FilePath* path) const;

  // `component` must be relative.
  [[nodiscard]] FilePath Append(StringPiece component) const;
  [[nodiscard]] FilePath Append(const FilePath& component) const;
  [[nodiscard]] FilePath AppendASCII(StringPiece component) const;

  bool IsAbsolute() const;
  bool EndsWithSeparator() const;
  [[nodiscard]] FilePath AsEndingWithSeparator() const;
  [[nodiscard]] FilePath StripTrailingSeparators() const;
  [[nodiscard]] FilePath NormalizePathSeparators() const { return *this; }

  // True when a component is "..", also with more dots or whitespace around it.
  bool ReferencesParent() const;

  // With the dot. `Extension` takes the likes of ".tar.gz" whole; `FinalExtension` gives ".gz".
  std::string Extension() const;
  std::string FinalExtension() const;
  [[nodiscard]] FilePath RemoveExtension() const;
  [[nodiscard]] FilePath RemoveFinalExtension() const;

  // These give the empty path when the base name is empty, "." or "..".
  [[nodiscard]] FilePath InsertBeforeExtension(StringPiece suffix) const;
  [[nodiscard]] FilePath InsertBeforeExtensionASCII(StringPiece suffix) const;
  [[nodiscard]] FilePath AddExtension(StringPiece extension) const;
  [[nodiscard]] FilePath ReplaceExtension(StringPiece extension) const;

  // Ignores case; `extension` has its dot.
  bool MatchesExtension(StringPiece extension) const;
  static int CompareIgnoreCase(StringPiece a, StringPiece b);

  // "Unsafe" because they trust the path to be in the locale's encoding; empty when it is not.
  std::string AsUTF8Unsafe() const;
  string16 AsUTF16Unsafe() const;
  static FilePath FromUTF8Unsafe(const std::string& utf8);
  static FilePath FromUTF16Unsafe(const string16& utf16);

  // Empty unless the whole path is ASCII.
  std::string MaybeAsASCII() const;

  void WriteToPickle(Pickle* pickle) const;
  bool ReadFromPickle(PickleIterator* iterator);

 private:
  std::string path_;
};

std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base
