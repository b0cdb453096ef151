/*
 * Exports the spell table. Each field has a command-line name and a document key, and presets name
 * field lists. export_spell_table filters the decoded spells by school and category and builds,
 * for each kept spell, members in the resolved field order. write_document prints the result as
 * indented JSON with fileId, fields and spells in that order, using append_json_string for
 * escaping and format_json_double for number text.
 */
#include "quillmere_tools/spell_export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillmere_tools::spell_export {

namespace st = quillmere_dat::file_type::spell_table;

namespace {

struct FieldNames {
  SpellField field;
  std::string_view cli, key;
};
// cli_name and document_key index this array by the field's enum value, so entry i must describe
// the field whose value is i.
constexpr std::array<FieldNames, kSpellFieldCount> kFields = {{
    {SpellField::Name, "name", "name"},
    {SpellField::Description, "description", "description"},
    {SpellField::School, "school", "school"},
    {SpellField::Category, "category", "category"},
    {SpellField::Bitfield, "bitfield", "bitfield"},
    {SpellField::BaseMana, "base-mana", "base_mana"},
    {SpellField::BaseRangeConstant, "base-range-constant", "base_range_constant"},
    {SpellField::BaseRangeMod, "base-range-mod", "base_range_mod"},
    {SpellField::Power, "power", "power"},
    {SpellField::RawComponents, "raw-components", "raw_components"},
    {SpellField::ManaMod, "mana-mod", "mana_mod"},
    {SpellField::FormulaVersion, "formula-version", "formula_version"},
}};

// Every field in table order; it is both the base preset and what all_spell_fields returns.
constexpr std::array<SpellField, kSpellFieldCount> kBaseFields = {
    SpellField::Name,     SpellField::Description,       SpellField::School,       SpellField::Category,
    SpellField::Bitfield, SpellField::BaseMana,          SpellField::BaseRangeConstant,
    SpellField::BaseRangeMod, SpellField::Power,         SpellField::RawComponents, SpellField::ManaMod,
    SpellField::FormulaVersion,
};
// The base list without BaseMana, RawComponents, ManaMod and FormulaVersion, in the same order.
constexpr std::array<SpellField, 8> kMinimalFields = {
    SpellField::Name,     SpellField::Description,       SpellField::School,       SpellField::Category,
    SpellField::Bitfield, SpellField::BaseRangeConstant, SpellField::BaseRangeMod, SpellField::Power,
};

// Indexed by the SpellSchool value; school_number adds one, so "war" matches stored school 1 and
// "void" school 5.
constexpr std::array<std::string_view, 5> kSchools = {"war", "life", "item", "creature", "void"};
// Indexed by the SpellPreset value, which parse_spell_preset returns as the matched index.
constexpr std::array<std::string_view, 2> kPresets = {"base", "minimal"};

// JSON has no NaN or infinity, so non-finite floats become null; finite floats widen to double
// exactly.
JsonValue float_value(float f) {
  if (!std::isfinite(f)) return JsonValue{nullptr};
  return JsonValue{static_cast<double>(f)};
}

}  // namespace

// Integer fields are widened to uint64 so one JSON alternative carries them all; the raw
// components become an array of numbers in stored order.
JsonValue spell_field_value(const st::SpellBase& s, SpellField field) {
  switch (field) {
    case SpellField::Name: return JsonValue{s.name};
    case SpellField::Description: return JsonValue{s.description};
    case SpellField::School: return JsonValue{std::uint64_t{s.school}};
    case SpellField::Category: return JsonValue{std::uint64_t{s.category}};
    case SpellField::Bitfield: return JsonValue{std::uint64_t{s.bitfield}};
    case SpellField::BaseMana: return JsonValue{std::uint64_t{s.base_mana}};
    case SpellField::BaseRangeConstant: return float_value(s.base_range_constant);
    case SpellField::BaseRangeMod: return float_value(s.base_range_mod);
    case SpellField::Power: return JsonValue{std::uint64_t{s.power}};
    case SpellField::RawComponents: {
      JsonValue::Array items;
      items.reserve(s.raw_components.size());
      for (std::uint32_t v : s.raw_components) items.emplace_back().value.emplace<std::uint64_t>(v);
      return JsonValue{std::move(items)};
    }
    case SpellField::ManaMod: return JsonValue{std::uint64_t{s.mana_mod}};
    case SpellField::FormulaVersion: return JsonValue{std::uint64_t{s.formula_version}};
  }
  // Reached only by a value outside the listed cases, which yields null.
  return JsonValue{nullptr};
}

namespace {

// ---- the document writer ----

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// 24 bytes hold the 20 digits of the largest uint64, so to_chars always fits.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_value(std::string& out, const JsonValue& v, int level);

// Each item goes on its own line two spaces deeper than `level`, with a comma after every item but
// the last and the closing bracket back at `level`; an empty array stays "[]".
void append_array(std::string& out, const JsonValue::Array& items, int level) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    indent(out, level + 1);
    append_value(out, items[i], level + 1);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  indent(out, level);
  out += ']';
}

// `level` < 0 writes the value on one line.
void append_value(std::string& out, const JsonValue& v, int level) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          append_u64(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // For the most negative int64, 0 - 2^63 in unsigned arithmetic is 2^63 again, so the
          // magnitude prints correctly where negating the signed value would overflow.
          if (x < 0) out += '-';
          append_u64(out, x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_json_double(x);
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if (level < 0) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            append_value(out, x[i], -1);
          }
          out += ']';
        } else {
          append_array(out, x, level);
        }
      },
      v.value);
}

// `"name": ` at the member's indentation.
void member_name(std::string& out, std::string_view name, int level) {
  indent(out, level);
  append_json_string(out, name);
  out += ": ";
}

}  // namespace

std::string_view cli_name(SpellField field) { return kFields[static_cast<std::size_t>(field)].cli; }
std::string_view document_key(SpellField field) { return kFields[static_cast<std::size_t>(field)].key; }
// Exact, case-sensitive match on the command-line name; an unknown name gives nullopt.
std::optional<SpellField> parse_spell_field(std::string_view cli_value) {
  for (const auto& f : kFields)
    if (f.cli == cli_value) return f.field;
  return std::nullopt;
}
std::span<const SpellField> all_spell_fields() { return kBaseFields; }

std::string_view cli_name(SpellSchool school) { return kSchools[static_cast<std::size_t>(school)]; }
std::optional<SpellSchool> parse_spell_school(std::string_view cli_value) {
  for (std::size_t i = 0; i < kSchools.size(); ++i)
    if (kSchools[i] == cli_value) return static_cast<SpellSchool>(i);
  return std::nullopt;
}
std::uint32_t school_number(SpellSchool school) { return static_cast<std::uint32_t>(school) + 1; }

std::string_view cli_name(SpellPreset preset) { return kPresets[static_cast<std::size_t>(preset)]; }
std::optional<SpellPreset> parse_spell_preset(std::string_view cli_value) {
  for (std::size_t i = 0; i < kPresets.size(); ++i)
    if (kPresets[i] == cli_value) return static_cast<SpellPreset>(i);
  return std::nullopt;
}
std::span<const SpellField> preset_fields(SpellPreset preset) {
  if (preset == SpellPreset::Minimal) return kMinimalFields;
  return kBaseFields;
}

std::vector<SpellField> SpellExportRequest::resolved_fields() const {
  // An explicit field list overrides the preset.
  const std::span<const SpellField> source = fields.empty() ? preset_fields(preset) : std::span(fields);
  std::vector<SpellField> out;
  // Duplicates are dropped and the first occurrence kept, e.g. power, name, power becomes power,
  // name.
  for (SpellField f : source)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

SpellExportFile export_spell_table(const st::SpellTable& table, const SpellExportRequest& request) {
  SpellExportFile file;
  file.file_id = table.id;
  file.fields = request.resolved_fields();
  // An empty school or category list means no filter on it; a spell must pass both checks to be
  // kept.
  for (const auto& [id, spell] : table.spells) {
    if (!request.schools.empty() &&
        std::none_of(request.schools.begin(), request.schools.end(),
                     [&](SpellSchool s) { return school_number(s) == spell.school; }))
      continue;
    if (!request.categories.empty() &&
        std::find(request.categories.begin(), request.categories.end(), spell.category) == request.categories.end())
      continue;
    SpellObject object;
    object.reserve(file.fields.size());
    for (SpellField f : file.fields) {
      auto& member = object.emplace_back();
      member.first = document_key(f);
      member.second = spell_field_value(spell, f);
    }
    // A spell whose ID is already in the output replaces the earlier object.
    file.spells.insert_or_assign(id, std::move(object));
  }
  return file;
}

// Escapes quotes, backslashes and control bytes; bytes 0x80 and above pass through unchanged, so
// UTF-8 text stays as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // signbit keeps the sign of negative zero, so -0.0 prints as "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  const double a = std::fabs(value);
  if (a == 0.0) return out + "0.0";
  // Scientific form without precision: the shortest digits that read back to `a`, nearest the
  // exact value among equally short ones, e.g. "1.0000000272564224e+16".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading '+', so the character after 'e' is skipped when it is
  // '+'.
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(), exp);
  const int n = static_cast<int>(digits.size());

  // Exponents from -5 to 15 print positionally and always keep a '.', e.g. 1.5e-3 (digits "15",
  // exponent -3) gives "0." plus two zeros plus "15", that is "0.0015".
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (n > exp + 1) {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    }
    return out;
  }
  // Outside that range one digit stays before the point and the exponent is written without
  // padding, e.g. 1e-7 becomes "1e-7" and 1.5e20 becomes "1.5e+20".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  append_u64(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
  return out;
}

void append_json_value_compact(std::string& out, const JsonValue& value) { append_value(out, value, -1); }

// The output is fileId, then the fields' document keys, then the spells; the text ends with "}"
// and no newline.
std::string write_document(const SpellExportFile& file) {
  std::string out = "{\n";
  member_name(out, "fileId", 1);
  append_u64(out, file.file_id);
  out += ",\n";

  member_name(out, "fields", 1);
  if (file.fields.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      indent(out, 2);
      append_json_string(out, document_key(file.fields[i]));
      out += i + 1 < file.fields.size() ? ",\n" : "\n";
    }
    indent(out, 1);
    out += ']';
  }
  out += ",\n";

  member_name(out, "spells", 1);
  if (file.spells.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t left = file.spells.size();
    // Range iteration gives no index, so `left` counts down to leave the comma off the last spell.
    for (const auto& [id, object] : file.spells) {
      indent(out, 2);
      out += '"';
      // JSON object keys must be strings, so the numeric ID is quoted.
      append_u64(out, id);
      out += "\": ";
      if (object.empty()) {
        out += "{}";
      } else {
        out += "{\n";
        for (std::size_t i = 0; i < object.size(); ++i) {
          member_name(out, object[i].first, 3);
          append_value(out, object[i].second, 3);
          out += i + 1 < object.size() ? ",\n" : "\n";
        }
        indent(out, 2);
        out += '}';
      }
      out += --left ? ",\n" : "\n";
    }
    indent(out, 1);
    out += '}';
  }
  out += "\n}";
  return out;
}

}  // namespace quillmere_tools::spell_export
