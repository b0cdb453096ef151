#pragma once
// What the binding files share: the error a library call raises, argument conversion and the
// container object the record functions take.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/provider.hpp"

namespace quillmere_py {

namespace py = pybind11;

// A library error on its way to Python; the translator registered by bind_errors raises it as
// the quillmere.Error subclass of its kind, with its causes as the __cause__ chain.
struct ChainError {
  quillmere_dat::ErrorChain chain;
};

[[noreturn]] inline void fail(quillmere_dat::ErrorChain chain) { throw ChainError{std::move(chain)}; }
[[noreturn]] inline void fail(const quillmere_dat::DatError& err) { fail(quillmere_dat::ErrorChain::from(err)); }

// The value of a library result, or its error raised.
template <class T, class E>
T unwrap(std::expected<T, E>&& result) {
  if (!result) fail(std::move(result).error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// An int from 0 to 0xFFFFFFFF; other types raise TypeError, other values ValueError naming `what`.
std::uint32_t u32_arg(py::handle value, const char* what);
// A file ID argument: such an int, or text as the command line reads it ("0x0E00000E", "1A",
// "42"), whose parse error is the ValueError's message.
std::uint32_t file_id_arg(py::handle value);

// Threads for whole-container work: a whole number from 1, or None for the CPUs this process may
// run on (as the tool's -j).
unsigned jobs_arg(py::handle value);

inline quillmere_dat::Namespace ns_arg(const std::optional<std::string>& ns) {
  return ns ? quillmere_dat::Namespace(*ns) : std::nullopt;
}

// An open DAT database or QMA archive. Calls take a reference to the provider while they hold
// the GIL and use it without, so close() in one thread never pulls it from under a read in another.
class Container {
 public:
  Container(std::filesystem::path path, quillmere_dat::Provider provider)
      : path_(std::move(path)), provider_(std::make_shared<const quillmere_dat::Provider>(std::move(provider))) {}

  // Raises ValueError once the container is closed.
  std::shared_ptr<const quillmere_dat::Provider> provider() const;
  const std::filesystem::path& path() const { return path_; }
  bool closed() const { return provider_ == nullptr; }
  void close() { provider_.reset(); }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const quillmere_dat::Provider> provider_;
};

void bind_errors(py::module_& m);
void bind_containers(py::module_& m);
void bind_records(py::module_& m);
void bind_pack(py::module_& m);
void bind_sql(py::module_& m);

}  // namespace quillmere_py
