// The module `quillmere`: the containers and records of the libraries as Python objects.
#include "bindings.hpp"

#include <new>

#include "quillmere_dat/sha256.hpp"

PYBIND11_MODULE(quillmere, m) {
  // Before any thread hashes: a failed setup is an import error here, not a crash later.
  if (!quillmere_dat::prepare_sha256()) throw std::bad_alloc();
  m.doc() =
      "DAT databases and QMA archives from Python: open a container, walk its entries, read payloads "
      "and decoded records, write archives. Errors are quillmere.Error subclasses carrying dat-tool's "
      "messages; file reads and decompression release the GIL, so threads overlap.";
  m.attr("__version__") = QM_VERSION;
  quillmere_py::bind_errors(m);
  quillmere_py::bind_containers(m);
  quillmere_py::bind_records(m);
  quillmere_py::bind_pack(m);
  quillmere_py::bind_sql(m);
}
