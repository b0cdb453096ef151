// Library errors as Python exceptions, translated in one place: one class per kind of library
// error, the tool's message as the exception's text, and each cause chained as __cause__.
#include <array>
#include <string_view>

#include "bindings.hpp"

namespace quillmere_py {

namespace {

using Kind = quillmere_dat::DatError::Kind;

// One row of the table that bind_errors walks: the library kind, the class name inside the module,
// an optional second built-in base and the class docstring.
struct KindClass {
  Kind kind;
  const char* name;
  PyObject* also;  // a built-in base beside quillmere.Error, or null
  const char* doc;
};

PyObject* g_error = nullptr;  // quillmere.Error; the classes live as long as the module
// Indexed by a Kind's numeric value, so every Kind must convert to an index below 12; bind_errors
// fills it and raise reads it, so no error can be translated before bind_errors has run.
std::array<PyObject*, 12> g_kind_classes{};

// The dotted name makes the class report quillmere as its module, while the module attribute uses
// the bare name; the new reference is never released, and that is what keeps the class alive for
// the globals.
PyObject* new_class(py::module_& m, const char* name, const char* doc, py::tuple bases) {
  const std::string qualified = std::string("quillmere.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  // A null result means Python already holds the pending error, which error_already_set carries
  // out.
  if (!cls) throw py::error_already_set();
  m.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

// An exception instance of `cls` with `message`, its __cause__ the rest of `chain` from `next`.
py::object exception(PyObject* cls, const std::string& message, const std::vector<std::string>& chain,
                     std::size_t next) {
  py::object exc = py::reinterpret_borrow<py::object>(cls)(message);
  // Only the head takes the kind's class; each cause is a plain quillmere.Error, e.g. chain ["a",
  // "b", "c"] with next 1 gives X("a") caused by Error("b") caused by Error("c").
  if (next < chain.size()) {
    py::object cause = exception(g_error, chain[next], chain, next + 1);
    // release() gives up this object's reference, so the stolen one is not decremented a second
    // time.
    PyException_SetCause(exc.ptr(), cause.release().ptr());  // steals the reference
  }
  return exc;
}

void raise(const quillmere_dat::ErrorChain& err) {
  PyObject* cls = g_error;
  // A chain without a kind is raised as the base class itself.
  if (err.kind) cls = g_kind_classes[static_cast<std::size_t>(*err.kind)];
  // chain.front() needs a non-empty chain; its first message becomes the exception text.
  py::object exc = exception(cls, err.chain.front(), err.chain, 1);
  // Setting the type and the instance leaves the exception pending, so the translator returns
  // normally and pybind11 raises what is set.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

}  // namespace

void bind_errors(py::module_& m) {
  g_error = new_class(m, "Error",
                      "Base class of the errors the libraries report; the text is the message dat-tool "
                      "prints, the causes follow as __cause__.",
                      py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)));
  const std::array<KindClass, 12> kinds = {{
      {Kind::Io, "IoError", PyExc_OSError, "An input or output error (\"IO error: ...\")."},
      {Kind::BinRead, "BinReadError", nullptr, "A record that does not decode (\"Binary read error: ...\")."},
      {Kind::NotFound, "NotFound", PyExc_LookupError, "A file ID the container does not hold."},
      {Kind::DuplicateId, "DuplicateId", nullptr, "A file ID given twice."},
      {Kind::DuplicateNamespacedId, "DuplicateNamespacedId", nullptr, "A file ID given twice in one namespace."},
      {Kind::InvalidMagic, "InvalidMagic", nullptr, "A file that is not of the format it is opened as."},
      {Kind::UnsupportedVersion, "UnsupportedVersion", nullptr, "An archive of a version this library does not read."},
      {Kind::InvalidNamespace, "InvalidNamespace", PyExc_ValueError,
       "A namespace label that is not valid, given or stored."},
      {Kind::Corruption, "Corruption", nullptr, "A container whose structures contradict each other."},
      {Kind::DecompressionFailed, "DecompressionFailed", nullptr, "A compressed payload that does not decompress."},
      {Kind::PathError, "PathError", PyExc_OSError, "A file that cannot be opened."},
      {Kind::Other, "OtherError", nullptr, "Any other library error (\"Other error: ...\")."},
  }};
  for (const auto& k : kinds) {
    py::tuple bases = k.also ? py::make_tuple(py::reinterpret_borrow<py::object>(g_error),
                                              py::reinterpret_borrow<py::object>(k.also))
                             : py::make_tuple(py::reinterpret_borrow<py::object>(g_error));
    g_kind_classes[static_cast<std::size_t>(k.kind)] = new_class(m, k.name, k.doc, bases);
  }

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Exceptions other than ChainError leave the lambda unhandled, which lets pybind11 try its
      // other translators.
      if (p) std::rethrow_exception(p);
    } catch (const ChainError& e) {
      raise(e.chain);
    }
  });
}

}  // namespace quillmere_py
