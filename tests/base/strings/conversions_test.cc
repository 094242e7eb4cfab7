/*
 * Checks conversions between numbers and text and between text encodings, mostly with tables of
 * inputs and exact results. Where a table can't cover the range, the check is a round trip through
 * random bit patterns or a comparison with iconv over all of Unicode. Many cases concern failures,
 * since these functions also store or return something defined for bad input. Some results depend
 * on errno or on the process's locale, which the tests therefore set themselves or take at its
 * starting value.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/strings/decimal_fp.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf8_decoder.h"
#include "base/strings/utf_string_conversion_utils.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

using namespace std::string_literals;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The value before parsing. Finding it afterwards shows that the parser stored nothing.
constexpr int kUntouched = 99;

template <typename Number>
struct ParseCase {
  const char* text;
  Number value;
  bool ok;
};

template <typename Number>
void ExpectParses(bool (*parse)(StringPiece, Number*),
                  std::initializer_list<ParseCase<Number>> cases) {
  for (const auto& c : cases) {
    Number value = kUntouched;
    EXPECT_EQ(parse(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(Numbers, AFailedParseStoresItsBestEffort) {
  // Reading stops at the first bad character and keeps the number so far, so "12a3" gives 12.
  // Overflow gives the nearest limit. Leading space is skipped, but the parse still fails.
  ExpectParses<int>(StringToInt, {{"-2147483648", INT_MIN, true},
                                  {"2147483648", INT_MAX, false},
                                  {"-2147483649", INT_MIN, false},
                                  {"99999999999", INT_MAX, false},
                                  {" 12", 12, false},
                                  {"12 ", 12, false},
                                  {"12a3", 12, false},
                                  {"+007", 7, true},
                                  {"+-7", 0, false},
                                  {"-", 0, false},
                                  {"", 0, false},
                                  {"0x10", 0, false}});
  // An unsigned parse refuses the minus sign before it stores anything, so 99 remains.
  ExpectParses<unsigned>(
      StringToUint,
      {{"-1", kUntouched, false}, {"4294967295", UINT_MAX, true}, {"4294967296", UINT_MAX, false}});
  ExpectParses<int64_t>(StringToInt64, {{"-9223372036854775808", INT64_MIN, true}});
  ExpectParses<uint64_t>(StringToUint64, {{"18446744073709551615", UINT64_MAX, true},
                                          {"18446744073709551616", UINT64_MAX, false}});
  // Hexadecimal is read as sign and size, not as a bit pattern: 80000000 is 2^31, one more than an
  // int holds, while -80000000 just fits.
  ExpectParses<int>(HexStringToInt, {{"80000000", INT_MAX, false},
                                     {"-80000000", INT_MIN, true},
                                     {"0X1f", 31, true},
                                     {"0x", 0, false},
                                     {"-0x10", -16, true}});
  ExpectParses<uint64_t>(HexStringToUInt64, {{"0xffffffffffffffff", UINT64_MAX, true}});

  int value = 0;
  EXPECT_FALSE(StringToInt(u"4\u0132", &value));  // The low byte alone would be a digit.
  EXPECT_EQ(value, 4);
  EXPECT_EQ(Int64ToString16(INT64_MIN), u"-9223372036854775808");
}

TEST(Numbers, BytesConvertToAndFromHexadecimal) {
  EXPECT_EQ(HexEncode("\x01\xAB", 2), "01AB");
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(HexStringToBytes("0aFf", &bytes));
  EXPECT_FALSE(HexStringToBytes("", &bytes));
  EXPECT_FALSE(HexStringToBytes("0b0", &bytes));
  EXPECT_FALSE(HexStringToBytes("0cx1", &bytes));
  // Bytes are added to the vector, not put in place of its contents. Empty text and an odd length
  // add nothing, while "0cx1" adds 0x0C before it fails at "x1".
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0xFF, 0x0C}));
}

TEST(Numbers, ADoubleMustFillTheWholeText) {
  double value = 0;
  errno = EAGAIN;
  EXPECT_TRUE(StringToDouble("1.5", &value));
  // A successful parse must leave the caller's errno alone.
  EXPECT_EQ(errno, EAGAIN);
  // The text with a NUL has two characters, and the second one isn't part of the number. 1e999 has
  // to stay last, because the checks after the loop look at its error and value.
  for (const std::string& text : {" 1.5"s, "1.5 "s, ""s, "1\0"s, "1e999"s}) {
    EXPECT_FALSE(StringToDouble(text, &value)) << text;
  }
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(value, kInfinity);
}

TEST(DecimalFp, LaysOutTheShortestDigits) {
  // Whole numbers are written out if that takes at most five padding zeros: 100000 has five, while
  // 1000000 would need six and becomes 1e+06. A small number switches to an exponent between .0001
  // and 1e-05.
  const std::pair<double, std::string> kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, ".5"},
      {-12.25, "-12.25"},
      {0.0001, ".0001"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {1234567, "1234567"},
      {12000000, "1.2e+07"},
      {1.2345678901234568e20, "123456789012345680000"},
      {5e-324, "5e-324"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {-kInfinity, "-Infinity"},
      {std::nan(""), "NaN"}};
  for (const auto& [value, text] : kCases) EXPECT_EQ(DoubleToString(value), text);
}

TEST(DecimalFp, ReadsTheLongestNumberAndReportsItsRange) {
  const std::string kZeros(400, '0');
  // `left` is the number of characters after the point where reading stopped. If no number is
  // found it covers the whole text, leading space included, as in " abc" with 4.
  const struct {
    std::string text;
    double value;
    size_t left;
    int error;
  } kCases[] = {{" \t-1.5xyz", -1.5, 3, 0},
                {"+.5e+1", 5, 0, 0},
                {"5.e+", 5, 2, 0},
                {" abc", 0, 4, 0},
                {"-", 0, 1, 0},
                {"+-1", 0, 3, 0},
                {".e1", 0, 3, 0},
                {"0x1p3", 0, 4, 0},
                {"InFiNiTy", kInfinity, 0, 0},
                {"-infinit", -kInfinity, 4, 0},
                {"9007199254740993", 9007199254740992, 0, 0},
                {"-1e400", -kInfinity, 0, ERANGE},
                {"1e-400", 0, 0, ERANGE},
                {"1" + kZeros + "e-1", kInfinity, 0, ERANGE},
                {"0." + kZeros + "1e1", 0, 0, ERANGE},
                {"1e99999999999999999999", kInfinity, 0, ERANGE},
                {"0e99999999999999999999", 0, 0, 0},
                {"5e-324", 5e-324, 0, ERANGE},
                {"2.2250738585072014e-308", std::numeric_limits<double>::min(), 0, 0}};
  for (const auto& c : kCases) {
    char* end = nullptr;
    // A successful call doesn't clear errno, so an earlier ERANGE would show up in the next case.
    errno = 0;
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one. "5.e+"
    // stops before the "e", as no digits follow it. 5e-324 is read exactly but still sets ERANGE,
    // because it lies below the normal range.
    EXPECT_EQ(decimal_fp::strtod(c.text.c_str(), &end), c.value) << c.text;
    EXPECT_EQ(errno, c.error) << c.text;
    EXPECT_EQ(std::strlen(end), c.left) << c.text;
  }
  // Compared as bits because a NaN isn't equal to itself. The sign and quiet bits make 0xFFF8 at
  // the top, and the payload 0x1F fills the low end.
  EXPECT_EQ(std::bit_cast<uint64_t>(decimal_fp::strtod("-NaN(0x1f)", nullptr)), 0xFFF800000000001F);
}

TEST(DecimalFp, RandomBitPatternsRoundTrip) {
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 random(1);
  for (int i = 0; i < 100'000; ++i) {
    const uint64_t bits = random();
    if (!std::isfinite(std::bit_cast<double>(bits))) continue;
    // Room for the longest result: sign, point, 17 digits and an exponent such as "e-308" make 24
    // characters, and the NUL makes 25.
    char text[25];
    decimal_fp::g_fmt(text, std::bit_cast<double>(bits));
    // Comparing bits also tells -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<uint64_t>(decimal_fp::strtod(text, nullptr)), bits) << text;
  }
}

TEST(DecimalFp, RoundsDigitsHalfToEvenInEachMode) {
  // In mode 2 `digits` counts significant digits, in mode 3 places after the point. 0.125 to two
  // digits is a tie and gives the even 12, while 0.375 gives 38. 1250.5 with -2 places is rounded
  // to hundreds, so the text is "13" and the point comes after four digits: 1300.
  const struct {
    double value;
    int mode, digits;
    std::string text;
    int point;
  } kCases[] = {{0.1, 2, 20, "10000000000000000555", 0},
                {0.1, 4, 20, "1", 0},
                {0.1, 77, 20, "1", 0},
                {0.125, 2, 2, "12", 0},
                {0.375, 7, 2, "38", 0},
                {9.996, 3, 2, "1", 2},
                {1250.5, 3, -2, "13", 4},
                {0.006, 3, 2, "1", -1},
                {0.0004, 5, 2, "", -2},
                {27, 2, 0, "3", 2},
                {0, 3, 2, "0", 1},
                {kInfinity, 2, 1, "Infinity", 9999}};
  for (const auto& c : kCases) {
    int point = 0;
    int sign = 0;
    char* end = nullptr;
    // The value is negated, yet the text carries no minus, as the sign comes back separately. It
    // is set for -0.0 too.
    char* const text = decimal_fp::dtoa(-c.value, c.mode, c.digits, &point, &sign, &end);
    // Reading one character past `end` takes in the NUL that must close the text.
    EXPECT_EQ(std::string(text, end + 1), c.text + '\0') << c.value;
    EXPECT_EQ(point, c.point) << c.value;
    EXPECT_EQ(sign, 1);
    // The caller owns the text and has to give it back through this function.
    decimal_fp::freedtoa(text);
  }
}

template <typename String>
String ConvertWithIconv(std::wstring wide, const char* encoding) {
  // Four units for each character are enough: UTF-8 needs at most four bytes and UTF-16 at most
  // two units.
  String output(wide.size() * 4, 0);
  char* in = reinterpret_cast<char*>(wide.data());
  char* out = reinterpret_cast<char*>(output.data());
  size_t in_left = wide.size() * sizeof(wchar_t);
  size_t out_left = output.size() * sizeof(output[0]);
  const iconv_t converter = iconv_open(encoding, "WCHAR_T");
  EXPECT_EQ(iconv(converter, &in, &in_left, &out, &out_left), 0u);
  iconv_close(converter);
  // Cuts off the part of the buffer that iconv didn't fill.
  output.resize(output.size() - out_left / sizeof(output[0]));
  return output;
}

TEST(Unicode, EveryScalarValueAgreesWithIconv) {
  std::wstring wide;
  for (wchar_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and no well-formed text contains them.
    if (c < 0xD800 || c > 0xDFFF) wide.push_back(c);
  }
  const auto utf8 = ConvertWithIconv<std::string>(wide, "UTF-8");
  // Naming the byte order keeps iconv from putting a byte order mark in front.
  const auto utf16 = ConvertWithIconv<string16>(wide, "UTF-16LE");
  // With EXPECT_TRUE a mismatch doesn't print two strings of over a million characters.
  EXPECT_TRUE(WideToUTF8(wide) == utf8);
  EXPECT_TRUE(WideToUTF16(wide) == utf16);
  EXPECT_TRUE(UTF8ToWide(utf8) == wide);
  EXPECT_TRUE(UTF8ToUTF16(utf8) == utf16);
  EXPECT_TRUE(UTF16ToWide(utf16) == wide);
  EXPECT_TRUE(UTF16ToUTF8(utf16) == utf8);
}

TEST(Unicode, EachIllFormedSequenceBecomesOneReplacement) {
  const std::pair<std::string, string16> kCases[] = {
      {"a\x80z", u"a\uFFFDz"},
      {"\xE2\x82", u"\uFFFD"},
      {"\xC0\xAF", u"\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD"},
      {"\xE2\x28\xA1", u"\uFFFD(\uFFFD"},
      {"\xFD\xBF\xBF\xBF\xBF\xBF\xBF", u"\uFFFD\uFFFD"},
      {"\xFE\x80", u"\uFFFD\uFFFD"}};
  for (const auto& [utf8, expected] : kCases) {
    string16 utf16;
    // The result tells of the bad input, but the output is filled in all the same.
    EXPECT_FALSE(UTF8ToUTF16(utf8.data(), utf8.size(), &utf16));
    // A byte that can't continue a sequence isn't swallowed with it, so the '(' after \xE2
    // survives. \xFD claims five bytes after it, which leaves the sixth \xBF to become a
    // replacement of its own.
    EXPECT_EQ(utf16, expected);
    EXPECT_FALSE(IsStringUTF8(utf8));
  }
  // A lone surrogate becomes one replacement whether it is a low one, a high one before 'z' or a
  // high one at the end.
  EXPECT_EQ(UTF16ToUTF8(u"\xDE00z\xD83Dz\xD83D"), "\uFFFDz\uFFFDz\uFFFD");
  EXPECT_EQ(WideToUTF8(L"\x110000"), "\uFFFD");
}

TEST(Unicode, StrictnessChoosesWhatBadInputDecodesTo) {
  const auto decode = [](StringPiece text, int8_t strict) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The lead byte is passed separately, so reading goes on at the second byte.
    int32_t index = 1;
    return base_utf8::utf8_nextCharSafeBody(bytes, &index, std::ssize(text), bytes[0], strict);
  };
  EXPECT_EQ(decode("\xED\xA0\x80", base_utf8::kAllowSurrogates), 0xD800);
  EXPECT_EQ(decode("\xE2\x82", 0), 0x9F);
  EXPECT_EQ(decode("\xEF\xB7\x90", 0), 0xFDD0);
  // \xEF\xB7\x90 is the noncharacter U+FDD0. Strictness 0 lets it through, and 1 turns it into the
  // error value.
  EXPECT_EQ(decode("\xEF\xB7\x90", 1), 0xFFFF);
}

TEST(Unicode, NoncharactersConvertButAreNotValidText) {
  EXPECT_EQ(UTF8ToUTF16("\xEF\xBF\xBF"), u"\xFFFF");
  EXPECT_FALSE(IsStringUTF8("\xEF\xBF\xBF"));
  // U+10FFFD is an ordinary code point just below two noncharacters, and a NUL inside the text is
  // valid too.
  EXPECT_TRUE(IsStringUTF8("\xF4\x8F\xBF\xBD\0"s));

  const std::string text = "aé\xEF\xBF\xBF";
  // The text has 1 + 2 + 3 = 6 bytes. A limit of 2 falls inside "é", which is dropped whole. At 6
  // the noncharacter at the end is dropped as invalid, while a limit beyond the length returns the
  // text as it is.
  const std::pair<size_t, std::string> kCuts[] = {
      {0, ""}, {2, "a"}, {3, "aé"}, {6, "aé"}, {7, text}};
  for (const auto& [limit, expected] : kCuts) {
    std::string cut = text;
    // Input and output are the same string here, which the function has to allow.
    TruncateUTF8ToByteSize(cut, limit, &cut);
    EXPECT_EQ(cut, expected) << limit;
  }
}

TEST(Unicode, NativeTextFollowsTheLocaleAndKeepsNuls) {
  const std::wstring wide = L"é\0z"s;
  // A program starts in the "C" locale, which has no "é". One such character makes the whole
  // result empty.
  EXPECT_EQ(SysWideToNativeMB(wide), "");
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  EXPECT_EQ(SysWideToNativeMB(wide), "é\0z"s);
  EXPECT_EQ(SysNativeMBToWide("é\0z"s), wide);
  // The text ends inside a character, so even the valid 'a' is not returned.
  EXPECT_EQ(SysNativeMBToWide("a\xC3"), L"");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace base
