#pragma once
// One object's typed properties, keyed by known key codes.
//
// Invariants kept by every entry point: each stored key is a member of its enumeration, no
// stored string is empty, no stored data ID or instance ID is 0. Unknown codes are dropped.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere_common/properties/arena.hpp"
#include "quillmere_common/properties/property_keys.hpp"
#include "quillmere_common/properties/sorted_map.hpp"
#include "quillmere_common/properties/update.hpp"

namespace quillmere_common::properties {

namespace storage {

namespace detail {
// Data IDs and instance IDs: 0 means "no value", so it clears the key.
template <class Map, class Key>
void store_id(Map& map, Key key, std::uint32_t value) {
  if (value == 0)
    map.erase(key);
  else
    map.insert_or_assign(key, value);
}
}  // namespace detail

// A kind of property, kept in memory the object may share with others decoded beside it.
template <class Key, class Value>
using PropertyMap = SortedMap<Key, Value, std::pmr::polymorphic_allocator<std::pair<Key, Value>>>;

struct WorldObjectProperties {
 private:
  // First, so that it goes last: the maps give their memory back to it as they go.
  std::shared_ptr<DecodeArena> arena_;

 public:
  PropertyMap<PropertyInt, std::int32_t> ints;
  PropertyMap<PropertyFloat, double> floats;
  PropertyMap<PropertyString, std::pmr::string> strings;
  PropertyMap<PropertyDataId, std::uint32_t> data_ids;
  PropertyMap<PropertyInstanceId, std::uint32_t> instance_ids;
  PropertyMap<PropertyBool, bool> bools;
  PropertyMap<PropertyInt64, std::int64_t> int64s;

  WorldObjectProperties() = default;
  // Properties kept in `arena`, which lives at least as long as any object made from these.
  // Without one, the heap.
  explicit WorldObjectProperties(std::shared_ptr<DecodeArena> arena)
      : WorldObjectProperties(arena ? static_cast<std::pmr::memory_resource*>(arena.get())
                                    : std::pmr::new_delete_resource()) {
    arena_ = std::move(arena);
  }
  // A copy owns its memory; a moved-to object shares the arena its maps came from. Assignment
  // keeps the target's own memory, as the maps do.
  WorldObjectProperties(const WorldObjectProperties& o)
      : ints(o.ints), floats(o.floats), strings(o.strings), data_ids(o.data_ids), instance_ids(o.instance_ids),
        bools(o.bools), int64s(o.int64s) {}
  WorldObjectProperties(WorldObjectProperties&& o) noexcept
      : arena_(o.arena_), ints(std::move(o.ints)), floats(std::move(o.floats)), strings(std::move(o.strings)),
        data_ids(std::move(o.data_ids)), instance_ids(std::move(o.instance_ids)), bools(std::move(o.bools)),
        int64s(std::move(o.int64s)) {}
  WorldObjectProperties& operator=(const WorldObjectProperties& o) {
    assign(o);
    return *this;
  }
  WorldObjectProperties& operator=(WorldObjectProperties&& o) {
    assign(std::move(o));
    return *this;
  }
  ~WorldObjectProperties() = default;

  // Stores or replaces; an empty string or a zero ID removes the key instead. An unknown
  // variant is resolved again and applied as the known one, or discarded.
  void apply(PropertyUpdate update);

  // Resolve the code; known codes are applied, unknown ones dropped without a trace. The same
  // effect as apply() of the resolved update without making one; inline, as a decoder calls
  // them once per property it reads.
  void apply_raw_int(std::uint32_t code, std::int32_t value) {
    if (auto k = property_keys::ints::from_repr(code)) ints.insert_or_assign(*k, value);
  }
  void apply_raw_int64(std::uint32_t code, std::int64_t value) {
    if (auto k = property_keys::int64s::from_repr(code)) int64s.insert_or_assign(*k, value);
  }
  void apply_raw_bool(std::uint32_t code, bool value) {
    if (auto k = property_keys::bools::from_repr(code)) bools.insert_or_assign(*k, value);
  }
  void apply_raw_float(std::uint32_t code, double value) {
    if (auto k = property_keys::floats::from_repr(code)) floats.insert_or_assign(*k, value);
  }
  void apply_raw_string(std::uint32_t code, std::string_view value) {
    auto k = property_keys::strings::from_repr(code);
    if (!k) return;
    if (value.empty())
      strings.erase(*k);
    else
      strings.insert_or_assign(*k, value);
  }
  void apply_raw_did(std::uint32_t code, std::uint32_t value) {
    if (auto k = property_keys::data_ids::from_repr(code)) detail::store_id(data_ids, *k, value);
  }
  void apply_raw_iid(std::uint32_t code, std::uint32_t value) {
    if (auto k = property_keys::instance_ids::from_repr(code)) detail::store_id(instance_ids, *k, value);
  }

  friend bool operator==(const WorldObjectProperties& a, const WorldObjectProperties& b) {
    return a.ints == b.ints && a.floats == b.floats && a.strings == b.strings && a.data_ids == b.data_ids &&
           a.instance_ids == b.instance_ids && a.bools == b.bools && a.int64s == b.int64s;
  }

 private:
  explicit WorldObjectProperties(std::pmr::memory_resource* r)
      : ints(r), floats(r), strings(r), data_ids(r), instance_ids(r), bools(r), int64s(r) {}

  template <class Other>
  void assign(Other&& o) {
    ints = std::forward<Other>(o).ints;
    floats = std::forward<Other>(o).floats;
    strings = std::forward<Other>(o).strings;
    data_ids = std::forward<Other>(o).data_ids;
    instance_ids = std::forward<Other>(o).instance_ids;
    bools = std::forward<Other>(o).bools;
    int64s = std::forward<Other>(o).int64s;
  }
};

}  // namespace storage

using storage::WorldObjectProperties;

}  // namespace quillmere_common::properties
