/*
 * Implements the JSON output: string escaping, double formatting, the streaming JsonWriter and the
 * walk over Value trees. JsonWriter keeps one flag per open container, recording whether it has a
 * member yet, plus a flag set by key(). Every value method first calls before_value, which uses
 * those flags to choose the comma, newline and indentation. write_value visits a Value and drives
 * the writer recursively, and write_member handles keys and the two-member spelling of file IDs.
 * Calls must nest: each begin_ is closed by its end_, and inside an object each value is preceded
 * by key().
 */
#include "quillmere_common/json.hpp"

#include <charconv>
#include <cmath>

namespace quillmere_common::json {

namespace {

// Decimal digits without a sign. The largest uint64_t has 20 digits, which fits the 24-byte
// buffer.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Compared as unsigned, so bytes 0x80 and up (parts of UTF-8 sequences) are not below 0x20 and
    // are written through unchanged.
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
  // NaN and the infinities have no JSON spelling, so they become null.
  if (!std::isfinite(value)) return "null";
  // The sign is split off first, so negative zero is written as "-0.0" and the steps below work on
  // a magnitude.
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
  // from_chars rejects a leading '+', so it is skipped, while a '-' is kept and parsed. For
  // example, "1.2345e+03" gives digits "12345" and exp 3.
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(), exp);
  const int n = static_cast<int>(digits.size());

  // Positional form. For 1.2e-04: "0.", three zeros, then "12" gives 0.00012. For 1234.5 (exp 3,
  // five digits), the point goes after four digits. For 1e+02: "1" padded with two zeros plus ".0"
  // gives 100.0, so an integral double still reads as a float.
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
  // Scientific form: one digit, a point only when more digits follow, and an unpadded exponent. So
  // 1e-06 becomes "1e-6" and 1.5e+20 stays "1.5e+20".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  append_u64(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
  return out;
}

// Right after a key nothing is added, and the top-level value gets nothing. Inside a container, a
// comma precedes all but the first member, and pretty style breaks the line and indents two spaces
// per open container.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;  // the top-level value
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (style_ == Style::Pretty) {
    out_ += '\n';
    out_.append(has_members_.size() * 2, ' ');
  }
}

// The flag is popped before indenting, so the closing bracket lines up with its opener's level. A
// container with no members closes right after its opener, giving {} or [].
void JsonWriter::close(char bracket) {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && style_ == Style::Pretty) {
    out_ += '\n';
    out_.append(has_members_.size() * 2, ' ');
  }
  out_ += bracket;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_members_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_members_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

// The key counts as the member's start for commas and indentation; after_key_ then keeps the value
// that follows on the same line.
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}
JsonWriter& JsonWriter::number(std::uint64_t value) {
  before_value();
  append_u64(out_, value);
  return *this;
}
JsonWriter& JsonWriter::number(std::int64_t value) {
  before_value();
  // The magnitude is computed in unsigned arithmetic, so INT64_MIN gives 9223372036854775808
  // without signed overflow.
  if (value < 0) {
    out_ += '-';
    append_u64(out_, 0 - static_cast<std::uint64_t>(value));
  } else {
    append_u64(out_, static_cast<std::uint64_t>(value));
  }
  return *this;
}
JsonWriter& JsonWriter::number(double value) {
  before_value();
  out_ += format_json_double(value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::id_members(std::string_view name, std::uint32_t id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char hex[8];
  // Nibbles fill from the right, lowest first, so 0x1A2B becomes "00001A2B".
  for (std::uint32_t i = 0, rest = id; i < 8; ++i, rest >>= 4) hex[7 - i] = kHex[rest & 15];
  key(name);
  number(std::uint64_t{id});
  std::string hex_key(name);
  hex_key += "_hex";
  key(hex_key);
  return string(std::string_view(hex, 8));
}

void write_member(JsonWriter& w, std::string_view key, const Value& v) {
  // With no ID, both members are still written as null, so the keys appear whatever the value.
  if (const auto* file = std::get_if<Value::FileId>(&v.value)) {
    if (file->id) return static_cast<void>(w.id_members(key, *file->id));
    w.key(key).null();
    w.key(std::string(key) + "_hex").null();
    return;
  }
  write_value(w.key(key), v);
}

void write_value(JsonWriter& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          w.begin_array();
          for (const auto& item : x) write_value(w, item);
          w.end_array();
        } else if constexpr (std::is_same_v<T, Value::Object>) {
          w.begin_object();
          for (const auto& m : x) write_member(w, m.key, m.value);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Value::NumberKeyed>) {
          w.begin_object();
          // Numeric keys are spelled in decimal, so 7 becomes "7".
          for (const auto& m : x) write_member(w, std::to_string(m.key), m.value);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Value::FileId>) {
          // Outside a member, as in an array, a file ID is written as the number alone, with no
          // _hex twin.
          if (x.id) w.number(*x.id);
          else w.null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else {
          // The remaining alternatives are uint64_t, int64_t and double, each sent to its own
          // number overload.
          w.number(x);
        }
      },
      v.value);
}

}  // namespace quillmere_common::json
