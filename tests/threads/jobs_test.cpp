// -j N: the archive bytes, the output, the error and the files left behind are those of -j 1,
// for every command that runs on the pipeline, on clean and on damaged containers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::sh_quote;
using qm_test::shell_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// "1" comes first, so in every loop below the first stored result is the single-job run, and each
// later count is compared against it.
const std::vector<std::string> kJobs = {"1", "2", "7"};

// Enough entries of mixed sizes that several are in flight at once, two of them over 1 MiB;
// every fifth LRS-compressed.
void write_many(const fs::path& path) {
  qm_test::DatBuilder b(1024, 1);
  b.tree_shape(7, 8).scatter(3);
  for (std::uint32_t i = 0; i < 400; ++i) {
    // Entries 150 and 300 get 1,500,000 bytes; the others get (i * 7919) mod 70000, e.g. i = 10
    // gives 79190 mod 70000 = 9190, and i = 0 gives an empty payload.
    const std::size_t size = i == 150 || i == 300 ? 1500000u : (i * 7919u) % 70000u;
    // IDs are consecutive from the base, odd entries get noise and even ones prose, and the last
    // argument is true for every fifth entry.
    b.add(0x06000000u + i, i % 2 ? qm_test::noise(size, i) : qm_test::prose(size, i), i % 5 == 0);
  }
  b.write(path);
}

// A database of 60 entries whose entries 20 and 40 cannot be read: their chains start past the
// end of the file.
void write_damaged(const fs::path& path) {
  qm_test::DatBuilder b(256, 1);
  std::vector<quillmere_dat::DatFileEntry> entries;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const Bytes payload = qm_test::noise(3000 + i, i);
    // No chain is written for entries 20 and 40, so their offset points at nothing in the file.
    const std::uint32_t offset = i == 20 || i == 40 ? 0x7FFFFF00u : b.put_chain(payload);
    // The recorded size is the payload's length even for the two damaged entries, so a reader
    // tries to read 3020 or 3040 bytes past the end.
    entries.push_back({0, 0x01000000u + i, offset, static_cast<std::uint32_t>(payload.size()), 0, 0});
  }
  // One root node with no branches holds all 60 entries.
  b.root(b.put_node({}, entries));
  b.write(path);
}

// A run is compared on both its process result and the files it left.
struct Outcome {
  qm_test::ToolRun result;
  std::map<std::string, Bytes> files;  // what the run left in its output folder
};

Outcome run_in(const TempDir& dir, const std::vector<std::string>& args, const std::string& outdir) {
  // When the folder does not exist, files stays empty, so two runs that create nothing compare
  // equal.
  Outcome r{run_tool(args, dir.path()), {}};
  if (fs::exists(dir / outdir)) r.files = qm_test::files_under(dir / outdir);
  return r;
}

TEST(Jobs, ArchiveBytesOutputAndFilesAreThoseOfOneJob) {
  TempDir dir;
  write_many(dir / "many.dat");
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  // The unpacked folder is the input for the folder-packing case below.
  ASSERT_EQ(run_tool({"unpack", "many.dat", "folder", "-j", "1"}, dir.path()).status, 0);

  const std::vector<std::vector<std::string>> packs = {
      {"qma-pack", "many.dat", "OUT.qma", "-c"}, {"qma-pack", "many.dat", "OUT.qma"},
      {"qma-pack", "folder", "OUT.qma", "-c"},   {"qma-pack", "two.qma", "OUT.qma", "-c"},
      {"qma-pack", "portal.dat", "OUT.qma", "-c", "--type", "6"},
  };
  for (const auto& args : packs) {
    std::optional<Bytes> first;
    for (const auto& jobs : kJobs) {
      auto a = args;
      // Each job count writes its own archive, so no run overwrites the output another run is
      // compared against.
      const std::string out = fmt::format("out-{}.qma", jobs);
      std::replace(a.begin(), a.end(), std::string("OUT.qma"), out);
      a.insert(a.end(), {"-j", jobs});
      auto r = run_tool(a, dir.path());
      ASSERT_EQ(r.status, 0) << fmt::format("{}", fmt::join(a, " ")) << r.err;
      auto bytes = qm_test::read_file(dir / out);
      // The -j 1 archive is kept and every later archive must match it byte for byte.
      if (!first) first = bytes;
      EXPECT_EQ(bytes, *first) << fmt::format("{}", fmt::join(a, " "));
    }
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unpack", "many.dat", "OUT"}, {"unpack", "two.qma", "OUT"},
        {"unpack", "two.qma", "OUT", "--json"}, {"verify", "many.dat"}, {"verify", "two.qma", "--json"},
        {"verify", "portal.dat", "--ids", "0x06000000-0x07FFFFFF"}}) {
    std::optional<Outcome> first;
    for (const auto& jobs : kJobs) {
      auto a = args;
      std::replace(a.begin(), a.end(), std::string("OUT"), std::string("out"));
      a.insert(a.end(), {"-j", jobs});
      // Clearing the folder first keeps files from the previous job count from being counted as
      // this run's.
      fs::remove_all(dir / "out");
      auto r = run_in(dir, a, "out");
      EXPECT_EQ(r.result.status, 0) << r.result.err;
      if (!first) {
        first = r;
        continue;
      }
      const auto label = fmt::format("{}", fmt::join(a, " "));
      EXPECT_EQ(r.result.out, first->result.out) << label;
      EXPECT_EQ(r.result.err, first->result.err) << label;
      EXPECT_EQ(r.files, first->files) << label;
    }
  }
}

TEST(Jobs, TheFirstFailureInEntryOrderIsReportedAndNothingMoreIsLeft) {
  TempDir dir;
  write_damaged(dir / "damaged.dat");
  qm_test::write_file(dir / "keep.qma", Bytes(5, 9));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unpack", "damaged.dat", "out"}, {"qma-pack", "damaged.dat", "keep.qma", "-c"},
        {"verify", "damaged.dat"}, {"verify", "damaged.dat", "--json"}}) {
    std::optional<Outcome> first;
    for (const auto& jobs : kJobs) {
      fs::remove_all(dir / "out");
      auto a = args;
      a.insert(a.end(), {"-j", jobs});
      auto r = run_in(dir, a, "out");
      const auto label = fmt::format("{}", fmt::join(a, " "));
      EXPECT_EQ(r.result.status, 1) << label;
      EXPECT_EQ(qm_test::read_file(dir / "keep.qma"), Bytes(5, 9)) << label;
      if (!first) {
        first = r;
        // Entries 0 to 19 come before the first damaged one.
        if (args[0] == "unpack") {
          EXPECT_EQ(r.files.size(), 20u) << r.result.err;
        }
        // Without --json, verify reads all 60 entries and counts both damaged ones instead of
        // stopping at the first.
        if (args[0] == "verify" && args.size() == 2) {
          EXPECT_TRUE(r.result.out.ends_with("Verified 60 entries: 2 damaged\n")) << r.result.out;
        }
        continue;
      }
      EXPECT_EQ(r.result.out, first->result.out) << label;
      EXPECT_EQ(r.result.err, first->result.err) << label;
      EXPECT_EQ(r.files, first->files) << label;
    }
    // Checked after every job count for this command: only the two inputs may remain besides the
    // output folder.
    auto names = qm_test::names_in(dir.path());
    names.erase("out");
    EXPECT_EQ(names, (std::set<std::string>{"damaged.dat", "keep.qma"})) << "no temporary file left";
  }
}

TEST(Jobs, AFullOutputStopsEveryJobCountAlike) {
  TempDir dir;
  write_many(dir / "many.dat");
  // 1 MiB per file at most: unpack stops at the first larger payload, qma-pack part-way.
  for (const std::string cmd : {"unpack many.dat out", "qma-pack many.dat out.qma"}) {
    std::optional<Outcome> first;
    for (const auto& jobs : kJobs) {
      fs::remove_all(dir / "out");
      // The shell sets the file size limit and exec replaces it with the tool, so the tool runs
      // under that limit.
      Outcome r{run_program({"sh", "-c", "cd " + sh_quote(dir.path()) + " && ulimit -f 2048 && exec " + shell_tool() +
                                         " " + cmd + " -j " + jobs}),
            {}};
      if (fs::exists(dir / "out")) r.files = qm_test::files_under(dir / "out");
      EXPECT_EQ(r.result.status, 1) << cmd << " -j " << jobs << r.result.err;
      // A pack cut short by the limit must leave no partial archive behind.
      EXPECT_FALSE(fs::exists(dir / "out.qma")) << cmd;
      if (!first) {
        first = r;
        continue;
      }
      // Only stderr and the files left are compared across job counts.
      EXPECT_EQ(r.result.err, first->result.err) << cmd << " -j " << jobs;
      EXPECT_EQ(r.files, first->files) << cmd << " -j " << jobs;
    }
    std::set<std::string> names = qm_test::names_in(dir.path());
    names.erase("out");
    EXPECT_EQ(names, (std::set<std::string>{"many.dat"})) << "no temporary file left";
  }
}

TEST(Jobs, ZeroAndNonNumbersAreUsageErrors) {
  for (const char* value : {"0", "x", "-1", "", "1.5"}) {
    auto r = run_tool({"verify", "a.dat", "-j", value});
    // Status 2 marks a usage error, apart from the 1 the other tests expect from a failing run.
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
