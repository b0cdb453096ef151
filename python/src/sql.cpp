// The records as SQL: quillmere.sql writes what dat-tool sql writes, and quillmere.search finds
// what dat-tool search finds. The work runs with the GIL released.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fmt/format.h>

#include "bindings.hpp"
#include "quillmere_dat/quoting.hpp"
#include "quillmere_sql/search.hpp"
#include "quillmere_sql/sql_export.hpp"
#include "quillmere_tools/output_file.hpp"

namespace quillmere_py {

namespace {

using quillmere_dat::ErrorChain;

py::dict sql(const Container& self, const std::filesystem::path& path, const std::optional<std::string>& ns,
             py::handle jobs_value) {
  const unsigned jobs = jobs_arg(jobs_value);
  auto provider = self.provider();
  quillmere_dat::ChainResult<quillmere_sql::ExportCounts> counts;
  {
    py::gil_scoped_release release;
    counts = [&]() -> quillmere_dat::ChainResult<quillmere_sql::ExportCounts> {
      // Every failure on this path gets the same outer context, so the message starts with the
      // quoted output path.
      const auto failed = [&](ErrorChain e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to write {}", quillmere_dat::quoted(path))));
      };
      const quillmere_tools::InputFile input(self.path(), provider->file_descriptor());
      auto file = quillmere_tools::PendingFile::create(path, {.input = &input});
      if (!file) return failed(ErrorChain::from_io(file.error()));
      // An empty temporary path means the output is not a regular file; an SQLite database needs
      // one, so the call stops before writing.
      if (file->temp_path().empty())
        return failed(ErrorChain::msg("An SQLite database is written to a regular file, not a device, pipe or socket"));
      // The database is built at the temporary path and reaches `path` only through commit below,
      // which gives the whole-or-nothing result.
      auto written = quillmere_sql::write_database(
          provider->container(), self.path(), file->temp_path(),
          {self.path().string(), fmt::format("quillmere-tools {}", QM_VERSION)},
          {.walk = {.ns = ns_arg(ns)}, .jobs = jobs});
      // Returning before commit means the target at `path` is never replaced by a partial
      // database.
      if (!written) return failed(std::move(written).error());
      // A failed commit is reported through the same context as a failed write.
      if (auto c = file->commit(); !c) return failed(ErrorChain::from_io(c.error()));
      return written;
    }();
  }
  // Unwrapped with the GIL held again, so a failure raises the translated quillmere exception.
  const auto& n = unwrap(std::move(counts));
  py::dict out;
  out["entries"] = n.entries;
  out["records"] = n.records;
  out["errors"] = n.errors;
  return out;
}

py::list search(py::handle source, const std::string& query, const std::optional<std::string>& kind,
                std::uint64_t limit, const std::optional<std::string>& ns, py::handle jobs_value) {
  // The query is checked before any indexing, so a malformed one costs no work, and its text is
  // quoted in the ValueError.
  if (auto e = quillmere_sql::query_error(query))
    throw py::value_error(fmt::format("'{}' is not a search query: {}", query, *e));
  // limit is unsigned, so 0 is the only too-small value that gets this far.
  if (limit == 0) throw py::value_error("limit must be at least 1");
  const unsigned jobs = jobs_arg(jobs_value);
  std::optional<quillmere_dat::ChainResult<std::vector<quillmere_sql::SearchHit>>> hits;
  // An open container is indexed from its entries on the spot; any other source is cast to a path
  // and opened as a database that sql wrote.
  if (py::isinstance<Container>(source)) {
    // The provider and the shown path are taken before the GIL is released, while the Python
    // object may still be touched.
    auto provider = source.cast<const Container&>().provider();
    const auto shown = source.cast<const Container&>().path();
    py::gil_scoped_release release;
    auto index = quillmere_sql::SearchIndex::index_container(provider->container(), shown,
                                                            {.walk = {.ns = ns_arg(ns)}, .jobs = jobs});
    // An indexing error is turned into the search result's type, so both branches end in the one
    // unwrap below.
    hits = index ? index->search(query, {.kind = kind, .limit = limit})
                 : quillmere_dat::ChainResult<std::vector<quillmere_sql::SearchHit>>(std::unexpected(index.error()));
  } else {
    // The cast happens with the GIL held; a source that is neither a container nor a path raises
    // here.
    const auto path = source.cast<std::filesystem::path>();
    py::gil_scoped_release release;
    auto index = quillmere_sql::SearchIndex::open_database(path);
    hits = index ? index->search(query, {.kind = kind, .limit = limit})
                 : quillmere_dat::ChainResult<std::vector<quillmere_sql::SearchHit>>(std::unexpected(index.error()));
  }
  py::list out;
  // The hits keep the order the search returned, which is best first.
  for (const auto& h : unwrap(std::move(*hits))) {
    py::dict hit;
    hit["kind"] = h.kind;
    hit["id"] = h.id;
    hit["field"] = h.field;
    hit["snippet"] = h.snippet;
    out.append(hit);
  }
  return out;
}

}  // namespace

void bind_sql(py::module_& m) {
  m.def("sql", &sql, py::arg("container"), py::arg("path"), py::kw_only(), py::arg("namespace") = py::none(),
        py::arg("jobs") = py::none(),
        "Writes the container's entries and decoded records into the SQLite database `path`, as dat-tool sql "
        "does (whole or not at all), and returns the counts {\"entries\", \"records\", \"errors\"}; entries "
        "whose records do not decode are in its errors table.");
  m.def("search", &search, py::arg("source"), py::arg("query"), py::kw_only(), py::arg("kind") = py::none(),
        py::arg("limit") = 20, py::arg("namespace") = py::none(), py::arg("jobs") = py::none(),
        "Full-text search (FTS5 syntax) over the decoded records' text of `source`, an open container or "
        "the path of a database sql wrote: dicts {\"kind\", \"id\", \"field\", \"snippet\"}, best first, as "
        "dat-tool search prints them. A malformed query raises ValueError.");
}

}  // namespace quillmere_py
