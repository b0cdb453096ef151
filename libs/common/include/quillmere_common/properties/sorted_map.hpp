#pragma once
// A map kept as one vector of pairs sorted by key: what an object's few dozen properties need.
// A decoder fills hundreds of thousands of objects; a node per property (std::map) made that
// allocation-bound, where this makes one allocation per kind of property, and none when the
// decoder reserves the count it read.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillmere_common::properties {

template <class Key, class Value, class Alloc = std::allocator<std::pair<Key, Value>>>
class SortedMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using allocator_type = Alloc;
  using iterator = typename std::vector<value_type, Alloc>::iterator;
  using const_iterator = typename std::vector<value_type, Alloc>::const_iterator;
  using size_type = std::size_t;

  SortedMap() = default;
  explicit SortedMap(const Alloc& alloc) : items_(alloc) {}
  SortedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }

  // A map of `items`, given in the order they were read: of equal keys the last stays, as
  // insert_or_assign of each in turn would leave it, in O(n log n) for any order.
  static SortedMap from_items(std::vector<value_type, Alloc> items) {
    auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::ranges::is_sorted(items, by_key)) std::ranges::stable_sort(items, by_key);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept != 0 && items[kept - 1].first == items[i].first)
        items[kept - 1] = std::move(items[i]);
      else if (kept++ != i)
        items[kept - 1] = std::move(items[i]);
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    SortedMap map;
    map.items_ = std::move(items);
    return map;
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() { items_.clear(); }

  iterator find(Key key) {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(Key key) const {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  bool contains(Key key) const { return find(key) != items_.end(); }
  size_type count(Key key) const { return contains(key) ? 1 : 0; }

  Value& at(Key key) {
    auto it = find(key);
    if (it == items_.end()) throw std::out_of_range("SortedMap::at");
    return it->second;
  }
  const Value& at(Key key) const {
    auto it = find(key);
    if (it == items_.end()) throw std::out_of_range("SortedMap::at");
    return it->second;
  }
  Value& operator[](Key key) {
    auto it = lower_bound(key);
    if (it == items_.end() || it->first != key) it = items_.emplace(it, key, Value{});
    return it->second;
  }

  // Keys usually arrive rising, so the end is tried first.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(Key key, V&& value) {
    if (items_.empty() || items_.back().first < key) {
      items_.emplace_back(key, std::forward<V>(value));
      return {items_.end() - 1, true};
    }
    auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    return {items_.emplace(it, key, std::forward<V>(value)), true};
  }
  size_type erase(Key key) {
    auto it = find(key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }

  friend bool operator==(const SortedMap&, const SortedMap&) = default;

 private:
  iterator lower_bound(Key key) {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& item, Key k) { return item.first < k; });
  }
  const_iterator lower_bound(Key key) const {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& item, Key k) { return item.first < k; });
  }

  std::vector<value_type, Alloc> items_;
};

}  // namespace quillmere_common::properties
