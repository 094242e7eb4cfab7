#pragma once

#include <memory>

namespace base {

template <typename T>
using DefaultDeleter = std::default_delete<T>;

}  // namespace base

// The single owner of a heap object. Make one with std::make_unique.
template <typename T, typename Deleter = base::DefaultDeleter<T>>
using scoped_ptr = std::unique_ptr<T, Deleter>;

template <typename T, typename Deleter, typename U>
bool operator==(const scoped_ptr<T, Deleter>& owner, U* object) {
  return owner.get() == object;
}
