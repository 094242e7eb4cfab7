/*
 * Owns heap objects through plain pointers and deletes them in resize(): clear() is resize(0), and
 * the destructor calls clear(). Moves swap the pointer arrays, so ownership passes without
 * touching the elements.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

// A vector of plain pointers that owns what they point to. Elements may be null.
template <typename T>
class ScopedVector {
 public:
  using value_type = T*;
  using const_iterator = typename std::vector<T*>::const_iterator;

  ScopedVector() = default;
  ScopedVector(ScopedVector&& other) noexcept { swap(other); }
  ScopedVector& operator=(ScopedVector&& other) noexcept {
    // The temporary takes the elements of `other`, and the swap leaves it with the old ones, which
    // its destructor deletes. Moving a vector onto itself keeps its elements.
    ScopedVector(std::move(other)).swap(*this);
    return *this;
  }
  ~ScopedVector() { clear(); }

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  T* operator[](size_t index) const { return elements_[index]; }
  T* front() const { return elements_.front(); }
  T* back() const { return elements_.back(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  const std::vector<T*>& get() const { return elements_; }

  void push_back(T* element) { elements_.push_back(element); }
  void push_back(std::unique_ptr<T> element) { push_back(element.release()); }

  // Deletes the elements that are dropped, or appends null ones.
  void resize(size_t size) {
    // With 5 elements, resize(2) deletes indexes 2 to 4; growing skips this loop.
    for (size_t i = size; i < elements_.size(); ++i) delete elements_[i];
    elements_.resize(size);
  }

  void clear() { resize(0); }
  void swap(ScopedVector& other) noexcept { elements_.swap(other.elements_); }

 private:
  std::vector<T*> elements_;
};
