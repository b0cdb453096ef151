// Arguments as Python users expect them checked: TypeError for a wrong type, ValueError for a
// value out of range or text that is not a file ID.
#include <fmt/format.h>

#include "bindings.hpp"
#include "quillmere_dat/pipeline.hpp"

namespace quillmere_py {

// bool is refused first because it is an int subclass that PyIndex_Check accepts; any other type
// with __index__ is let through.
std::uint32_t u32_arg(py::handle value, const char* what) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::type_error(fmt::format("{} must be an int, not {}", what,
                                     std::string(py::str(value.get_type().attr("__name__")))));
  // PyNumber_Index returns a new reference, stolen so it is released on every exit; a null means
  // __index__ raised.
  auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  // A value beyond long long sets overflow rather than an error, so 2**70 reaches the range check
  // below and raises ValueError, not OverflowError.
  const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Both -1 and 0x100000000 fail here, naming the argument and the value.
  if (overflow != 0 || v < 0 || v > 0xFFFF'FFFFll)
    throw py::value_error(fmt::format("{} {} is outside 0 to 0xFFFFFFFF", what, std::string(py::str(number))));
  return static_cast<std::uint32_t>(v);
}

std::uint32_t file_id_arg(py::handle value) {
  if (!py::isinstance<py::str>(value)) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
      throw py::type_error(fmt::format("file ID must be an int or a str, not {}",
                                       std::string(py::str(value.get_type().attr("__name__")))));
    return u32_arg(value, "file ID");
  }
  // Text is parsed as the command line reads it, and the parse error's message becomes the
  // ValueError's.
  auto parsed = quillmere_dat::parse_id_auto(value.cast<std::string>());
  if (!parsed) throw py::value_error(parsed.error().message());
  return *parsed;
}

unsigned jobs_arg(py::handle value) {
  // None means the library's default thread count.
  if (value.is_none()) return quillmere_dat::default_jobs();
  const std::uint32_t jobs = u32_arg(value, "jobs");
  if (jobs == 0) throw py::value_error("jobs must be at least 1");
  return jobs;
}

}  // namespace quillmere_py
