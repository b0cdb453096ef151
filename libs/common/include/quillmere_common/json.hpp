#pragma once
// The one JSON writer of the tool: every document and JSON Lines record goes through it, so
// strings are escaped and numbers spelt one way everywhere. Beside it the value tree that records
// are given as (for --json and the Python module) and record diffs compare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quillmere_common::json {

// A JSON string: `"` and `\` escaped, control characters as \b \t \n \f \r or \u00XX; every other
// byte is written through unchanged, so valid UTF-8 stays valid.
void append_json_string(std::string& out, std::string_view text);
// A double as the documents write it: shortest round-trip digits, positional for decimal
// exponents -5 to 15, otherwise "d.ddde+E"; a non-finite value as null.
std::string format_json_double(double value);

// Writes values into `out` in order. Pretty style puts each member on its own line, indented by
// two spaces per level, with `": "` after keys; compact style writes no white space, for JSON
// Lines. Empty containers are written as `{}` and `[]` in both.
class JsonWriter {
 public:
  enum class Style { Pretty, Compact };
  explicit JsonWriter(std::string& out, Style style = Style::Pretty) : out_(out), style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the current object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& number(std::uint32_t value) { return number(std::uint64_t{value}); }
  JsonWriter& number(std::int32_t value) { return number(std::int64_t{value}); }
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // A file ID as the number and its eight-digit upper-case hexadecimal text, under `name` and
  // `name` + "_hex".
  JsonWriter& id_members(std::string_view name, std::uint32_t id);

  // Key and value in one call.
  template <class T>
  JsonWriter& member(std::string_view name, const T& value) {
    key(name);
    if constexpr (std::is_same_v<T, bool>) return boolean(value);
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return string(value);
    else if constexpr (std::is_floating_point_v<T>) return number(static_cast<double>(value));
    else if constexpr (std::is_signed_v<T>) return number(static_cast<std::int64_t>(value));
    else return number(static_cast<std::uint64_t>(value));
  }

 private:
  void before_value();
  void close(char bracket);

  std::string& out_;
  Style style_;
  std::vector<bool> has_members_;  // one per open container
  bool after_key_ = false;
};

// A std::variant whose copy is made by assignment. libstdc++ 12's copy constructor of a variant
// that holds a vector of its own kind, failing to copy a string (an allocation failed), destroys
// the string it never made and crashes the process; its copy assignment unwinds soundly.
template <class... Ts>
struct CopySafeVariant : std::variant<Ts...> {
  using std::variant<Ts...>::variant;
  CopySafeVariant() = default;
  CopySafeVariant(const CopySafeVariant& other) : std::variant<Ts...>() {
    static_cast<std::variant<Ts...>&>(*this) = other;
  }
  CopySafeVariant(CopySafeVariant&&) = default;
  CopySafeVariant& operator=(const CopySafeVariant&) = default;
  CopySafeVariant& operator=(CopySafeVariant&&) = default;
  ~CopySafeVariant() = default;
};

// A value as a document writes it: text, unsigned integer, double, null, array, signed integer,
// boolean, object; an object keyed by number, whose keys JSON spells in decimal and Python keeps
// as numbers; or a file ID, which a member writes as the number and its "_hex" twin (both null
// when there is none) and Python as the number alone.
struct Value {
  struct Member;
  struct Numbered;
  struct FileId {
    std::optional<std::uint32_t> id;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  using NumberKeyed = std::vector<Numbered>;
  CopySafeVariant<std::string, std::uint64_t, double, std::nullptr_t, Array, std::int64_t, bool, Object, NumberKeyed,
                  FileId>
      value;

  friend bool operator==(const Value&, const Value&) = default;
};
struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};
struct Value::Numbered {
  std::uint64_t key = 0;
  Value value;
  friend bool operator==(const Numbered&, const Numbered&) = default;
};

// Members appended in order from alternating keys and values: append_members(o, "a", va, "b", vb).
// Each member is moved in, where a braced list of members would be copied once more.
inline void append_members(Value::Object&) {}
template <class... Rest>
void append_members(Value::Object& object, std::string_view key, Value value, Rest&&... rest) {
  object.push_back(Value::Member{std::string(key), std::move(value)});
  append_members(object, std::forward<Rest>(rest)...);
}
// An object value from alternating keys and values.
template <class... Args>
Value object(Args&&... args) {
  Value::Object members;
  members.reserve(sizeof...(Args) / 2);
  append_members(members, std::forward<Args>(args)...);
  return Value{std::move(members)};
}

// One value through the writer; the members of an object in their order.
void write_value(JsonWriter& w, const Value& v);
// One member of an object: `key` and the value (a file ID as `key` and `key` + "_hex").
void write_member(JsonWriter& w, std::string_view key, const Value& v);

}  // namespace quillmere_common::json
