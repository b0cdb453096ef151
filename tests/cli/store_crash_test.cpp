// An add to a store that dies, is interrupted or meets failing I/O at any step leaves the store as
// it was (or, past its commit, with the new version whole); two adds at once both land or one
// fails clearly. A preloaded library (faults/fault_inject.c) kills the tool (SIGKILL), raises
// SIGINT in it, or fails with EIO or ENOSPC the N-th of the calls that can change what is on the
// disk, and fails the N-th of the calls that only read (alone, two in a row, or every one from
// there on), for every N the add reaches. After each run the store is checked through the library
// (its versions, the earlier packs, a checkout of each version against its original's SHA-256,
// verify), then a plain add must land and verify; some crash points are checked from outside too,
// with the built tool and sha256sum.
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <functional>
#include <set>

#include <unistd.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "quillmere_dat/sha256.hpp"
#include "quillmere_store/store.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::TempDir;
using qm_test::ToolRun;
using Bytes = std::vector<std::uint8_t>;

// Every call that can change what is on the disk (and the opens and closes around them), and
// every call that only reads or asks.
constexpr const char* kChangingCalls = "open,write,pwrite,close,rename,mkdir,fsync,fdatasync,unlink,ftruncate,fallocate,linkat,flock";
constexpr const char* kReadingCalls = "read,pread,fstat,stat,lstat,lseek,fcntl,readlink";

std::string sha256_hex(const Bytes& bytes) { return quillmere_dat::to_hex(quillmere_dat::sha256(bytes).value()); }

// Three versions of a small portal database or archive: `b` shares two entries with `a` and
// brings two of its own, `c` brings more again, so every add writes a pack.
Bytes version_file(int which, bool archive) {
  std::vector<qm_test::ArchiveEntry> entries;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto seed = static_cast<std::uint32_t>(i < 2 ? i : i + 10 * which);
    entries.push_back({"eor/portal", 0x06000001 + i, 6, 0, i % 2 ? qm_test::prose(600 + 40 * i, seed) : qm_test::noise(300, seed)});
  }
  if (archive) {
    TempDir scratch;
    qm_test::write_archive_fixture(scratch / "x.qma", entries, true);
    return qm_test::read_file(scratch / "x.qma");
  }
  qm_test::DatBuilder b(1024, 1);
  for (auto& e : entries) b.add(e.file_id, std::move(e.payload), e.file_id == 0x06000002);
  return b.build();
}

// Every field `store log` shows (but the time, for a version added in another run).
std::string describe(const quillmere_store::VersionRecord& v, bool with_time = true) {
  return fmt::format("{} {} {} {} {} [{}] {} {} {} {}/{}/{} {} {} {}", v.id, v.label, v.source_name, v.kind, v.dataset,
                     fmt::join(v.namespaces, ","), v.entries, v.file_size, quillmere_dat::to_hex(v.sha256), v.added,
                     v.removed, v.changed, v.new_entries, v.new_bytes, with_time ? v.added_at : "");
}

// Each entry's history as the store tells it.
std::string histories(const quillmere_store::Store& store) {
  std::string out;
  for (std::uint32_t id = 0x06000001; id <= 0x06000004; ++id) {
    auto h = store.history(std::nullopt, id);
    if (!h) return h.error().message();
    for (const auto& s : h->steps)
      out += fmt::format("{:08X} {} {} {}\n", id, s.label, s.change,
                         s.payload_sha256 ? quillmere_dat::to_hex(*s.payload_sha256) : "no digest");
  }
  return out;
}

// A folder in memory where there is one: a sync there costs nothing, and each run makes several.
// The calls, and so the states a crash can leave, are the same.
fs::path fast_parent() {
  std::error_code ec;
  return ::access("/dev/shm", W_OK | X_OK) == 0 && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::path();
}

// A store holding version `a`, the files of `b` and `c` beside it, and what the store is now. The
// add under test adds `b_file` as `b`: b.dat (or .qma), or a.dat again (every object known, no
// pack).
struct Baseline {
  TempDir dir{fast_parent()};
  std::string b_file;
  std::string extension;
  std::map<std::string, std::string> digests;  // of each file, by the label it is added under
  std::vector<std::string> versions;           // described
  std::uint64_t objects = 0;
  std::string b_version, b_histories;          // as a clean add of `b` leaves them

  explicit Baseline(std::string b = "b.dat") : b_file(std::move(b)), extension(fs::path(b_file).extension()) {
    for (int i = 0; i < 3; ++i) {
      const std::string label(1, static_cast<char>('a' + i));
      const auto bytes = version_file(i, extension == ".qma");
      qm_test::write_file(dir / (label + extension), bytes);
      digests[label] = sha256_hex(bytes);
    }
    digests["b"] = digests[b_file.substr(0, 1)];
    EXPECT_EQ(run_tool({"store", "init", "before"}, dir.path()).status, 0);
    EXPECT_EQ(run_tool({"store", "add", "before", "a" + extension, "--label", "a"}, dir.path()).status, 0);
    auto store = quillmere_store::Store::open(dir / "before");
    const auto all = store->versions().value();
    for (const auto& v : all) versions.push_back(describe(v));
    objects = store->verify(1, {}).value().objects;
    reset();
    EXPECT_EQ(run_tool({"store", "add", "s", b_file, "--label", "b", "-j", "1"}, dir.path()).status, 0);
    auto clean = quillmere_store::Store::open(dir / "s");
    b_version = describe(clean->versions().value().back(), false);
    b_histories = histories(*clean);
  }
  // A fresh copy of the store as `s`.
  void reset() const {
    fs::remove_all(dir / "s");
    fs::copy(dir / "before", dir / "s", fs::copy_options::recursive);
  }
};

enum class Landed { No, Yes, Either };

// The store after an add of `b` that may have died or failed: every earlier version unchanged and
// checking out to its original; nothing else but, where it may have landed, `b` whole; no damage;
// then a plain add of `c` lands and verifies, and packs/ holds only packs.
void expect_intact(const Baseline& base, Landed expect) {
  const fs::path s = base.dir / "s";
  // The earlier versions' packs, byte for byte.
  for (const auto& [name, bytes] : qm_test::files_under(base.dir / "before" / "packs"))
    EXPECT_EQ(qm_test::read_file(s / "packs" / name), bytes) << name;
  auto store = quillmere_store::Store::open(s);
  ASSERT_TRUE(store) << store.error().message();
  auto versions = store->versions();
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_GE(versions->size(), base.versions.size());
  for (std::size_t i = 0; i < base.versions.size(); ++i) EXPECT_EQ(describe((*versions)[i]), base.versions[i]);
  const bool landed = versions->size() > base.versions.size();
  if (expect != Landed::Either) {
    EXPECT_EQ(landed, expect == Landed::Yes);
  }
  ASSERT_LE(versions->size(), base.versions.size() + 1);
  // A version that landed is the one a clean add makes, to each entry's digest.
  if (landed) {
    EXPECT_EQ(describe(versions->back(), false), base.b_version);
    EXPECT_EQ(histories(*store), base.b_histories);
  }
  for (const auto& v : *versions) {
    fs::remove(base.dir / "out.dat");
    auto out = store->checkout(v.label, base.dir / "out.dat", {});
    ASSERT_TRUE(out) << v.label << ": " << out.error().message();
    EXPECT_EQ(sha256_hex(qm_test::read_file(base.dir / "out.dat")), base.digests.at(v.label)) << v.label;
  }
  auto verified = store->verify(1, {});
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->damaged_objects + verified->damaged_versions, 0u);
  if (!landed) {
    EXPECT_EQ(verified->objects, base.objects) << "objects of an add that did not land";
  }

  auto next = store->add(base.dir / ("c" + base.extension), {.label = "c"});
  ASSERT_TRUE(next) << next.error().message();
  auto after = store->verify(1, {});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->versions, versions->size() + 1);
  EXPECT_EQ(after->damaged_objects + after->damaged_versions, 0u);
  // What a run that died left (a pack no row names, a temporary file) is gone.
  std::set<std::string> packs;
  const bool b_packed = landed && !base.b_file.starts_with("a");
  for (std::size_t i = 1; i <= base.versions.size() + b_packed + 1; ++i) packs.insert(fmt::format("{:016x}.pack", i));
  EXPECT_EQ(qm_test::names_in(s / "packs"), packs);
  EXPECT_EQ(qm_test::names_in(s), (std::set<std::string>{"lock", "packs", "store.sqlite"}));
}

struct InjectedRun {
  ToolRun run;
  std::vector<std::string> log;  // the injected call ("NAME N"), or every call when tracing
};

// `call`: "N", "N+K" for the N-th and the K after it, "N+" for every one from the N-th on.
InjectedRun run_injected(const fs::path& cwd, const std::vector<std::string>& args, const std::string& names,
                         const std::string& call, const std::string& how) {
  const fs::path log = cwd / "fault.log";
  fs::remove(log);
  std::string asan = "verify_asan_link_order=0";  // gcc's shared runtime otherwise refuses the preload
  if (const char* outer = std::getenv("ASAN_OPTIONS")) asan = std::string(outer) + ":" + asan;
  std::vector<std::string> argv = {"env", "LD_PRELOAD=" QM_FAULT_INJECT, fmt::format("QM_FAULT={}:{}:{}", names, call, how),
                                   "QM_FAULT_LOG=" + log.string(), "ASAN_OPTIONS=" + asan,
                                   fs::absolute(qm_test::tool_path()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  InjectedRun r{run_program(argv, {}, cwd), {}};
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) r.log.push_back(line);
  fs::remove(log);
  return r;
}

// The add of `b` to `s`.
InjectedRun run_injected(const Baseline& base, const std::string& names, const std::string& call, const std::string& how) {
  return run_injected(base.dir.path(), {"store", "add", "s", base.b_file, "--label", "b", "-j", "1"}, names, call, how);
}

// The calls of `names` a clean add makes, in order.
std::vector<std::string> trace(const Baseline& base, const std::string& names) {
  base.reset();
  auto r = run_injected(base, names, "1", "trace");
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  return r.log;
}

// The add of `b` with the N-th call of `names` (and `more` after it) made to fail `how`, for every
// N up to `calls`.
void sweep(const Baseline& base, const std::string& names, const std::string& how, std::size_t calls,
           std::optional<std::string> more = std::nullopt) {
  const bool killed = how == "kill" || how == "int";
  for (std::size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(fmt::format("{} at call {}{} of {}", how, n, more ? "+" + *more : "", names));
    base.reset();
    auto r = run_injected(base, names, fmt::format("{}{}", n, more ? "+" + *more : ""), how);
    ASSERT_EQ(r.log.size(), 1u) << "the add made fewer calls than traced";
    Landed expect = Landed::Yes;
    if (killed) {
      EXPECT_EQ(r.run.status, 128 + (how == "kill" ? 9 : 2)) << r.run.err;
      // Past the commit the version is there: either is whole.
      expect = Landed::Either;
    } else if (r.run.status != 0) {
      EXPECT_EQ(r.run.status, 1);
      EXPECT_TRUE(r.run.err.starts_with("Error: ")) << r.run.err;
      EXPECT_EQ(r.run.out, "");
      // Only the report of an add that landed can fail after its commit.
      expect = r.run.err.starts_with("Error: Failed to write to standard output") ? Landed::Yes : Landed::No;
    }
    SCOPED_TRACE(fmt::format("the add ended with status {}: {}", r.run.status, r.run.err));
    expect_intact(base, expect);
    if (::testing::Test::HasFailure()) return;  // one story, not hundreds
  }
  EXPECT_GT(calls, 0u);
}

TEST(StoreCrash, AKillAtEveryStepOfAnAddLeavesTheStoreWholeAndTheNextAddLands) {
  Baseline base;
  const auto calls = trace(base, kChangingCalls).size();
  sweep(base, kChangingCalls, "kill", calls);
}

TEST(StoreCrash, AnInterruptAtEveryStepOfAnAddLeavesTheStoreWholeAndTheNextAddLands) {
  Baseline base;
  const auto calls = trace(base, kChangingCalls).size();
  sweep(base, kChangingCalls, "int", calls);
}

// An init interrupted, or failing, at any step of its changes leaves either a whole store or a
// folder the next init takes: nothing of a half-made index may stay behind to make it "not empty".
TEST(StoreCrash, AnInterruptedOrFailedInitLeavesAWholeStoreOrAFolderTheNextInitTakes) {
  TempDir dir;
  const std::vector<std::string> init = {"store", "init", "s"};
  const auto traced = run_injected(dir.path(), init, kChangingCalls, "1", "trace");
  ASSERT_EQ(traced.run.status, 0) << traced.run.err;
  for (const char* how : {"int", "EIO"}) {
    for (std::size_t n = 1; n <= traced.log.size(); ++n) {
      SCOPED_TRACE(fmt::format("{} at call {} ({})", how, n, traced.log[n - 1]));
      fs::remove_all(dir / "s");
      const auto r = run_injected(dir.path(), init, kChangingCalls, std::to_string(n), how);
      if (how == std::string_view("int")) {
        EXPECT_EQ(r.run.status, 128 + SIGINT) << r.run.err;
      } else {
        EXPECT_TRUE(r.run.status == 0 || r.run.err.starts_with("Error: ")) << r.run.status << r.run.err;
      }
      if (fs::exists(dir / "s" / "store.sqlite")) {
        const auto log = run_tool({"store", "log", "s"}, dir.path());
        EXPECT_EQ(log.status, 0) << log.err;
      } else {
        const auto again = run_tool(init, dir.path());
        EXPECT_EQ(again.status, 0) << again.err;
      }
    }
  }
}

TEST(StoreCrash, EveryFailedWriteOfAnAddLeavesTheStoreAsItWas) {
  Baseline base;
  const auto calls = trace(base, kChangingCalls).size();
  for (const char* err : {"EIO", "ENOSPC"}) sweep(base, kChangingCalls, err, calls);
}

// Reads: of an add that writes a pack, and of one whose every object the store holds already (no
// pack; its last lookup finds one).
TEST(StoreCrash, EveryFailedReadOfAnAddLeavesTheStoreAsItWas) {
  for (const char* file : {"b.dat", "a.dat"}) {
    SCOPED_TRACE(file);
    Baseline base(file);
    sweep(base, kReadingCalls, "EIO", trace(base, kReadingCalls).size());
  }
}

// Reads that fail for a while, or from some point on (a disk gone bad): the add fails, whatever it
// was reading (the file's index, an entry, the store's index), and never records a version short
// of what it could not read (an archive's walk that reads one entry at a time after a failed
// block meets the second failure).
TEST(StoreCrash, ReadsThatKeepFailingFailTheAdd) {
  for (const char* file : {"b.qma", "b.dat"}) {
    SCOPED_TRACE(file);
    Baseline base(file);
    const auto calls = trace(base, "pread").size();
    for (const char* more : {"1", ""}) sweep(base, "pread", "EIO", calls, more);
  }
}

// A database whose bytes a rebuild puts back only in the right order: F's 4 stored bytes are
// E's first link, and G's stored bytes run over F's link, so F and G keep theirs in the skeleton
// (they lie over bytes a reader needs). A read failing while those links are found must fail
// the add, not leave them out and land a version whose rebuild breaks E's chain.
Bytes linked_dat() {
  qm_test::DatBuilder b(256, 1);
  const std::uint32_t g = b.put_chain(qm_test::noise(252, 1));
  const std::uint32_t e = b.put_chain(qm_test::noise(600, 2));
  b.root(b.put_node({}, {{0, 0x06000001, g, 252, 0, 0}, {0, 0x06000002, e, 600, 0, 0}, {0, 0x06000003, e - 4, 4, 0, 0}}));
  return b.build();
}

TEST(StoreCrash, AFailedReadNeverLandsAVersionThatDoesNotRebuild) {
  TempDir dir{fast_parent()};
  const auto bytes = linked_dat();
  qm_test::write_file(dir / "linked.dat", bytes);
  ASSERT_EQ(run_tool({"store", "init", "empty"}, dir.path()).status, 0);
  const std::vector<std::string> add = {"store", "add", "s", "linked.dat", "--label", "l", "-j", "1"};
  auto fresh = [&] {
    fs::remove_all(dir / "s");
    fs::copy(dir / "empty", dir / "s", fs::copy_options::recursive);
  };
  fresh();
  const auto calls = run_injected(dir.path(), add, kReadingCalls, "1", "trace").log.size();
  ASSERT_GT(calls, 0u);
  for (std::size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(fmt::format("EIO at read {}", n));
    fresh();
    auto r = run_injected(dir.path(), add, kReadingCalls, std::to_string(n), "EIO");
    ASSERT_EQ(r.log.size(), 1u);
    ASSERT_TRUE(r.run.status == 0 || r.run.status == 1) << r.run.err;
    auto store = quillmere_store::Store::open(dir / "s");
    ASSERT_TRUE(store) << store.error().message();
    const auto versions = store->versions().value();
    ASSERT_EQ(versions.size(), r.run.status == 0 ? 1u : 0u) << r.run.err;
    if (r.run.status != 0) continue;
    fs::remove(dir / "out.dat");
    auto out = store->checkout("l", dir / "out.dat", {});
    ASSERT_TRUE(out) << fmt::format("{}", fmt::join(out.error().chain, ": "));
    EXPECT_EQ(qm_test::read_file(dir / "out.dat"), bytes);
  }
}

// ---- From outside: the built tool and sha256sum on what a killed or interrupted add left, at
// the steps that matter most: the pack's rename, the index half written over (its journal
// synced), and the journal about to go (the commit's last step).

TEST(StoreAfterACrash, WhatAKilledAddLeftIsTheStoreBeforeToEveryCommand) {
  ASSERT_TRUE(qm_test::have_program("sha256sum"));
  Baseline base;
  const auto calls = trace(base, kChangingCalls);
  // Call numbers, from 1: the first of `name`, the last of `name` before call `before`.
  auto first = [&](const std::string& name) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].starts_with(name + " ")) return i + 1;
    return std::size_t{0};
  };
  auto last_before = [&](const std::string& name, std::size_t before) {
    for (std::size_t i = before - 1; i > 0; --i)
      if (calls[i - 1].starts_with(name + " ")) return i;
    return std::size_t{0};
  };
  // The journal is gone last; before it the index is synced, written over (pwrite), and before
  // that the journal synced.
  const auto unlink = first("unlink"), index_synced = last_before("fdatasync", unlink),
             journal_synced = last_before("fdatasync", index_synced);
  const auto index_half_written = journal_synced + (index_synced - journal_synced) / 2;
  // The journal's deletion is synced too (its folder): after a power cut an add that reported
  // success stays.
  EXPECT_NE(std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(unlink), calls.end(),
                         [](const std::string& c) { return c.starts_with("fdatasync ") || c.starts_with("fsync "); }),
            calls.end());
  ASSERT_TRUE(calls.at(index_half_written - 1).starts_with("pwrite ")) << index_half_written;
  const std::size_t steps[] = {first("rename"), index_half_written, unlink};
  auto log_of = [&](const std::string& store) {
    auto r = run_tool({"store", "log", store, "--json"}, base.dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const auto log_before = log_of("before");
  for (const char* how : {"kill", "int"})
    for (const std::size_t step : steps) {
      SCOPED_TRACE(fmt::format("{} at call {} ({})", how, step, calls.at(step - 1)));
      base.reset();
      auto r = run_injected(base, kChangingCalls, std::to_string(step), how);
      EXPECT_EQ(r.log.size(), 1u);
      EXPECT_EQ(r.run.status, 128 + (std::string(how) == "kill" ? 9 : 2)) << r.run.err;
      EXPECT_EQ(log_of("s"), log_before);
      auto out = run_tool({"store", "checkout", "s", "a", "-o", "a.out"}, base.dir.path());
      EXPECT_EQ(out.status, 0) << out.err;
      auto sum = run_program({"sha256sum", (base.dir / "a.out").string()});
      EXPECT_EQ(sum.out.substr(0, 64), base.digests.at("a"));
      fs::remove(base.dir / "a.out");
      auto verify = run_tool({"store", "verify", "s"}, base.dir.path());
      EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
      EXPECT_TRUE(verify.out.ends_with(" objects and 1 versions: 0 objects and 0 versions damaged\n")) << verify.out;
      auto again = run_tool({"store", "add", "s", "b.dat", "--label", "b"}, base.dir.path());
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(run_tool({"store", "verify", "s"}, base.dir.path()).status, 0);
      EXPECT_EQ(qm_test::names_in(base.dir / "s" / "packs"),
                (std::set<std::string>{"0000000000000001.pack", "0000000000000002.pack"}));
    }
}

// ---- Two adds at once. The first is held mid-add (at its pack's rename, the lock taken) until
// the second waits for the lock; then the first goes on, or is killed there.

struct Concurrent {
  std::string what;
  std::string first_file, first_label, second_file, second_label;
  bool kill_first;
  int first_status, second_status;
  std::string second_err;
  std::string labels;  // in the store after both, one a line
};

TEST(StoreConcurrency, TwoAddsAtOnceBothLandOrOneFailsClearly) {
  const std::vector<Concurrent> cases = {
      {"different files", "b.dat", "x", "c.dat", "y", false, 0, 0, "", "a\nx\ny\n"},
      {"one file under two labels", "b.dat", "x", "b.dat", "y", false, 0, 0, "", "a\nx\ny\n"},
      {"one label", "b.dat", "x", "c.dat", "x", false, 0, 1, "Error: The label x is taken in store \"s\"\n", "a\nx\n"},
      {"the first killed mid-add", "b.dat", "x", "c.dat", "y", true, 137, 0, "", "a\ny\n"},
  };
  std::string asan = "verify_asan_link_order=0";
  if (const char* outer = std::getenv("ASAN_OPTIONS")) asan = std::string(outer) + ":" + asan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Baseline base;
    base.reset();
    // The held add waits in its open of the FIFO; the waiting one shows in /proc/locks ("->").
    const std::string script = fmt::format(
        R"(mkfifo held
until_now() {{ for i in $(seq 3000); do eval "$1" && return 0; sleep 0.01; done; kill -9 $one $two; exit 3; }}
env LD_PRELOAD={preload} QM_FAULT=rename:1:hold QM_FAULT_HOLD=held ASAN_OPTIONS={asan} {tool} store add s {} --label {} >out1 2>err1 & one=$!
until_now 'grep -qx wait_for_partner /proc/$one/wchan'
{tool} store add s {} --label {} >out2 2>err2 & two=$!
until_now 'grep -Eq -- "-> FLOCK +ADVISORY +WRITE +$two " /proc/locks'
{release}
wait $one; echo $?; wait $two; echo $?
)",
        c.first_file, c.first_label, c.second_file, c.second_label, fmt::arg("preload", QM_FAULT_INJECT),
        fmt::arg("asan", asan), fmt::arg("tool", qm_test::shell_tool()),
        fmt::arg("release", c.kill_first ? "kill -9 $one" : ": > held"));
    auto r = run_program({"bash", "-c", script}, {}, base.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("{}\n{}\n", c.first_status, c.second_status));
    const auto text = [&](const char* name) {
      const auto bytes = qm_test::read_file(base.dir / name);
      return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text("err2"), c.second_err);
    if (c.first_status == 0) {
      EXPECT_TRUE(text("out1").starts_with("Added " + c.first_label + ": ")) << text("out1");
    }
    if (c.second_status == 0) {
      EXPECT_TRUE(text("out2").starts_with("Added " + c.second_label + ": ")) << text("out2");
    }
    auto labels = run_program({"sqlite3", (base.dir / "s" / "store.sqlite").string(), "SELECT label FROM versions ORDER BY id"});
    EXPECT_EQ(labels.out, c.labels);
    auto verify = run_tool({"store", "verify", "s"}, base.dir.path());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    for (const auto& name : qm_test::names_in(base.dir / "s" / "packs")) EXPECT_TRUE(name.ends_with(".pack") && !name.starts_with(".")) << name;
  }
}

}  // namespace
