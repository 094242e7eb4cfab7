#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/strings/string16.h"

namespace base {

// A view of characters that someone else owns; pass it by value. It is a standard string view, so
// it converts both ways for free and has that type's searches, comparisons and accessors. Unlike
// the standard view it takes a null pointer as empty text, and `substr` never throws.
template <typename STR>
class BasicStringPiece : public std::basic_string_view<typename STR::value_type> {
 public:
  using value_type = typename STR::value_type;
  using View = std::basic_string_view<value_type>;
  using View::npos;

  constexpr BasicStringPiece() = default;
  constexpr BasicStringPiece(const value_type* text) : View(text ? View(text) : View()) {}
  constexpr BasicStringPiece(const value_type* data, size_t length) : View(data, length) {}
  constexpr BasicStringPiece(View view) : View(view) {}
  constexpr BasicStringPiece(const STR& text) : View(text) {}
  constexpr BasicStringPiece(typename STR::const_iterator begin, typename STR::const_iterator end)
      : View(begin == end ? View() : View(begin, end)) {}

  constexpr void clear() { *this = BasicStringPiece(); }
  constexpr void set(const value_type* text) { *this = BasicStringPiece(text); }
  constexpr void set(const value_type* data, size_t length) { *this = {data, length}; }

  constexpr size_t capacity() const { return this->size(); }
  constexpr size_t max_size() const { return this->size(); }

  STR as_string() const { return this->empty() ? STR() : STR(this->data(), this->size()); }
  void CopyToString(STR* target) const {
    if (this->empty()) return target->clear();
    target->assign(this->data(), this->size());
  }
  void AppendToString(STR* target) const {
    if (!this->empty()) target->append(this->data(), this->size());
  }

  // A prefix of the other piece gives exactly -1, whatever the difference in length.
  constexpr int compare(BasicStringPiece other) const {
    const size_t common = std::min(this->size(), other.size());
    if (int order = View::traits_type::compare(this->data(), other.data(), common)) return order;
    if (this->size() == other.size()) return 0;
    return this->size() < other.size() ? -1 : 1;
  }

  constexpr BasicStringPiece substr(size_t pos = 0, size_t n = npos) const {
    return View::substr(std::min(pos, this->size()), n);
  }
};

using StringPiece = BasicStringPiece<std::string>;
using StringPiece16 = BasicStringPiece<string16>;

// Both write exactly the piece's bytes, ignoring the stream's width.
std::ostream& operator<<(std::ostream& out, const StringPiece& piece);
void PrintTo(const StringPiece& piece, std::ostream* out);

}  // namespace base

template <typename STR>
struct std::hash<base::BasicStringPiece<STR>>
    : std::hash<typename base::BasicStringPiece<STR>::View> {};
