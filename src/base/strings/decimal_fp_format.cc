/*
 * Turns doubles into decimal text. Digits takes the output of std::to_chars apart into bare digits
 * and the place of the point; DigitsForMode chooses between the shortest and the exact digits and
 * rounds the latter. dtoa hands the result out as an allocated string, while g_fmt lays the
 * shortest digits out as readable text through the Put functions, each of which returns the new
 * end of the output.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/strings/decimal_fp.h"

namespace decimal_fp {
namespace {

constexpr int kPointOfNonFinite = 9999;

// The decimal digits of a double's magnitude, without trailing zeros, and the place of the point.
class Digits {
 public:
  enum Precision { kShortest, kExact };

  // For 1234.5 the text "1.2345e+03" becomes the digits "12345" with the point at 3 + 1 = 4.
  Digits(double value, Precision precision) {
    if (!std::isfinite(value)) {
      count_ = std::string_view(std::isinf(value) ? "Infinity" : "NaN").copy(buffer_.data(), 8);
      point_ = kPointOfNonFinite;
      return;
    }
    constexpr auto kFormat = std::chars_format::scientific;
    const double magnitude = std::fabs(value);
    char* const end =
        precision == kShortest
            ? std::to_chars(buffer_.begin(), buffer_.end(), magnitude, kFormat).ptr
            : std::to_chars(buffer_.begin(), buffer_.end(), magnitude, kFormat, kMaxDigits).ptr;
    char* const e = std::find(buffer_.begin(), end, 'e');
    // from_chars does not accept a plus sign, so it is stepped over; a minus is left for it to
    // read.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, point_);
    ++point_;
    count_ = static_cast<size_t>(std::remove(buffer_.begin(), e, '.') - buffer_.begin());
    if (magnitude == 0) {
      // Trimming zeros would leave nothing of a zero, so one digit is kept.
      count_ = 1;
    } else {
      DropTrailing('0');
    }
  }

  std::string_view text() const { return {buffer_.data(), count_}; }
  int count() const { return static_cast<int>(count_); }
  int point() const { return point_; }

  // Keeps `wanted` digits of an exact value, with ties going to even.
  void RoundTo(int64_t wanted) {
    if (wanted >= count()) return;
    const auto kept = static_cast<size_t>(std::max<int64_t>(wanted, 0));
    // A negative count means the value is below a tenth of the last place wanted, so it can only
    // round to zero.
    const bool up = wanted >= 0 && RoundsUpAt(kept);
    count_ = kept;
    // Rounding up carries through nines, and rounding down must not leave trailing zeros. 99.5 to
    // two digits drops both nines, becomes "1" and moves the point from 2 to 3, which reads as
    // 100.
    DropTrailing(up ? '9' : '0');
    if (count_ > 0) {
      if (up) ++buffer_[count_ - 1];
    } else if (up) {
      buffer_[count_++] = '1';
      ++point_;
    } else {
      // Nothing is left. When places are counted, `wanted` is the point plus `digits`, so this
      // sets the point to -digits, capped to fit an int.
      point_ = static_cast<int>(std::min<int64_t>(point_ - wanted, INT32_MAX));
    }
  }

 private:
  // No double has more significant digits.
  static constexpr int kMaxDigits = 767;

  bool RoundsUpAt(size_t kept) const {
    const std::string_view dropped = text().substr(kept);
    // The digits have no trailing zeros, so only a lone "5" is an exact tie and text order decides
    // the rest: "51" goes up, "49" down.
    if (dropped != "5") return dropped > "5";
    // On a tie an odd last digit goes up: 2.5 to one digit gives 2, and 3.5 gives 4. With no digit
    // kept, a tie goes down to zero.
    return kept > 0 && (buffer_[kept - 1] - '0') % 2 == 1;
  }

  // When every digit matches, npos + 1 wraps to 0 and the text becomes empty.
  void DropTrailing(char digit) { count_ = text().find_last_not_of(digit) + 1; }

  // Room for the digits, a leading digit with its point, and the longest exponent.
  std::array<char, kMaxDigits + sizeof("0.e-308")> buffer_;
  size_t count_ = 0;
  int point_ = 0;
};

Digits DigitsForMode(double value, int mode, int digits) {
  const Digits shortest(value, Digits::kShortest);
  if (mode < 2 || mode > 9 || value == 0 || !std::isfinite(value)) return shortest;

  const bool counts_places = mode % 2 == 1;
  const auto allowed = [&](const Digits& number) {
    // Places past the point become a digit count by adding the point: 2.675 with two places has
    // its point at 1 and keeps 3 digits. The sum is 64-bit so that a large `digits` cannot
    // overflow.
    return counts_places ? int64_t{number.point()} + digits : std::max(digits, 1);
  };
  const bool prefers_shortest = mode == 4 || mode == 5 || mode >= 8;
  if (prefers_shortest && shortest.count() <= allowed(shortest)) return shortest;

  // Rounding starts from the exact value because the shortest digits are already rounded. 2.675 is
  // stored slightly below that, so two places give 2.67, where "2675" would look like a tie and
  // give 2.68.
  Digits exact(value, Digits::kExact);
  exact.RoundTo(allowed(exact));
  return exact;
}

char* Put(std::string_view text, char* out) { return std::ranges::copy(text, out).out; }

// Puts a point before `fraction` unless that is empty.
char* PutFraction(std::string_view fraction, char* out) {
  return fraction.empty() ? out : Put(fraction, Put(".", out));
}

char* PutExponentForm(const Digits& digits, char* out) {
  constexpr int kMaxExponentDigits = 3;
  out = PutFraction(digits.text().substr(1), Put(digits.text().substr(0, 1), out));
  const int exponent = digits.point() - 1;
  out = Put(exponent < 0 ? "e-" : "e+", out);
  // The exponent has at least two digits, as in "1e+06".
  if (std::abs(exponent) < 10) out = Put("0", out);
  return std::to_chars(out, out + kMaxExponentDigits, std::abs(exponent)).ptr;
}

char* PutDigits(const Digits& digits, char* out) {
  constexpr int kMaxLeadingZeros = 3;
  constexpr int kMaxTrailingZeros = 5;
  const std::string_view text = digits.text();
  const int leading_zeros = -digits.point();
  const int trailing_zeros = digits.point() - digits.count();

  // Tested first, because 9999 as a point would otherwise select the exponent form.
  if (digits.point() == kPointOfNonFinite) return Put(text, out);
  if (leading_zeros > kMaxLeadingZeros || trailing_zeros > kMaxTrailingZeros) {
    return PutExponentForm(digits, out);
  }
  // For 0.05 the digits are "5" and the point is -1, so one zero goes in and the text is ".05".
  if (leading_zeros >= 0) return Put(text, std::fill_n(Put(".", out), leading_zeros, '0'));
  if (trailing_zeros >= 0) return std::fill_n(Put(text, out), trailing_zeros, '0');
  const auto whole = static_cast<size_t>(digits.point());
  return PutFraction(text.substr(whole), Put(text.substr(0, whole), out));
}

}  // namespace

char* dtoa(double d, int mode, int digits, int* point, int* sign, char** digits_end) {
  const Digits number = DigitsForMode(d, mode, digits);
  *point = number.point();
  *sign = std::signbit(d) ? 1 : 0;
  // make_unique zeroes the array, so the extra byte already is the terminator.
  auto text = std::make_unique<char[]>(number.text().size() + 1);
  char* const end = Put(number.text(), text.get());
  if (digits_end) *digits_end = end;
  // Ownership passes to the caller; freedtoa releases it with the matching array delete.
  return text.release();
}

void freedtoa(char* s) { std::default_delete<char[]>()(s); }

char* g_fmt(char* buf, double x) {
  *PutDigits(Digits(x, Digits::kShortest), Put(std::signbit(x) ? "-" : "", buf)) = '\0';
  return buf;
}

}  // namespace decimal_fp
