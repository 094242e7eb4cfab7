/*
 * Feeds the string helpers of base small inputs and compares the results with exact expected
 * values. Many tests keep their cases in a table that one loop walks, so a new case is one more
 * row. Inputs lean on the edges: empty text, embedded NULs, bytes above 0x7F, lone surrogates and
 * offsets past the end. Narrow and 16-bit text mostly share function names, and the prefix of the
 * literal picks the overload.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "base/log_escape.h"
#include "base/strings/pattern.h"
#include "base/strings/string_split.h"
#include "base/strings/string_tokenizer.h"
#include "base/strings/string_util.h"
#include "base/strings/stringprintf.h"
#include "support/allocations/allocation_counter.h"
#include "support/log_capture.h"

namespace base {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

TEST(EscapeForLog, KeepsPrintableASCIIAndWritesEveryOtherByteAsItsCode) {
  // The backslash is escaped too, so a text that already holds the four characters \x0a stays
  // distinct from an escaped newline. The s suffix keeps what follows the NUL, which a plain
  // literal would lose.
  const struct {
    std::string text;
    std::string logged;
  } kCases[] = {
      {"", ""},
      {"idle timeout ~ 30 s: {ok} \"q\"", "idle timeout ~ 30 s: {ok} \"q\""},
      {"not \\x0a", "not \\x5cx0a"},
      {"a\nb\r\n", "a\\x0ab\\x0d\\x0a"},
      {"\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
      {"nul\0tab\t"s, "nul\\x00tab\\x09"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"h\xc3\xa9", "h\\xc3\\xa9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(EscapeForLog(c.text), c.logged) << c.logged;

  std::ostringstream line;
  line << "reason: " << Escaped{"x\ny"} << ".";
  EXPECT_EQ(line.str(), "reason: x\\x0ay.");
}

TEST(EscapeForLog, CutsAt256BytesAndNeverInsideAnEscape) {
  EXPECT_EQ(EscapeForLog(std::string(1000, 'a')), std::string(256, 'a'));
  EXPECT_EQ(EscapeForLog(std::string(1000, '\n')).size(), 256);
  // 254 + 4 is 258, so the escape is dropped, and the b behind it goes too although it would fit:
  // output ends at the first thing that does not.
  const std::string logged = EscapeForLog(std::string(254, 'a') + "\n" + "b");
  EXPECT_EQ(logged, std::string(254, 'a')) << "an escape that does not fit is left out whole";
  EXPECT_EQ(EscapeForLog(std::string(252, 'a') + "\nbc"), std::string(252, 'a') + "\\x0a");
}

// Building a standard view from null is undefined, and its substr throws for a position past the
// end. Here null gives an empty piece, and position 10 in three characters is moved to 3.
TEST(StringPiece, TakesNullAndClampsWhereTheStandardViewWouldNot) {
  const char* const null = nullptr;
  EXPECT_EQ(StringPiece(null).as_string(), "");
  const std::string text = "abc";
  EXPECT_EQ(StringPiece(text.begin(), text.begin()).data(), nullptr);

  const StringPiece piece = text;
  EXPECT_EQ(piece.substr(10, 2).data(), text.data() + 3);
  EXPECT_TRUE(piece.substr(10, 2).empty());
  EXPECT_EQ(piece.find("", 3), 3u);
  EXPECT_EQ(piece.find("", 4), StringPiece::npos);
  EXPECT_EQ(piece.find_last_not_of("", 10), 2u);
  EXPECT_EQ(StringPiece("a").compare(piece), -1);
  EXPECT_EQ(c16memcmp(u"\xFFFF", u"A", 1), 1);
}

TEST(StringPiece, PrintsNulsAndSixteenBitText) {
  std::ostringstream out;
  out << StringPiece("a\0b", 3) << string16(u"é\xD800");
  EXPECT_EQ(out.str(), "a\0b\xC3\xA9\xEF\xBF\xBD"s);
}

TEST(StringPrintf, NeedsAHeapBufferOnlyFrom1024Bytes) {
  for (const int width : {1023, 1024}) {
    std::string text = "x";
    // Room reserved up front keeps the append itself from allocating, so the counter sees just the
    // formatting buffer. 1023 characters and their terminator fill 1024 bytes without the heap;
    // one more needs an allocation.
    text.reserve(2000);
    errno = EAGAIN;
    const test::AllocationCounter allocations;
    StringAppendF(&text, "%*d", width, 7);
    EXPECT_EQ(allocations.count(), width < 1024 ? 0u : 1u);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(text, "x" + std::string(width - 1, ' ') + "7");
    EXPECT_EQ(SStringPrintf(&text, "%s", "new"), "new");
  }
}

TEST(StringPrintf, AppendsNothingOfOversizedOrUnformattableText) {
  const test::LogCapture log;
  std::string text = "kept";
  StringAppendF(&text, "%s", std::string(40 << 20, 'x').c_str());
  StringAppendF(&text, "%ls", L"\xD800");
  EXPECT_EQ(text, "kept");
  EXPECT_THAT(log.messages(), ElementsAre("Unable to printf the requested string due to size."));
}

TEST(StringUtil, MapsAndComparesTheCaseOfASCIIOnly) {
  EXPECT_EQ(ToLowerASCII("@AZ[\xC4"), "@az[\xC4");
  EXPECT_EQ(ToUpperASCII(u"`az{ä"), u"`AZ{ä");
  EXPECT_EQ(CompareCaseInsensitiveASCII("abc", "ABD"), -1);
  EXPECT_EQ(CompareCaseInsensitiveASCII("ab", "AB"), 0);
  EXPECT_EQ(CompareCaseInsensitiveASCII("a\xC0", "a"), 1);
  EXPECT_EQ(CompareCaseInsensitiveASCII("\xC0", "a"), -1);
  EXPECT_EQ(CompareCaseInsensitiveASCII(u"\xFFC0", u"a"), 1);
  EXPECT_TRUE(LowerCaseEqualsASCII(u"HeLLo", "hello"));
  EXPECT_FALSE(LowerCaseEqualsASCII("hello", "Hello"));
  // Sign extension would turn the char 0xC0 into 0xFFC0; the two must not compare equal.
  EXPECT_FALSE(EqualsASCII(u"\xFFC0", "\xC0"));
  EXPECT_TRUE(StartsWith("abc", "", kCaseSensitive));
  EXPECT_FALSE(StartsWith("ab", "abc", kCaseInsensitiveASCII));
  EXPECT_TRUE(EndsWith("ABC", "bc", kCaseInsensitiveASCII));
  EXPECT_FALSE(EndsWith("ABC", "bc", kCaseSensitive));
}

TEST(StringUtil, TrimsInPlaceAndTellsWhichEndsLostCharacters) {
  // The result names the ends that lost something. Text that is all whitespace reports the ends
  // asked for, and empty text reports none.
  const struct {
    std::string input;
    TrimPositions asked;
    std::string output;
    TrimPositions trimmed;
  } kCases[] = {
      {"  a b \n", kTrimBoth, "a b", kTrimBoth}, {" a ", kTrimLeading, "a ", kTrimLeading},
      {"a\v", kTrimBoth, "a", kTrimTrailing},    {"   ", kTrimBoth, "", kTrimBoth},
      {"  ", kTrimTrailing, "", kTrimTrailing},  {"", kTrimBoth, "", kTrimNone},
      {"\xA0x", kTrimBoth, "\xA0x", kTrimNone},  {" a ", kTrimNone, " a ", kTrimNone}};
  for (const auto& c : kCases) {
    std::string text = c.input;
    EXPECT_EQ(TrimWhitespace(text, c.asked, &text), c.trimmed) << c.input;
    EXPECT_EQ(text, c.output);
  }
  EXPECT_EQ(TrimWhitespace(u"\u00A0x\u3000", kTrimBoth).as_string(), u"x");
  EXPECT_EQ(c16len(kWhitespaceUTF16), 25u);
}

TEST(StringUtil, CollapsesWhitespace) {
  EXPECT_EQ(CollapseWhitespaceASCII("  a \t\n b  ", false), "a b");
  EXPECT_EQ(CollapseWhitespaceASCII("a \n b  c\r", true), "ab c");
  EXPECT_EQ(CollapseWhitespaceASCII(" \n", true), "");
  EXPECT_EQ(CollapseWhitespace(u"a\u2003\u00A0b", false), u"a b");
}

TEST(StringUtil, FindsANonASCIIUnitAtEveryPosition) {
  EXPECT_TRUE(IsStringASCII(std::string(19, '\x7F')));
  EXPECT_TRUE(IsStringASCII(string16(19, 0x7F)));
  // At 19 units, a check that reads eight bytes at a time meets the character both in full words
  // and in the remainder. U+0100 has a zero low byte and U+10000 a zero low half, so looking at
  // the low bits alone would miss them.
  for (size_t i = 0; i < 19; ++i) {
    EXPECT_FALSE(IsStringASCII(std::string(19, 'a').replace(i, 1, "\x80"))) << i;
    EXPECT_FALSE(IsStringASCII(string16(19, 'a').replace(i, 1, u"\u0100"))) << i;
    EXPECT_FALSE(IsStringASCII(std::wstring(19, 'a').replace(i, 1, L"\U00010000"))) << i;
  }
}

TEST(StringUtil, FormatsByteCounts) {
  // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it stays in kB and
  // 1023.999 is shown as 1024. PB is the largest unit, hence 1024 PB for 2^60.
  const std::pair<int64_t, string16> kCases[] = {
      {0, u"0 B"},         {1023, u"1023 B"},     {1536, u"1.5 kB"},      {-5, u"-5 B"},
      {102400, u"100 kB"}, {1048575, u"1024 kB"}, {1LL << 60, u"1024 PB"}};
  for (const auto& [bytes, text] : kCases) EXPECT_EQ(FormatBytesUnlocalized(bytes), text);
}

TEST(StringUtil, BoundedCopyAlwaysTerminates) {
  char buffer[] = "????";
  // Size 0 leaves no room even for the terminator, so nothing is written. The return value is the
  // source length; one not below the size means the copy was cut.
  EXPECT_EQ(strlcpy(buffer, "hi", 0), 2u);
  EXPECT_STREQ(buffer, "????");
  EXPECT_EQ(strlcpy(buffer, "hello", 3), 5u);
  EXPECT_EQ(std::string(buffer, 4), "he\0?"s);
}

TEST(StringUtil, RecognisesPortableWideFormats) {
  for (const wchar_t* format : {L"%ls %d", L"100%", L"%%s", L"%-5lc"}) {
    EXPECT_TRUE(IsWprintfFormatPortable(format)) << format;
  }
  for (const wchar_t* format : {L"%s", L"%S", L"%-5C", L"%ld %c"}) {
    EXPECT_FALSE(IsWprintfFormatPortable(format)) << format;
  }
}

TEST(StringEditing, ReplacesWithoutSearchingWhatItInserted) {
  // The search resumes behind the inserted text: with aa to aaa, the text aaa becomes aaa plus its
  // last a, and no match is made across the seam. An empty search text does nothing in the
  // replace-all form, but the other form inserts at the offset.
  const struct {
    std::string text;
    size_t offset;
    std::string find, replacement, all, first;
  } kCases[] = {{"aaaa", 0, "aa", "bbb", "bbbbbb", "bbbaa"},
                {"aaa", 0, "aa", "aaa", "aaaa", "aaaa"},
                {"ababab", 1, "ab", "x", "abxx", "abxab"},
                {"ab", 3, "a", "x", "ab", "ab"},
                {"ab", 1, "", "x", "ab", "axb"},
                {"aa", 0, "a", "", "", "a"}};
  for (const auto& c : kCases) {
    std::string all = c.text;
    std::string first = c.text;
    ReplaceSubstringsAfterOffset(&all, c.offset, c.find, c.replacement);
    ReplaceFirstSubstringAfterOffset(&first, c.offset, c.find, c.replacement);
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(first, c.first);
  }

  std::string text = "a.b,c";
  EXPECT_TRUE(ReplaceChars(text, ".,", "..", &text));
  EXPECT_FALSE(RemoveChars(text, "", &text));
  EXPECT_EQ(text, "a..b..c");
  EXPECT_EQ(JoinString({"", "a", "", "b"}, ","), ",a,,b");
}

TEST(StringEditing, ExpandsPlaceholdersAndReportsOffsetsByNumber) {
  // Offsets are ordered by placeholder number, not by position: in the second row $1 lands at 7
  // and is listed first. A repeated number lists its later place first. A run of n dollars gives n
  // - 1. In the last row $12 has no value and inserts nothing, yet reports 1; $0 and the $ before
  // a report 0 and come last.
  const struct {
    std::string format, text;
    std::vector<size_t> offsets;
  } kCases[] = {{"$1 and $2", "x and y", {0, 6}},
                {"$2 then $1", "y then x", {7, 0}},
                {"$1 $1", "x x", {2, 0}},
                {"$$5 $$$ 50$", "$5 $$ 50", {}},
                {"$0$a$12b$1", "abx", {2, 1, 0, 0}}};
  for (const auto& c : kCases) {
    std::vector<size_t> offsets;
    EXPECT_EQ(ReplaceStringPlaceholders(c.format, {"x", "y"}, &offsets), c.text);
    EXPECT_EQ(offsets, c.offsets) << c.format;
  }
  size_t offset = 0;
  EXPECT_EQ(ReplaceStringPlaceholders(u"to $1", u"you", &offset), u"to you");
  EXPECT_EQ(offset, 3u);
}

TEST(MatchPattern, MatchesWildcardsEscapesAndWholeCharacters) {
  // A question mark stands for one character or none, and a character may be several UTF-8 bytes,
  // as in the euro sign. Ill-formed UTF-8 does not match even itself. 17 question marks fail where
  // 16 still match.
  const struct {
    std::string text, pattern;
    bool matches;
  } kCases[] = {{"report.txt", "*.txt", true},
                {"report.txt.gz", "*.txt", false},
                {"abc", "a?c", true},
                {"ac", "a?c", true},
                {"abbc", "a?c", false},
                {"abc", "a\\?c", false},
                {"a?c", "a\\?c", true},
                {"a", "a\\", false},
                {"", "*?*", true},
                {"a", "", false},
                {"a€c", "a?c", true},
                {"\xFF", "\xFF", false},
                {std::string(16, 'a'), std::string(16, '?'), true},
                {std::string(17, 'a'), std::string(17, '?'), false}};
  for (const auto& c : kCases) EXPECT_EQ(MatchPattern(c.text, c.pattern), c.matches) << c.pattern;
  EXPECT_TRUE(MatchPattern(u"\U0001F600\xD800", u"?\xD800"));
}

TEST(SplitString, KeepsOrDropsWhitespaceAndEmptyParts) {
  EXPECT_THAT(SplitString("  a , b ,, c ", ",", kTrimWhitespace, kDropEmptyParts),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitStringPiece(" a;,b,", ";,", kKeepWhitespace, kKeepEmptyParts),
              ElementsAre(" a", "", "b", ""));
  EXPECT_THAT(SplitString(u"a,b\u3000", u"", kTrimWhitespace, kKeepEmptyParts),
              ElementsAre(u"a,b"));
  EXPECT_THAT(SplitString("", ",", kKeepWhitespace, kKeepEmptyParts), IsEmpty());

  std::vector<std::string> parts;
  // The whole :: is the delimiter, so b:c stays together. Parts are trimmed, empty ones are kept,
  // and empty input gives one empty part, unlike SplitString above. Old contents of the vector are
  // replaced.
  SplitStringUsingSubstr(" a :: b:c::", "::", &parts);
  EXPECT_THAT(parts, ElementsAre("a", "b:c", ""));
  SplitStringUsingSubstr("", "::", &parts);
  EXPECT_THAT(parts, ElementsAre(""));
}

TEST(SplitString, AMalformedPairDoesNotStopTheOthers) {
  StringPairs pairs;
  // One bad part makes the result false, but each part still adds a pair, in order. The c without
  // an equals sign becomes two empty strings, and the run == counts as one separator.
  EXPECT_FALSE(SplitStringIntoKeyValuePairs("a=1,c, d=, b==2", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1"), Pair("", ""), Pair("d", ""), Pair("b", "2")));
  EXPECT_TRUE(SplitStringIntoKeyValuePairs("k = v,", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("k ", " v")));
}

TEST(StringTokenizer, ReturnsDelimitersAndHonoursQuotesOnRequest) {
  // Drains the tokenizer from where it stands, so Reset has to come before a second pass.
  const auto rest = [](auto& tokenizer) {
    std::vector<std::string> tokens;
    while (tokenizer.GetNext()) {
      tokens.push_back(tokenizer.TokenIsDelimiter() ? "<" + tokenizer.Token() : tokenizer.Token());
    }
    return tokens;
  };
  const std::string plain = "a,,b,";
  StringTokenizer tokenizer(plain, ",");
  EXPECT_THAT(rest(tokenizer), ElementsAre("a", "b"));
  tokenizer.Reset();
  tokenizer.SetOptions(StringTokenizer::kReturnDelimiters);
  EXPECT_THAT(rest(tokenizer), ElementsAre("a", "<,", "<,", "b", "<,"));

  // A comma between quotes does not split, and an escaped quote does not close them. The open
  // quote runs to the end of the text. Quotes and backslashes stay in the tokens.
  const std::string quoted = R"(x,'y,\',z'w,'open,\)";
  CStringTokenizer with_quotes(quoted, ",");
  with_quotes.SetQuoteChars("'");
  EXPECT_THAT(rest(with_quotes), ElementsAre("x", R"('y,\',z'w)", R"('open,\)"));
}

}  // namespace
}  // namespace base
