// Containers: quillmere.open, the Container object, its entries, payloads, native files and the
// verify walk. Every file read, decompression and walk runs with the GIL released.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bindings.hpp"
#include "quillmere_dat/container_hash.hpp"
#include "quillmere_dat/entry_walk.hpp"
#include "quillmere_dat/file_type.hpp"
#include "quillmere_dat/verify.hpp"
#include "quillmere_store/version_container.hpp"
#include "quillmere_tools/native.hpp"

namespace quillmere_py {

namespace {

using quillmere_dat::ErrorChain;
using quillmere_dat::Provider;
using quillmere_dat::archive::ResourceNamespace;

// Entries are named tuples, which pandas and the csv module take as they are. They are made the
// way tuple.__new__ makes them, in C, so iterating a million costs little more than the loop.
struct FieldDoc {
  const char* name;
  const char* doc;
};
// The order here is the tuple order make_entry fills by index 0 to 7; reordering one without the
// other puts values under the wrong field names.
constexpr FieldDoc kEntryFields[] = {
    {"id", "File ID."},
    {"type", "Type code: the DAT classification of the ID, or the archive record's type ID."},
    {"type_label", "Label of the type code, such as 'Texture (DDS/JPG)'; 'Unknown' for codes that name no type."},
    {"size", "Payload size as the directory or index records it (for a compressed DAT entry, the stored size)."},
    {"offset", "Position of the payload in the file (a DAT entry's first block)."},
    {"flags", "A DAT entry's bit flags, or an archive record's flags byte."},
    {"namespace", "The archive namespace, or the DAT dataset's label (None when the dataset names none)."},
    {"compressed", "Whether the payload is stored compressed."},
};
// The order matches the indexes hash sets, 0 to 5.
constexpr FieldDoc kHashFields[] = {
    {"namespace", "The entry's namespace (for a DAT entry its dataset's label, or None)."},
    {"id", "File ID."},
    {"type", "Type code, as in the entry list."},
    {"path", "Where unpack writes the entry: '{ID:08X}.{TYPE:X}', in a folder per namespace when there are several."},
    {"size", "Payload size in bytes, decompressed."},
    {"sha256", "SHA-256 of the payload in 64 lower-case hexadecimal digits."},
};
// The order matches the indexes verify sets, 0 to 2.
constexpr FieldDoc kDamagedFields[] = {
    {"namespace", "The entry's namespace (for a DAT entry its dataset's label, or None)."},
    {"id", "File ID."},
    {"message", "What is wrong with it, as verify prints it."},
};

// Set once by bind_containers; the functions that build tuples dereference them, so none may run
// before binding.
PyTypeObject* g_entry_type = nullptr;
PyTypeObject* g_damaged_type = nullptr;
PyTypeObject* g_hash_type = nullptr;

// Builds the type with collections.namedtuple, so it acts as a Python named tuple, then gives the
// type and each field property its doc string and adds the type to the module.
template <std::size_t N>
PyTypeObject* new_tuple_type(py::module_& m, const char* name, const char* doc, const FieldDoc (&fields)[N]) {
  py::list names;
  for (const auto& f : fields) names.append(f.name);
  // module sets the type's __module__ to quillmere, so repr and pickling name that module instead
  // of collections.
  py::object type = py::module_::import("collections").attr("namedtuple")(name, names, py::arg("module") = "quillmere");
  type.attr("__doc__") = doc;
  for (const auto& f : fields) type.attr(f.name).attr("__doc__") = f.doc;
  m.add_object(name, type);
  return reinterpret_cast<PyTypeObject*>(type.release().ptr());  // the module keeps it, and so do we
}

// A new instance of a named tuple type with `n` fields, each to be set once with set_field.
py::object new_tuple(PyTypeObject* type, Py_ssize_t n) {
  // tp_alloc returns a tuple whose n slots are all null; every slot must be filled with set_field
  // before the object reaches Python code.
  auto obj = py::reinterpret_steal<py::object>(type->tp_alloc(type, n));
  if (!obj) throw py::error_already_set();
  return obj;
}
// Sets field `i`, taking over `value`.
void set_field(PyObject* tuple, Py_ssize_t i, PyObject* value) {
  // A null value means its constructor raised; the slot stays null and the tuple is discarded as
  // the exception propagates.
  if (!value) throw py::error_already_set();
  // PyTuple_SET_ITEM steals the reference and checks neither the index nor a previous item, so
  // each slot is set exactly once.
  PyTuple_SET_ITEM(tuple, i, value);
}
// Returns a new strong reference for set_field to take over, leaving the handle's own untouched.
PyObject* new_ref(py::handle h) {
  Py_INCREF(h.ptr());
  return h.ptr();
}
PyObject* new_bool(bool b) { return new_ref(b ? Py_True : Py_False); }

py::object make_entry(std::uint32_t id, std::uint32_t type, py::handle label, std::uint64_t size,
                      std::uint64_t offset, std::uint32_t flags, py::handle ns, bool compressed) {
  // label and ns are borrowed handles from the iterator's caches, so each gets its own reference
  // before the tuple takes it.
  py::object entry = new_tuple(g_entry_type, 8);
  PyObject* e = entry.ptr();
  set_field(e, 0, PyLong_FromUnsignedLong(id));
  set_field(e, 1, PyLong_FromUnsignedLong(type));
  set_field(e, 2, new_ref(label));
  set_field(e, 3, PyLong_FromUnsignedLongLong(size));
  set_field(e, 4, PyLong_FromUnsignedLongLong(offset));
  set_field(e, 5, PyLong_FromUnsignedLong(flags));
  set_field(e, 6, new_ref(ns));
  set_field(e, 7, new_bool(compressed));
  return entry;
}

// The payload as bytes; a large one is copied with the GIL released, into an object no other
// thread can see yet.
py::bytes to_bytes(std::span<const std::uint8_t> data) {
  // Allocates the bytes object at the exact size without contents, so the payload is copied once,
  // straight into it.
  auto out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
  if (!out) throw py::error_already_set();
  char* dst = PyBytes_AS_STRING(out.ptr());
  // From 1 MiB (1 << 20 = 1048576 bytes) on, the copy runs with the GIL released; smaller payloads
  // are copied while holding it.
  if (data.size() >= (1u << 20)) {
    py::gil_scoped_release release;
    std::memcpy(dst, data.data(), data.size());
  } else if (!data.empty()) {
    std::memcpy(dst, data.data(), data.size());
  }
  return out;
}

// Walks the entries in list's order through the library's walk, taking its items a batch at a
// time: the per-entry cost is the Python object alone.
class EntryIterator {
 public:
  EntryIterator(const Container& container, std::shared_ptr<const Provider> provider)
      : container_(container), provider_(std::move(provider)), items_(kBatch) {
    // A walk that fails to open raises from the iter() call itself, before any entry is produced.
    auto walk = quillmere_dat::EntryWalk::open(provider_->container(), container.path(), {.salvage = true});
    walk_.emplace(unwrap(std::move(walk)));
  }

  py::object next() {
    // Checked on each step because close() may come between two steps, while the iterator's own
    // provider reference would keep reading.
    if (container_.closed()) throw py::value_error("I/O operation on a closed container");
    // Once the batch is used up, up to kBatch items are fetched into items_, reusing its storage.
    if (at_ == count_) {
      if (done_) throw py::stop_iteration();
      quillmere_dat::ChainResult<std::size_t> taken;
      {
        // The walk may read its next block: other threads run meanwhile.
        py::gil_scoped_release release;
        taken = walk_->next_items(items_);
      }
      if (!taken || *taken == 0) done_ = true;
      at_ = 0;
      // The GIL is back before unwrap, so a walk error is raised while holding it.
      count_ = unwrap(std::move(taken));
      // A batch of zero items means the walk is exhausted.
      if (count_ == 0) throw py::stop_iteration();
    }
    const quillmere_dat::WalkItem& walked = items_[at_++];
    // A record whose namespace cannot be resolved ends the iteration: with at_ moved to count_ and
    // done_ set, a later next() raises StopIteration instead of going past the failure.
    if (walked.namespace_error) {
      done_ = true;
      at_ = count_;
      fail(*walked.namespace_error);
    }
    const auto& e = walked.entry;
    // Whether the payload is compressed is asked of the container, not read from the walked entry.
    return make_entry(e.id, e.type, label(e.type), e.size, e.offset, e.flags, namespace_label(e.group),
                      provider_->container().compressed(e));
  }

 private:
  // Items fetched per GIL release.
  static constexpr std::size_t kBatch = 256;

  // Runs of entries share a type and a namespace: the last of each is kept at hand.
  py::handle label(std::uint32_t type) {
    // A null last_label_ means nothing is cached yet, so a first type of 0 is not taken for a hit
    // on the initial last_type_.
    if (last_label_ && type == last_type_) return last_label_;
    // try_emplace adds an empty object only for an unseen type, which is then filled; types 7, 7,
    // 9, 7 build two strings and consult the map three times.
    auto [it, fresh] = labels_.try_emplace(type);
    if (fresh) it->second = py::str(std::string(quillmere_dat::type_label(type)));
    last_type_ = type;
    last_label_ = it->second;
    return it->second;
  }
  // Each namespace's label is made once.
  py::handle namespace_label(std::uint32_t group) {
    if (last_namespace_ && group == last_group_) return last_namespace_;
    last_group_ = group;
    auto [it, fresh] = namespaces_.try_emplace(group);
    if (fresh) {
      // group indexes namespaces() directly, so it must be within that list; a group without a
      // label maps to None.
      const auto& ns = provider_->container().namespaces()[group].ns;
      it->second = ns ? py::object(py::str(std::string(ns->as_str()))) : py::object(py::none());
    }
    last_namespace_ = it->second;
    return it->second;
  }

  const Container& container_;  // kept alive by the iterator's reference to it
  std::shared_ptr<const Provider> provider_;
  std::optional<quillmere_dat::EntryWalk> walk_;
  std::vector<quillmere_dat::WalkItem> items_;
  std::size_t at_ = 0, count_ = 0;  // the next item of items_ and how many it holds
  bool done_ = false;
  std::unordered_map<std::uint32_t, py::object> labels_;
  std::unordered_map<std::uint32_t, py::object> namespaces_;
  // Borrowed from the maps above, which keep them alive.
  std::uint32_t last_type_ = 0, last_group_ = 0;
  py::handle last_label_, last_namespace_;
};

py::bytes read(const Container& self, py::handle id, const std::optional<std::string>& ns) {
  // The ID is checked first, so a bad argument raises TypeError or ValueError even on a closed
  // container.
  const std::uint32_t file_id = file_id_arg(id);
  auto provider = self.provider();
  quillmere_dat::DatResult<std::vector<std::uint8_t>> payload;
  {
    py::gil_scoped_release release;
    // ns_arg turns None into no namespace; the fetch and its decompression run without the GIL.
    payload = provider->get_file_in_namespace(ns_arg(ns), file_id);
  }
  // The result is kept and unwrapped outside the released block, because to_bytes and raising the
  // error to Python both need the GIL.
  return to_bytes(unwrap(std::move(payload)));
}

py::tuple extract(const Container& self, py::handle id, const std::optional<std::string>& ns) {
  namespace native = quillmere_tools::native;
  const std::uint32_t file_id = file_id_arg(id);
  auto provider = self.provider();
  std::vector<std::uint8_t> payload, built;
  std::optional<quillmere_dat::ChainResult<native::NativeFile>> file;
  {
    py::gil_scoped_release release;
    auto fetched = provider->get_file_in_namespace(ns_arg(ns), file_id);
    if (!fetched) {
      // A fetch error is turned into a chain, so both kinds of failure are unwrapped the same way
      // once the GIL is back.
      file.emplace(std::unexpected(ErrorChain::from(fetched.error())));
    } else {
      payload = std::move(*fetched);
      file.emplace(native::native_file(file_id, payload, payload.size()));
      // Only a WAV file differs from the tail of the payload.
      if (*file && !(*file)->head.empty()) built = (*file)->bytes(payload);
    }
  }
  const auto form = unwrap(std::move(*file));
  const py::str name(native::native_file_name(file_id, form.form));
  // With no head, the file is the payload from body_offset on, handed over without building a copy
  // first; otherwise the bytes built while the GIL was released are used.
  if (form.head.empty()) return py::make_tuple(name, to_bytes(std::span(payload).subspan(form.body_offset)));
  return py::make_tuple(name, to_bytes(built));
}

// Damage is gathered as plain C++ values while the GIL is released and becomes DamagedEntry tuples
// only once the GIL is back.
py::list verify(const Container& self, const std::optional<std::string>& ns, py::handle jobs_value) {
  const unsigned jobs = jobs_arg(jobs_value);
  struct Damage {
    std::optional<std::string> ns;
    std::uint32_t id;
    std::string message;
  };
  auto provider = self.provider();
  std::vector<Damage> found;
  quillmere_dat::ChainResult<quillmere_dat::VerifyCounts> walked;
  {
    py::gil_scoped_release release;
    // start and advance do nothing, since this call reports no progress, and checked is left
    // empty.
    const quillmere_dat::VerifyObserver observer{
        .start = [](const quillmere_dat::EntryWalk&) -> quillmere_dat::ChainResult<void> { return {}; },
        .damaged =
            [&](std::optional<std::string_view> label, std::uint32_t id, const std::string& message) {
              // The label is copied into a string, because the view is only lent for the call.
              found.push_back({label ? std::optional<std::string>(*label) : std::nullopt, id, message});
            },
        .advance = [](std::uint64_t) {},
        .checked = {},
    };
    walked = quillmere_dat::verify_container(provider->container(), self.path(), {.ns = ns_arg(ns)}, jobs, observer);
  }
  // A walk error raises here, and whatever damage was already collected is discarded.
  unwrap(std::move(walked));
  py::list out;
  for (const auto& d : found) {
    py::object item = new_tuple(g_damaged_type, 3);
    // None when the entry has no namespace label.
    set_field(item.ptr(), 0, d.ns ? py::str(*d.ns).release().ptr() : new_ref(Py_None));
    set_field(item.ptr(), 1, PyLong_FromUnsignedLong(d.id));
    set_field(item.ptr(), 2, py::str(d.message).release().ptr());
    out.append(item);
  }
  return out;
}

py::list hash(const Container& self, const std::optional<std::string>& ns, py::handle jobs_value) {
  struct Hashed {
    std::optional<std::string> ns;
    std::uint32_t id, type;
    std::string path;
    std::uint64_t size;
    std::string sha256;
  };
  const unsigned jobs = jobs_arg(jobs_value);
  auto provider = self.provider();
  std::vector<Hashed> found;
  std::optional<quillmere_dat::ChainResult<void>> walked;
  {
    py::gil_scoped_release release;
    const quillmere_dat::HashObserver observer{
        .start = [](std::uint64_t) {},
        .hashed = [&](const quillmere_dat::WalkItem& e, const std::string& path,
                      const quillmere_dat::EntryDigest& hashed) -> quillmere_dat::ChainResult<void> {
          // The digest is turned into hex here, still without the GIL, so the loop below only
          // builds Python objects.
          found.push_back({e.ns ? std::optional<std::string>(e.ns->as_str()) : std::nullopt, e.entry.id, e.entry.type,
                           path, hashed.size, quillmere_dat::to_hex(hashed.digest)});
          return {};
        },
    };
    walked.emplace(quillmere_dat::hash_container(provider->container(), self.path(), {.ns = ns_arg(ns)}, jobs, observer));
  }
  // A walk error raises here, discarding the digests already gathered.
  unwrap(std::move(*walked));
  py::list out;
  for (const auto& h : found) {
    // Fields are set in kHashFields order: namespace, id, type, path, size, sha256.
    py::object item = new_tuple(g_hash_type, 6);
    set_field(item.ptr(), 0, h.ns ? py::str(*h.ns).release().ptr() : new_ref(Py_None));
    set_field(item.ptr(), 1, PyLong_FromUnsignedLong(h.id));
    set_field(item.ptr(), 2, PyLong_FromUnsignedLong(h.type));
    set_field(item.ptr(), 3, py::str(h.path).release().ptr());
    set_field(item.ptr(), 4, PyLong_FromUnsignedLongLong(h.size));
    set_field(item.ptr(), 5, py::str(h.sha256).release().ptr());
    out.append(item);
  }
  return out;
}

// Groups without a label are skipped, so a DAT database whose dataset has no label gives an empty
// list.
py::list namespaces(const Container& self) {
  auto provider = self.provider();
  py::list out;
  for (const auto& group : provider->container().namespaces())
    if (group.ns) out.append(py::str(std::string(group.ns->as_str())));
  return out;
}

}  // namespace

// Returns a copy of the shared pointer, so the caller keeps the provider alive even if close()
// follows.
std::shared_ptr<const Provider> Container::provider() const {
  if (!provider_) throw py::value_error("I/O operation on a closed container");
  return provider_;
}

void bind_containers(py::module_& m) {
  // The tuple types are made first, since the iterator and the methods bound below build their
  // results through these globals.
  g_entry_type = new_tuple_type(m, "Entry", "One entry of a container, as list shows it.", kEntryFields);
  g_damaged_type = new_tuple_type(m, "DamagedEntry", "A damaged entry as verify reports it.", kDamagedFields);
  g_hash_type = new_tuple_type(m, "EntryHash", "An entry's digest as hash reports it.", kHashFields);

  // __iter__ returns the object itself, as Python's iterator protocol expects of an iterator.
  py::class_<EntryIterator>(m, "_EntryIterator")
      .def("__iter__", [](EntryIterator& it) -> EntryIterator& { return it; })
      .def("__next__", &EntryIterator::next);

  py::class_<Container>(m, "Container",
                        "An open DAT database or QMA archive. Made by quillmere.open; usable as a context "
                        "manager, which closes it on leaving.")
      .def_property_readonly(
          "path", [](const Container& c) { return c.path(); }, "The path it was opened from.")
      .def_property_readonly(
          "kind", [](const Container& c) { return std::string(c.provider()->kind_label()); },
          "\"DAT\" for a DAT database, \"QMA\" for an archive.")
      .def_property_readonly("namespaces", &namespaces,
                             "The archive's namespace labels in index order; for a DAT database its dataset's "
                             "label, or none.")
      .def_property_readonly("closed", &Container::closed, "Whether close() was called.")
      .def("__len__", [](const Container& c) { return c.provider()->file_count(); },
           "The number of entries: the directory's for a DAT database, the header's count for an archive.")
      .def(
          "__iter__",
          [](const Container& c) { return EntryIterator(c, c.provider()); }, py::keep_alive<0, 1>(),
          "The entries as list shows them: a DAT database's by ascending ID, an archive's in index order. "
          "An archive record that cannot be read or names no valid namespace raises when it is reached.")
      .def("read", &read, py::arg("id"), py::arg("namespace") = py::none(),
           "The payload of file `id`, decompressed, as export writes it. `namespace` chooses among an "
           "archive's namespaces (a DAT database ignores it). Raises NotFound for a missing ID.")
      .def("extract", &extract, py::arg("id"), py::arg("namespace") = py::none(),
           "The file extract writes for `id`, as (default file name, bytes): a JPEG texture's image data "
           "(.jpg), a sound as WAV (.wav), anything else unchanged (.bin).")
      .def("verify", &verify, py::arg("namespace") = py::none(), py::kw_only(), py::arg("jobs") = py::none(),
           "Reads and checks every entry (of one namespace when given) on `jobs` threads (default: the "
           "CPUs this process may run on) and returns the damaged ones as verify reports them, in entry "
           "order; an empty list when all are sound.")
      .def("hash", &hash, py::arg("namespace") = py::none(), py::kw_only(), py::arg("jobs") = py::none(),
           "The SHA-256 of every entry's payload (of one namespace when given) as the hash command computes "
           "it, in its order and under unpack's paths, hashed on `jobs` threads (default: the CPUs this "
           "process may run on). A payload that cannot be read raises; so does an archive index that does "
           "not rise strictly.")
      .def("close", &Container::close, "Closes the file; a read running in another thread finishes first.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Container& c, py::args) { c.close(); })
      .def("__repr__", [](const Container& c) {
        // The path's quoting goes through Python's repr of its string, so the quotes and escapes
        // match what Python shows.
        const std::string path = py::repr(py::str(py::cast(c.path())));
        if (c.closed()) return fmt::format("<quillmere.Container {} (closed)>", path);
        // Kind and entry count are read only while the container is open, since provider() raises
        // once it is closed.
        return fmt::format("<quillmere.Container {} {} with {} entries>", c.provider()->kind_label(), path,
                           c.provider()->file_count());
      });

  m.def(
      "open",
      [](const std::filesystem::path& path) {
        std::optional<quillmere_dat::ChainResult<Provider>> opened;
        {
          py::gil_scoped_release release;
          // Opening reads the file, and for a stored version rebuilds it into a temporary file, so
          // it runs without the GIL.
          opened.emplace(Provider::open(path, quillmere_store::container_kinds()));
        }
        // A failed open raises here with the GIL held; on success the Container takes over the
        // provider.
        return Container(path, unwrap(std::move(*opened)));
      },
      py::arg("path"),
      "Opens a DAT database or QMA archive by its extension: \".dat\" and \".qma\" in any case; any other "
      "name opens the same name ending in .qma, else .dat, whichever exists. \"STORE@LABEL\", where STORE "
      "is a version store's folder, opens that stored version, rebuilt into an unnamed temporary file.");
}

}  // namespace quillmere_py
