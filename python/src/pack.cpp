// Writing: quillmere.pack builds an archive through the library's writer, whole or not at all,
// as qma-pack does.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fmt/format.h>

#include "bindings.hpp"
#include "quillmere_dat/archive/writer.hpp"
#include "quillmere_tools/pack.hpp"

namespace quillmere_py {

namespace {

// A copy of a bytes-like object's contents.
std::vector<std::uint8_t> payload_arg(py::handle data) {
  // A str fails here because str has no buffer protocol, so text must be encoded first; the
  // message names the type, e.g. "not str".
  if (!PyObject_CheckBuffer(data.ptr()))
    throw py::type_error(fmt::format("entry data must be bytes-like, not {}",
                                     std::string(py::str(data.get_type().attr("__name__")))));
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes; on failure the Python error is already
  // pending.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  // The bytes are copied, so the buffer can be released at once and the GIL-free write never
  // touches a Python object.
  std::vector<std::uint8_t> out(bytes, bytes + view.len);
  PyBuffer_Release(&view);
  return out;
}

std::size_t pack(const std::filesystem::path& path, const py::iterable& entries, bool compress,
                 const std::optional<std::string>& ns, py::handle jobs_value) {
  const unsigned jobs = jobs_arg(jobs_value);
  // Worked out once from the output path and shared by every entry that has no namespace of its
  // own.
  const std::string default_ns = ns ? *ns : std::string(quillmere_tools::pack_namespace_for(path));
  quillmere_dat::archive::QmaWriter writer;
  writer.set_compress(compress);
  for (const py::handle item : entries) {
    // Only real tuples of 3 or 4 items pass; a list of the same items raises TypeError.
    if (!py::isinstance<py::tuple>(item) || (py::len(item) != 3 && py::len(item) != 4))
      throw py::type_error("each entry is a tuple (id, type, data) or (id, type, data, namespace)");
    const auto t = py::reinterpret_borrow<py::tuple>(item);
    const std::uint32_t id = file_id_arg(t[0]);
    const std::uint32_t type = u32_arg(t[1], "type");
    auto payload = payload_arg(t[2]);
    std::string entry_ns = default_ns;
    if (t.size() == 4) {
      if (!py::isinstance<py::str>(t[3])) throw py::type_error("an entry's namespace must be a str");
      entry_ns = t[3].cast<std::string>();
    }
    // A rejected entry raises here, before anything is written, so a failure in the loop leaves no
    // file behind.
    unwrap(writer.add(entry_ns, id, type, std::move(payload)));
  }
  const std::size_t count = writer.entry_count();
  // The result is kept in an optional so that it outlives the GIL-free block; unwrap, which builds
  // Python exceptions, runs only after the GIL is held again.
  std::optional<quillmere_dat::ChainResult<void>> written;
  {
    py::gil_scoped_release release;
    written.emplace(quillmere_tools::write_archive_whole(writer, path, jobs));
  }
  unwrap(std::move(*written));
  return count;
}

}  // namespace

void bind_pack(py::module_& m) {
  m.def("pack", &pack, py::arg("path"), py::arg("entries"), py::kw_only(), py::arg("compress") = true,
        py::arg("namespace") = py::none(), py::arg("jobs") = py::none(),
        "Writes a QMA archive at `path` from `entries`, tuples (id, type, data) or (id, type, data, "
        "namespace), and returns how many it holds. Entries without a namespace take `namespace`, else "
        "the one qma-pack gives (\"eor/cell\" when the file name contains \"cell\", else \"eor/portal\"). "
        "With `compress` each payload is stored zstd-compressed where that is shorter, compressed on "
        "`jobs` threads (default: the CPUs this process may run on). The archive "
        "appears whole or not at all; every payload is held in memory until it is written.");
}

}  // namespace quillmere_py
