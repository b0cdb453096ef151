#pragma once
// Weenies and weenie tables as values: what weenie --json writes and the Python module gives.
#include <cstdint>
#include <span>

#include "quillmere_common/json.hpp"
#include "quillmere_dat/error.hpp"
#include "quillmere_records/weenie/weenie.hpp"

namespace quillmere_records::weenie {

// "class_id", "weenie_type", "name", "icon_id" (a file ID, null when absent) and "properties":
// one object per key set ("int", "int64", "bool", "float", "string", "data_id", "instance_id"),
// keyed by the property's code.
quillmere_common::json::Value::Object value_members(const Weenie& weenie);
// "id" and "weenies": each weenie's members by key, keys ascending.
quillmere_common::json::Value value(const WeenieTable& table);
// A payload as diff --records reads type 0E: a standalone weenie's members when it is exactly one
// record, else the weenie table's value.
quillmere_dat::DatResult<quillmere_common::json::Value> payload_value(std::span<const std::uint8_t> payload);

}  // namespace quillmere_records::weenie
