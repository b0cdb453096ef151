// A JSON value's copy when an allocation fails part-way: std::bad_alloc, the source untouched,
// and nothing destroyed twice. Its own binary: it replaces operator new, failing an allocation
// only while a test has armed it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere_common/json.hpp"

namespace {
// The allocation this many from now fails, on this thread; 0 fails none.
thread_local long fail_in = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (fail_in > 0 && --fail_in == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The pair is malloc and free underneath, which g++ cannot see once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using quillmere_common::json::Value;

TEST(JsonValue, ACopyThatRunsOutOfMemoryFailsWholeAndLeavesTheSource) {
  // Text alone, and text inside an array and an object: each allocation of each copy fails in turn.
  const std::vector<Value> values = {
      Value{std::string(40, 's')},
      Value{Value::Array{Value{std::uint64_t{7}}, Value{std::string(40, 'a')}, Value{std::string(40, 'b')}}},
      quillmere_common::json::object("name", Value{std::string(40, 'o')}, "list",
                                     Value{Value::Array{Value{std::string(40, 'l')}}}),
  };
  for (const auto& value : values) {
    const Value before = value;
    long failures = 0;
    for (long n = 1;; ++n) {
      fail_in = n;
      // The copy is made over bytes that are not a string, as a fresh stack or heap may hold:
      // a failed copy that destroys what it never made frees their nonsense.
      alignas(Value) unsigned char storage[sizeof(Value)];
      std::memset(storage, 0xA5, sizeof storage);
      try {
        const Value* copy = new (storage) Value(value);
        fail_in = 0;
        EXPECT_EQ(*copy, value);
        copy->~Value();
        break;
      } catch (const std::bad_alloc&) {
        fail_in = 0;
        ++failures;
      }
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(value, before);
  }
}

}  // namespace
