#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {
namespace internal {

template <typename Map>
struct SmallMapDefaultInit {
  Map operator()() const { return Map(); }
};

}  // namespace internal

// A map that keeps up to N entries inline, in the order of insertion and without allocating, and
// turns into the `Map` that `MapInit` makes when it outgrows them. That change invalidates all
// iterators and references. Used by one thread at a time.
template <typename Map, size_t N = 4, typename EqualKey = std::equal_to<typename Map::key_type>,
          typename MapInit = internal::SmallMapDefaultInit<Map>>
class SmallMap {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;

 private:
  using Slot = std::optional<value_type>;

  // The first `size` slots are filled.
  struct Array {
    std::array<Slot, N> slots;
    size_t size = 0;
  };

  template <bool kConst>
  class Iterator {
    using SlotPointer = std::conditional_t<kConst, const Slot*, Slot*>;
    using MapIterator =
        std::conditional_t<kConst, typename Map::const_iterator, typename Map::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = SmallMap::value_type;
    using reference = std::conditional_t<kConst, const value_type&, value_type&>;
    using pointer = std::remove_reference_t<reference>*;

    Iterator() = default;
    explicit Iterator(SlotPointer slot) : slot_(slot) {}
    explicit Iterator(MapIterator in_map) : in_map_(in_map) {}
    template <bool kOtherConst>
    requires(kConst && !kOtherConst) Iterator(const Iterator<kOtherConst>& other)
        : slot_(other.slot_), in_map_(other.in_map_) {}

    reference operator*() const { return slot_ ? **slot_ : *in_map_; }
    pointer operator->() const { return &**this; }
    bool operator==(const Iterator&) const = default;

    Iterator& operator++() {
      if (slot_) {
        ++slot_;
      } else {
        ++in_map_;
      }
      return *this;
    }
    Iterator operator++(int) { return std::exchange(*this, std::next(*this)); }

   private:
    friend class Iterator<true>;

    SlotPointer slot_ = nullptr;
    MapIterator in_map_{};
  };

 public:
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  SmallMap() : SmallMap(MapInit()) {}
  explicit SmallMap(MapInit init) : init_(std::move(init)) {}

  bool UsingFullMap() const { return std::holds_alternative<Map>(storage_); }
  size_t size() const { return UsingFullMap() ? map().size() : array().size; }
  bool empty() const { return size() == 0; }

  iterator begin() { return Begin<iterator>(*this); }
  const_iterator begin() const { return Begin<const_iterator>(*this); }
  iterator end() { return End<iterator>(*this); }
  const_iterator end() const { return End<const_iterator>(*this); }
  iterator find(const key_type& key) { return Find<iterator>(*this, key); }
  const_iterator find(const key_type& key) const { return Find<const_iterator>(*this, key); }

  mapped_type& operator[](const key_type& key) {
    if (UsingFullMap()) return map()[key];
    // The newest entry is the likeliest to be asked for again.
    for (size_t i = array().size; i-- > 0;) {
      if (EqualKey()(array().slots[i]->first, key)) return array().slots[i]->second;
    }
    return Add(value_type(key, mapped_type()))->second;
  }

  // Leaves the value of an existing key alone.
  std::pair<iterator, bool> insert(value_type entry) {
    const iterator existing = find(entry.first);
    if (existing != end()) return {existing, false};
    return {Add(std::move(entry)), true};
  }

  // Goes back to the inline form.
  void clear() { storage_.template emplace<Array>(); }

 private:
  Array& array() { return std::get<Array>(storage_); }
  const Array& array() const { return std::get<Array>(storage_); }
  Map& map() { return std::get<Map>(storage_); }
  const Map& map() const { return std::get<Map>(storage_); }

  template <typename It>
  static It Begin(auto& self) {
    return self.UsingFullMap() ? It(self.map().begin()) : It(self.array().slots.data());
  }

  template <typename It>
  static It End(auto& self) {
    return self.UsingFullMap() ? It(self.map().end()) : It(self.array().slots.data() + self.size());
  }

  template <typename It>
  static It Find(auto& self, const key_type& key) {
    if (self.UsingFullMap()) return It(self.map().find(key));
    It entry = self.begin();
    while (entry != self.end() && !EqualKey()(entry->first, key)) ++entry;
    return entry;
  }

  // The key must be new.
  iterator Add(value_type entry) {
    if (!UsingFullMap() && size() == N) ConvertToMap();
    if (UsingFullMap()) return iterator(map().insert(std::move(entry)).first);
    Slot& slot = array().slots[array().size++];
    slot.emplace(std::move(entry));
    return iterator(&slot);
  }

  void ConvertToMap() {
    Map full = init_();
    for (Slot& slot : array().slots) full.insert(std::move(*slot));
    storage_.template emplace<Map>(std::move(full));
  }

  std::variant<Array, Map> storage_{std::in_place_type<Array>};
  [[no_unique_address]] MapInit init_;
};

}  // namespace base
