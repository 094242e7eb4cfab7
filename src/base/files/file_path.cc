/*
 * Splits, joins and edits path strings. The helpers in the unnamed namespace cut StringPiece views
 * out of a path, and the methods copy them into new values, so a view must not outlive its string.
 * GetComponents rests on repeated DirName calls, and the parent tests rest on it in turn. The
 * methods that treat the likes of ".tar.gz" as one extension share ExtensionPosition.
 */
#include "base/files/file_path.h"

#include <strings.h>

#include <algorithm>
#include <ostream>

#include "base/pickle.h"
#include "base/strings/string_util.h"
#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

constexpr char kSeparator = FilePath::kSeparators[0];
constexpr char kDot = FilePath::kExtensionSeparator;
constexpr StringPiece kAlternateRoot = "//";
constexpr size_t kNone = StringPiece::npos;

StringPiece UpToNul(StringPiece text) { return text.substr(0, text.find('\0')); }

// Turns "/a//" into "/a" and "///" into "/", but keeps "//". The 1 saves one separator of a path
// made of nothing else; an empty path stays empty.
StringPiece WithoutTrailingSeparators(StringPiece path) {
  if (path == kAlternateRoot) return path;
  const size_t last_kept = path.find_last_not_of(kSeparator);
  return path.substr(0, last_kept == kNone ? 1 : last_kept + 1);
}

// A root comes back whole. Without a separator, npos + 1 wraps to 0, which takes the whole path.
StringPiece BaseNameOf(StringPiece path) {
  path = WithoutTrailingSeparators(path);
  return path.ends_with(kSeparator) ? path : path.substr(path.rfind(kSeparator) + 1);
}

bool IsDotOrDotDot(StringPiece name) {
  return name == FilePath::kCurrentDirectory || name == FilePath::kParentDirectory;
}

bool CanHaveExtension(StringPiece path) {
  const StringPiece name = BaseNameOf(path);
  return !name.empty() && !IsDotOrDotDot(name);
}

bool IsBlankExtension(StringPiece extension) { return extension.empty() || extension == "."; }

bool IsCompressionSuffix(StringPiece suffix) {
  constexpr StringPiece kSuffixes[] = {"gz", "z", "bz2", "bz"};
  return std::ranges::any_of(
      kSuffixes, [&](StringPiece known) { return LowerCaseEqualsASCII(suffix, known); });
}

// Callers hand the npos for "no extension" on to StringPiece::substr and rely on getting an empty
// piece for it.
size_t FinalExtensionPosition(StringPiece path) {
  return IsDotOrDotDot(path) ? kNone : path.rfind(kDot);
}

// In "a.tar.gz" the dots are at 1 and 5; "tar" has at most 4 characters and "gz" is a known
// suffix, so the result is 1. In "a.backup.gz" the inner part is too long, and the result is 8.
size_t ExtensionPosition(StringPiece path) {
  constexpr size_t kMaxInnerLength = 4;
  const size_t last = FinalExtensionPosition(path);
  // For a dot at 0, last - 1 would wrap to npos and search the whole text again.
  if (last == kNone || last == 0) return last;
  const size_t previous = path.rfind(kDot, last - 1);
  if (previous == kNone) return last;

  const StringPiece inner = path.substr(previous + 1, last - previous - 1);
  // RemoveExtension passes whole paths: in "/a.b/c.gz" the earlier dot belongs to a directory.
  if (inner.find(kSeparator) != kNone) return last;
  if (LowerCaseEqualsASCII(path.substr(previous + 1), "user.js")) return previous;
  const bool is_double = !inner.empty() && inner.size() <= kMaxInnerLength &&
                         IsCompressionSuffix(path.substr(last + 1));
  return is_double ? previous : last;
}

}  // namespace

FilePath::FilePath(StringPiece path) : path_(UpToNul(path).as_string()) {}

// "/a" gives "/" and "//a" gives "//". The roots and "." are their own directory, which is what
// ends the loop in GetComponents.
FilePath FilePath::DirName() const {
  const StringPiece path = WithoutTrailingSeparators(path_);
  const size_t last = path.rfind(kSeparator);
  if (last == kNone) return FilePath(kCurrentDirectory);
  if (last == 0) return FilePath(kSeparators);
  if (last == 1 && IsAbsolute()) return FilePath(kAlternateRoot);
  return FilePath(WithoutTrailingSeparators(path.substr(0, last)));
}

FilePath FilePath::BaseName() const { return FilePath(BaseNameOf(path_)); }

void FilePath::GetComponents(std::vector<std::string>* components) const {
  if (!components) return;
  components->clear();
  if (empty()) return;

  FilePath current = *this;
  // Collects from the end: "/a/b" yields "b", "a" and then "/", so the list is reversed last. A
  // relative path ends at ".", which is not added.
  for (FilePath parent = DirName(); parent != current; parent = current.DirName()) {
    const StringPiece name = BaseNameOf(current.path_);
    if (!ContainsOnlyChars(name, kSeparators)) components->emplace_back(name);
    current = std::move(parent);
  }
  if (current.IsAbsolute()) components->push_back(current.path_);
  std::ranges::reverse(*components);
}

bool FilePath::IsParent(const FilePath& child) const { return AppendRelativePath(child, nullptr); }

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  std::vector<std::string> own;
  std::vector<std::string> of_child;
  GetComponents(&own);
  child.GetComponents(&of_child);
  // Keeps equal paths out and std::equal below within of_child. On failure `path` is untouched.
  if (own.empty() || own.size() >= of_child.size()) return false;
  if (!std::equal(own.begin(), own.end(), of_child.begin())) return false;
  for (size_t i = own.size(); path && i < of_child.size(); ++i) *path = path->Append(of_child[i]);
  return true;
}

// Appending to "." gives the component alone, and "/" gets no second separator: "/" and "a" make
// "/a". An empty component only strips trailing separators.
FilePath FilePath::Append(StringPiece component) const {
  component = UpToNul(component);
  if (path_ == kCurrentDirectory) return FilePath(component);
  FilePath result = StripTrailingSeparators();
  if (component.empty()) return result;
  result = result.AsEndingWithSeparator();
  component.AppendToString(&result.path_);
  return result;
}

FilePath FilePath::Append(const FilePath& component) const { return Append(component.path_); }

FilePath FilePath::AppendASCII(StringPiece component) const { return Append(component); }

bool FilePath::IsAbsolute() const { return path_.starts_with(kSeparator); }

bool FilePath::EndsWithSeparator() const { return path_.ends_with(kSeparator); }

FilePath FilePath::AsEndingWithSeparator() const {
  return empty() || EndsWithSeparator() ? *this : FilePath(path_ + kSeparator);
}

FilePath FilePath::StripTrailingSeparators() const {
  return FilePath(WithoutTrailingSeparators(path_));
}

// The first test spares paths without ".." the splitting. After it, "a/.../b" and "a/.. /b" count,
// but "a..b" does not.
bool FilePath::ReferencesParent() const {
  if (path_.find(kParentDirectory) == kNone) return false;
  std::vector<std::string> components;
  GetComponents(&components);
  return std::ranges::any_of(components, [](StringPiece component) {
    return ContainsOnlyChars(component, ". \n\r\t") && component.find(kParentDirectory) != kNone;
  });
}

std::string FilePath::Extension() const {
  const StringPiece name = BaseNameOf(path_);
  return name.substr(ExtensionPosition(name)).as_string();
}

std::string FilePath::FinalExtension() const {
  const StringPiece name = BaseNameOf(path_);
  return name.substr(FinalExtensionPosition(name)).as_string();
}

// The test on Extension, which looks only at the base name, keeps "/a.b/c" from being cut at the
// directory's dot.
FilePath FilePath::RemoveExtension() const {
  return Extension().empty() ? *this : FilePath(path_.substr(0, ExtensionPosition(path_)));
}

FilePath FilePath::RemoveFinalExtension() const {
  return FinalExtension().empty() ? *this : FilePath(path_.substr(0, path_.rfind(kDot)));
}

// "a.tar.gz" with "1" becomes "a1.tar.gz".
FilePath FilePath::InsertBeforeExtension(StringPiece suffix) const {
  if (suffix.empty()) return *this;
  if (!CanHaveExtension(path_)) return {};
  return FilePath(RemoveExtension().path_.append(suffix).append(Extension()));
}

FilePath FilePath::InsertBeforeExtensionASCII(StringPiece suffix) const {
  return InsertBeforeExtension(suffix);
}

FilePath FilePath::AddExtension(StringPiece extension) const {
  if (!CanHaveExtension(path_)) return {};
  if (IsBlankExtension(extension)) return *this;
  std::string path = path_;
  // "a." and "a" both become "a.gz" with "gz"; with ".gz", "a." becomes "a..gz".
  if (!extension.starts_with(kDot) && !path.ends_with(kDot)) path.push_back(kDot);
  return FilePath(path.append(extension));
}

// "a.tar.gz" with "zip" becomes "a.zip"; a blank extension only removes the old one.
FilePath FilePath::ReplaceExtension(StringPiece extension) const {
  if (!CanHaveExtension(path_)) return {};
  if (IsBlankExtension(extension)) return RemoveExtension();
  std::string path = RemoveExtension().path_;
  if (!extension.starts_with(kDot)) path.push_back(kDot);
  return FilePath(path.append(extension));
}

bool FilePath::MatchesExtension(StringPiece extension) const {
  const std::string own = Extension();
  // The sizes are compared too because CompareIgnoreCase goes through c_str and stops at a NUL.
  return own.size() == extension.size() && CompareIgnoreCase(own, extension) == 0;
}

int FilePath::CompareIgnoreCase(StringPiece a, StringPiece b) {
  // strcasecmp needs terminated strings, which a StringPiece need not be, hence the copies. The
  // clamp reduces its result to -1, 0 or 1.
  return std::clamp(strcasecmp(a.as_string().c_str(), b.as_string().c_str()), -1, 1);
}

std::string FilePath::AsUTF8Unsafe() const { return WideToUTF8(SysNativeMBToWide(path_)); }

string16 FilePath::AsUTF16Unsafe() const { return WideToUTF16(SysNativeMBToWide(path_)); }

FilePath FilePath::FromUTF8Unsafe(const std::string& utf8) {
  return FilePath(SysWideToNativeMB(UTF8ToWide(utf8)));
}

FilePath FilePath::FromUTF16Unsafe(const string16& utf16) {
  return FilePath(SysWideToNativeMB(UTF16ToWide(utf16)));
}

std::string FilePath::MaybeAsASCII() const { return IsStringASCII(path_) ? path_ : std::string(); }

void FilePath::WriteToPickle(Pickle* pickle) const { pickle->WriteString(path_); }

bool FilePath::ReadFromPickle(PickleIterator* iterator) {
  StringPiece path;
  // A NUL is refused here, not cut off as in the constructor, and path_ keeps its old value on
  // failure.
  if (!iterator->ReadStringPiece(&path) || path.find('\0') != kNone) return false;
  path.CopyToString(&path_);
  return true;
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) { return out << path.value(); }

}  // namespace base
