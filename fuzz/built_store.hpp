#pragma once
// A small version store for the store's fuzz targets: a DAT database (version "p") and an
// archive of two namespaces (version "t") added, made once per process and written afresh for
// each input, which then changes its pack or index bytes; and every store command reading it.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>

#include "built_container.hpp"
#include "commands.hpp"
#include "container_fixtures.hpp"
#include "quillmere_store/store.hpp"

namespace qm_fuzz {

// The store's files by path inside it.
inline const std::map<fs::path, Bytes>& store_files() {
  static const std::map<fs::path, Bytes> files = [] {
    const fs::path dir = fs::temp_directory_path() / ("qm-fuzz-store-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
    qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
    require(static_cast<bool>(quillmere_store::Store::init(dir / "s")), "the store is made");
    auto store = quillmere_store::Store::open(dir / "s");
    require(store && store->add(dir / "portal.dat", {.label = "p"}) && store->add(dir / "two.qma", {.label = "t"}),
            "the versions are added");
    std::map<fs::path, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "s"))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir / "s")] = read_bytes(e.path());
    fs::remove_all(dir);
    return out;
  }();
  return files;
}

// One input's run: the store written afresh into the work folder, and how it is read.
struct StoreRun {
  fs::path dir, store;
  bool json = false;
  unsigned jobs = 1;
};

inline StoreRun start_store_run(FuzzedDataProvider& in) {
  static const WorkDir work;
  StoreRun run{work.clear(), {}, in.ConsumeBool(), in.ConsumeBool() ? 2u : 1u};
  run.store = run.dir / "s";
  fs::create_directories(run.store / "packs");
  for (const auto& [name, bytes] : store_files()) write_bytes(run.store / name, bytes);
  return run;
}

// Runs `sql` on the store's index with `bind` binding its parameters; a failure is the input's.
template <class Bind>
void edit_index(const fs::path& s, const char* sql, Bind&& bind) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((s / "store.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      bind(stmt);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// Every store command on the store, output dropped.
inline void read_store(const StoreRun& run) {
  using namespace dat_tool;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const fs::path& s = run.store;
  (void)run_store_log({s, run.json}, sink);
  (void)run_store_history({s, "0x0E00000E", std::string("eor/portal"), run.json}, sink);
  (void)run_store_history({s, "5", std::nullopt, run.json}, sink);
  for (const char* label : {"p", "t"}) (void)run_store_checkout({s, label, run.dir / (std::string(label) + ".out")}, sink);
  (void)run_store_verify({s, run.jobs}, sink);
  // Versions compared by their recorded walks and digests, and one rebuilt beside one recorded.
  const fs::path p = s.string() + "@p", t = s.string() + "@t";
  (void)run_diff({p, t, std::string("eor/portal"), false, run.json, {}, run.jobs}, sink);
  (void)run_diff({t, t, std::nullopt, false, run.json, {}, run.jobs}, sink);
  (void)run_diff({t, p, std::nullopt, true, run.json, {}, run.jobs}, sink);
  std::fflush(sink);
}

}  // namespace qm_fuzz
