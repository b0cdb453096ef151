// Decoded records as Python values: the spell export document, weenies and their tables, and
// landblocks. Fetching and decoding run with the GIL released; only the conversion holds it.
#include <pybind11/stl.h>

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "quillmere_dat/landblock.hpp"
#include "quillmere_dat/weenie.hpp"
#include "quillmere_tools/spell_query.hpp"

namespace quillmere_py {

namespace {

namespace se = quillmere_tools::spell_export;
namespace json = quillmere_common::json;
using quillmere_dat::DatResult;
using quillmere_dat::landblock::CellLandblock;
using quillmere_dat::landblock::LandblockInfo;
using quillmere_dat::weenie::Weenie;
using quillmere_dat::weenie::WeenieTable;

// A value as json.loads reads the document's text of it, except that an object keyed by number
// keeps its keys as numbers and a file ID is its number alone.
py::object value(const json::Value& v) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, json::Value::Array>) {
          py::list items;
          for (const auto& item : x) items.append(value(item));
          return items;
        } else if constexpr (std::is_same_v<T, json::Value::Object>) {
          py::dict members;
          for (const auto& m : x) members[py::str(m.key)] = value(m.value);
          return members;
        } else if constexpr (std::is_same_v<T, json::Value::NumberKeyed>) {
          py::dict members;
          for (const auto& m : x) members[py::int_(m.key)] = value(m.value);
          return members;
        } else if constexpr (std::is_same_v<T, json::Value::FileId>) {
          return x.id ? py::object(py::int_(*x.id)) : py::object(py::none());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return py::float_(x);
        } else {
          return py::int_(x);
        }
      },
      v.value);
}

py::dict spell_table(const Container& c, const std::optional<std::vector<std::string>>& schools,
                     const std::optional<std::vector<std::uint32_t>>& categories,
                     const std::optional<std::vector<std::string>>& fields, const std::string& preset,
                     const std::optional<std::string>& ns) {
  auto request = se::make_request(fields.value_or(std::vector<std::string>{}), schools.value_or(std::vector<std::string>{}),
                                  categories.value_or(std::vector<std::uint32_t>{}), preset);
  if (!request) throw py::value_error(request.error());
  auto provider = c.provider();
  std::optional<quillmere_dat::ChainResult<se::SpellExportFile>> exported;
  {
    py::gil_scoped_release release;
    exported.emplace(se::export_from(*provider, ns_arg(ns), *request));
  }
  const auto file = unwrap(std::move(*exported));
  py::list field_keys;
  for (const auto f : file.fields) field_keys.append(py::str(std::string(se::document_key(f))));
  py::dict spells;
  for (const auto& [id, object] : file.spells) {
    py::dict spell;
    for (const auto& [key, v] : object) spell[py::str(key)] = value(v);
    spells[py::str(std::to_string(id))] = std::move(spell);
  }
  py::dict doc;
  doc["fileId"] = file.file_id;
  doc["fields"] = std::move(field_keys);
  doc["spells"] = std::move(spells);
  return doc;
}

// Fetches and decodes one record with the GIL released.
template <class Record, class Decode>
Record fetch(const Container& c, std::uint32_t id, const std::optional<std::string>& ns, Decode decode) {
  auto provider = c.provider();
  std::optional<DatResult<Record>> record;
  {
    py::gil_scoped_release release;
    auto payload = provider->get_file_in_namespace(ns_arg(ns), id);
    if (!payload) record.emplace(std::unexpected(std::move(payload).error()));
    else record.emplace(decode(*payload));
  }
  return unwrap(std::move(*record));
}

template <class Map, class Convert>
py::dict key_set(const Map& map, Convert convert) {
  py::dict out;
  for (const auto& [k, v] : map) out[py::int_(static_cast<std::uint32_t>(k))] = convert(v);
  return out;
}

py::object optional_str(std::optional<std::string_view> s) {
  return s ? py::object(py::str(std::string(*s))) : py::object(py::none());
}

// The weenie command's fields with every property of each key set, keyed by property code.
py::dict weenie_fields(const Weenie& w) {
  py::dict out;
  out["class_id"] = w.class_id;
  out["weenie_type"] = w.weenie_type;
  out["name"] = optional_str(w.name());
  const auto icon = w.icon_id();
  out["icon_id"] = icon ? py::object(py::int_(*icon)) : py::object(py::none());
  const auto& p = w.properties;
  py::dict props;
  const auto same = [](const auto& v) { return py::cast(v); };
  props["int"] = key_set(p.ints, same);
  props["int64"] = key_set(p.int64s, same);
  props["bool"] = key_set(p.bools, same);
  props["float"] = key_set(p.floats, same);
  props["string"] = key_set(p.strings, same);
  props["data_id"] = key_set(p.data_ids, same);
  props["instance_id"] = key_set(p.instance_ids, same);
  out["properties"] = std::move(props);
  return out;
}

py::dict weenie(const Container& c, py::handle id, const std::optional<std::string>& ns) {
  const std::uint32_t file_id = file_id_arg(id);
  const auto w = fetch<Weenie>(c, file_id, ns, [](const auto& payload) { return Weenie::unpack(payload); });
  py::dict out;
  out["id"] = file_id;
  for (auto item : weenie_fields(w)) out[item.first] = item.second;
  return out;
}

py::dict weenie_table(const Container& c, py::handle id, const std::optional<std::string>& ns) {
  const std::uint32_t file_id = file_id_arg(id);
  const auto table = fetch<WeenieTable>(c, file_id, ns, [](const auto& payload) { return WeenieTable::unpack(payload); });
  std::vector<std::uint32_t> keys;
  keys.reserve(table.weenies.size());
  for (const auto& [k, w] : table.weenies) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  py::dict weenies;
  for (const auto k : keys) weenies[py::int_(k)] = weenie_fields(table.weenies.at(k));
  py::dict out;
  out["id"] = table.id;
  out["weenies"] = std::move(weenies);
  return out;
}

py::dict vector(const quillmere_common::math::Vector3& v) {
  py::dict out;
  out["x"] = static_cast<double>(v.x);
  out["y"] = static_cast<double>(v.y);
  out["z"] = static_cast<double>(v.z);
  return out;
}

py::dict info_fields(std::uint32_t info_id, const LandblockInfo& info) {
  py::list objects;
  for (const auto& o : info.objects) {
    py::dict obj;
    obj["id"] = o.id;
    obj["origin"] = vector(o.frame.origin);
    objects.append(std::move(obj));
  }
  py::list buildings;
  for (const auto& b : info.buildings) {
    py::dict building;
    building["model_id"] = b.model_id;
    building["origin"] = vector(b.frame.origin);
    building["num_leaves"] = b.num_leaves;
    building["portals"] = b.portals.size();
    buildings.append(std::move(building));
  }
  py::dict out;
  out["id"] = info_id;
  out["num_cells"] = info.num_cells;
  out["objects"] = std::move(objects);
  out["buildings"] = std::move(buildings);
  return out;
}

// As the landblock command reads it: XXYY0000 means the landblock's terrain record XXYYFFFF; its
// static objects come from XXYYFFFE when that record exists.
py::dict landblock(const Container& c, py::handle id, const std::optional<std::string>& ns) {
  using namespace quillmere_dat::landblock;
  const std::uint32_t terrain = terrain_id(file_id_arg(id));
  const auto cell = fetch<CellLandblock>(c, terrain, ns, [](const auto& payload) { return CellLandblock::unpack(payload); });
  const std::uint32_t info_id = static_objects_id(terrain);
  auto provider = c.provider();
  std::optional<DatResult<LandblockInfo>> info;
  {
    py::gil_scoped_release release;
    if (auto payload = provider->get_file_in_namespace(ns_arg(ns), info_id)) info.emplace(LandblockInfo::unpack(*payload));
  }
  py::list heightmap;
  for (const auto& row : heightmap_rows(cell)) heightmap.append(py::cast(std::vector<int>(row.begin(), row.end())));
  py::dict out;
  out["id"] = cell.id;
  out["has_objects"] = cell.has_objects != 0;
  out["terrain"] = py::cast(std::vector<int>(cell.terrain.begin(), cell.terrain.end()));
  out["height"] = py::cast(std::vector<int>(cell.height.begin(), cell.height.end()));
  out["heightmap"] = std::move(heightmap);
  out["info"] = info ? py::object(info_fields(info_id, unwrap(std::move(*info)))) : py::object(py::none());
  return out;
}

}  // namespace

void bind_records(py::module_& m) {
  m.def("spell_table", &spell_table, py::arg("container"), py::kw_only(), py::arg("schools") = py::none(),
        py::arg("categories") = py::none(), py::arg("fields") = py::none(), py::arg("preset") = "base",
        py::arg("namespace") = py::none(),
        "The spell table as the document spell-export writes, as Python values: equal to json.loads of "
        "its output for the same options. `schools` (\"war\", \"life\", \"item\", \"creature\", \"void\") and "
        "`categories` keep the spells they name; `fields` (names as --fields takes them) or else `preset` "
        "(\"base\", \"minimal\") choose the members. Unknown names raise ValueError.");
  m.def("weenie", &weenie, py::arg("container"), py::arg("id"), py::arg("namespace") = py::none(),
        "The weenie (object template) stored as file `id`: id, class_id, weenie_type, name, icon_id and "
        "properties, a dict per key set (\"int\", \"int64\", \"bool\", \"float\", \"string\", \"data_id\", "
        "\"instance_id\") from property code to value.");
  m.def("weenie_table", &weenie_table, py::arg("container"), py::arg("id"), py::arg("namespace") = py::none(),
        "The weenie table stored as file `id`: its id and its weenies by key, each as weenie() gives it "
        "without the file id.");
  m.def("landblock", &landblock, py::arg("container"), py::arg("id"), py::arg("namespace") = py::none(),
        "The landblock as the landblock command reads it (XXYY0000 names the terrain record XXYYFFFF): "
        "id, has_objects, terrain, height, heightmap (9 rows, north first) and info, the static objects "
        "and buildings of record XXYYFFFE, or None when there is none.");
}

}  // namespace quillmere_py
