/*
 * Applies one property update to an object's seven typed maps. A known variant is stored in its
 * map, except that an empty string or a zero ID erases the key. An unknown variant carries a raw
 * code, which its enumeration's from_repr resolves; if the code names a member, the update is
 * applied again as the matching known variant, so the same empty and zero rules hold.
 */
#include "quillmere_common/properties/storage.hpp"

#include <utility>

namespace quillmere_common::properties::storage {

namespace keys = property_keys;
namespace pu = property_update;

namespace {

// Merges the lambdas into one visitor, with the overload chosen by the variant's active type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// The update is taken by value so that a string can be moved into the map rather than copied.
void WorldObjectProperties::apply(PropertyUpdate update) {
  std::visit(Overloaded{
                 [&](pu::Int& u) { ints.insert_or_assign(u.key, u.value); },
                 [&](pu::Int64& u) { int64s.insert_or_assign(u.key, u.value); },
                 [&](pu::Bool& u) { bools.insert_or_assign(u.key, u.value); },
                 [&](pu::Float& u) { floats.insert_or_assign(u.key, u.value); },
                 [&](pu::String& u) {
                   // Erasing instead of storing keeps the rule that no stored string is empty.
                   if (u.value.empty())
                     strings.erase(u.key);
                   else
                     strings.insert_or_assign(u.key, std::move(u.value));
                 },
                 [&](pu::DataId& u) { detail::store_id(data_ids, u.key, u.value); },
                 [&](pu::InstanceId& u) { detail::store_id(instance_ids, u.key, u.value); },
                 [&](pu::UnknownInt& u) {
                   // Codes from_repr does not recognise are dropped without a trace; a recognised
                   // one is routed through the known variant's handler.
                   if (auto k = keys::ints::from_repr(u.code)) apply(pu::Int{*k, u.value});
                 },
                 [&](pu::UnknownInt64& u) {
                   if (auto k = keys::int64s::from_repr(u.code)) apply(pu::Int64{*k, u.value});
                 },
                 [&](pu::UnknownBool& u) {
                   if (auto k = keys::bools::from_repr(u.code)) apply(pu::Bool{*k, u.value});
                 },
                 [&](pu::UnknownFloat& u) {
                   if (auto k = keys::floats::from_repr(u.code)) apply(pu::Float{*k, u.value});
                 },
                 [&](pu::UnknownString& u) {
                   if (auto k = keys::strings::from_repr(u.code)) apply(pu::String{*k, std::move(u.value)});
                 },
                 [&](pu::UnknownDataId& u) {
                   // Going through the DataId handler means an unknown code that resolves and
                   // carries 0 erases the key rather than storing 0.
                   if (auto k = keys::data_ids::from_repr(u.code)) apply(pu::DataId{*k, u.value});
                 },
                 [&](pu::UnknownInstanceId& u) {
                   if (auto k = keys::instance_ids::from_repr(u.code)) apply(pu::InstanceId{*k, u.value});
                 },
             },
             update);
}

}  // namespace quillmere_common::properties::storage
