// Decoded records as Python values: the spell export document, weenies and their tables, and
// landblocks. Fetching and decoding run with the GIL released; only the conversion holds it.
#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "quillmere_records/landblock/landblock.hpp"
#include "quillmere_records/landblock/landblock_value.hpp"
#include "quillmere_records/spell_table/spell_query.hpp"
#include "quillmere_records/weenie/weenie.hpp"
#include "quillmere_records/weenie/weenie_value.hpp"

namespace quillmere_py {

namespace {

namespace se = quillmere_records::spell_export;
namespace json = quillmere_common::json;
using quillmere_dat::DatResult;
using quillmere_records::landblock::CellLandblock;
using quillmere_records::landblock::LandblockInfo;
using quillmere_records::weenie::Weenie;
using quillmere_records::weenie::WeenieTable;

// A value as json.loads reads the document's text of it, except that an object keyed by number
// keeps its keys as numbers and a file ID is its number alone.
py::object value(const json::Value& v) {
  // Each alternative maps to one Python type, e.g. NumberKeyed {5: "x"} becomes {5: "x"} with an
  // int key, where json.loads would give "5".
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, json::Value::Array>) {
          py::list items;
          // Arrays and objects convert recursively, item by item, so nesting depth follows the
          // document.
          for (const auto& item : x) items.append(value(item));
          return items;
        } else if constexpr (std::is_same_v<T, json::Value::Object>) {
          py::dict members;
          // Assigning into the dict means that of two members with the same key, the later value
          // stays.
          for (const auto& m : x) members[py::str(m.key)] = value(m.value);
          return members;
        } else if constexpr (std::is_same_v<T, json::Value::NumberKeyed>) {
          py::dict members;
          for (const auto& m : x) members[py::int_(m.key)] = value(m.value);
          return members;
        } else if constexpr (std::is_same_v<T, json::Value::FileId>) {
          // A FileId without a number becomes None; 0x06000001 becomes the int 100663297.
          return x.id ? py::object(py::int_(*x.id)) : py::object(py::none());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return py::float_(x);
        } else {
          // Every alternative not matched above is an integer type.
          return py::int_(x);
        }
      },
      v.value);
}

// A record's value, an object.
py::dict record(const json::Value& v) { return value(v).cast<py::dict>(); }

py::dict spell_table(const Container& c, const std::optional<std::vector<std::string>>& schools,
                     const std::optional<std::vector<std::uint32_t>>& categories,
                     const std::optional<std::vector<std::string>>& fields, const std::string& preset,
                     const std::optional<std::string>& ns) {
  // None and an empty list both reach make_request as empty vectors, so they behave the same;
  // unknown names fail here, before any record is read.
  auto request = se::make_request(fields.value_or(std::vector<std::string>{}), schools.value_or(std::vector<std::string>{}),
                                  categories.value_or(std::vector<std::uint32_t>{}), preset);
  if (!request) throw py::value_error(request.error());
  // Obtained while the GIL is still held; the released block uses only provider, ns and request.
  auto provider = c.provider();
  std::optional<quillmere_dat::ChainResult<se::SpellExportFile>> exported;
  {
    py::gil_scoped_release release;
    exported.emplace(se::export_from(*provider, ns_arg(ns), *request));
  }
  // Unwrapping and the conversion to Python values run after the GIL is back.
  return record(se::document_value(unwrap(std::move(*exported))));
}

// Fetches and decodes one record with the GIL released.
template <class Record, class Decode>
Record fetch(const Container& c, std::uint32_t id, const std::optional<std::string>& ns, Decode decode) {
  auto provider = c.provider();
  std::optional<DatResult<Record>> record;
  {
    py::gil_scoped_release release;
    // Both the lookup and the decode run without the GIL; a missing file becomes the record's
    // error, so the single unwrap below raises either failure.
    auto payload = provider->get_file_in_namespace(ns_arg(ns), id);
    if (!payload) record.emplace(std::unexpected(std::move(payload).error()));
    else record.emplace(decode(*payload));
  }
  return unwrap(std::move(*record));
}

py::dict weenie(const Container& c, py::handle id, const std::optional<std::string>& ns) {
  // The id is checked before anything is fetched, so a bad id raises without touching the
  // container.
  const std::uint32_t file_id = file_id_arg(id);
  const auto w = fetch<Weenie>(c, file_id, ns, [](const auto& payload) { return Weenie::decode(payload); });
  json::Value::Object members;
  // "id" goes in first, so in the dict, which keeps insertion order, it comes before the weenie's
  // own members.
  json::append_members(members, "id", json::Value{json::Value::FileId{file_id}});
  std::ranges::move(quillmere_records::weenie::value_members(w), std::back_inserter(members));
  return record(json::Value{std::move(members)});
}

py::dict weenie_table(const Container& c, py::handle id, const std::optional<std::string>& ns) {
  const std::uint32_t file_id = file_id_arg(id);
  const auto table = fetch<WeenieTable>(c, file_id, ns, [](const auto& payload) { return WeenieTable::decode(payload); });
  return record(quillmere_records::weenie::value(table));
}

// As the landblock command reads it: XXYY0000 means the landblock's terrain record XXYYFFFF; its
// static objects come from XXYYFFFE when that record exists.
py::dict landblock(const Container& c, py::handle id, const std::optional<std::string>& ns) {
  using namespace quillmere_records::landblock;
  // For example 0x3A5F0000 is read as terrain 0x3A5FFFFF; a missing terrain record raises through
  // fetch.
  const std::uint32_t terrain = terrain_id(file_id_arg(id));
  const auto cell = fetch<CellLandblock>(c, terrain, ns, [](const auto& payload) { return CellLandblock::decode(payload); });
  const std::uint32_t info_id = static_objects_id(terrain);
  auto provider = c.provider();
  std::optional<DatResult<LandblockInfo>> info;
  {
    py::gil_scoped_release release;
    // info stays empty when no XXYYFFFE payload exists, which gives "info": None; a payload that
    // exists but fails to decode is kept, and unwrap raises it below.
    if (auto payload = provider->get_file_in_namespace(ns_arg(ns), info_id)) info.emplace(LandblockInfo::decode(*payload));
  }
  const auto decoded = info ? std::optional(unwrap(std::move(*info))) : std::nullopt;
  // A null info pointer is what makes the value's info None.
  return record(quillmere_records::landblock::value(cell, info_id, decoded ? &*decoded : nullptr));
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
