// Allocation failures: a preloaded library (faults/alloc_fault.c) makes the N-th allocation of a
// run fail, inside the tool or inside zstd, libcrypto, libpng or oneTBB. Each run must end with
// the whole result, or with a failure status and "Error: Out of memory" (or the library's own
// message); never a crash, a hang, a partial output file, a temporary file left or a changed
// input. The test takes a spread of N over every allocation a run makes (all of the first ones,
// where start-up and the command line are, then evenly); scripts/alloc-sweep.sh takes every N.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "archive_entries.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

// AddressSanitizer replaces the allocator itself: a second one preloaded would hand it memory it
// never made. There the runs are left to the plain build.
#if defined(__SANITIZE_ADDRESS__)
#define QM_ALLOCATOR_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_ALLOCATOR_REPLACED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using qm_test::TempDir;
using qm_test::ToolRun;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

// What a run that ran out of memory tells, in lower case: ours ("Error: Out of memory"), the
// system's (ENOMEM: a folder listing's buffer), libpng's (in several wordings), libcrypto's failed
// step, which names no cause, or oneTBB's worker thread the system refused (pthread_create's EAGAIN:
// too little memory for its stack).
constexpr const char* kOutOfMemory[] = {"out of memory", "cannot allocate memory", "insufficient memory",
                                        "in libcrypto", "pthread_create has failed: resource temporarily unavailable"};

struct Command {
  std::vector<std::string> args;
  int failed = 1;  // the status of a failed run (diff: 2)
};

// Every command over the sample's small files, one worker each so that runs repeat (and one
// with two).
std::vector<Command> commands() {
  return {
      {{"meta", "portal.dat"}},
      {{"list", "portal.qma", "--json"}},
      {{"info", "portal.dat", "0x06000001"}},
      {{"weenie", "portal.dat", "0x0E100001", "--json"}},
      {{"weenie-find", "portal.qma", "4242"}},
      {{"landblock", "cell.dat", "0x3A5F0000"}},
      {{"spell-export", "portal.dat", "--schools", "war"}},
      {{"verify", "portal.qma", "-j", "1"}},
      {{"hash", "portal.dat", "-j", "1"}},
      // Two workers: the allocations of oneTBB's arena, pipeline and threads fail too.
      {{"hash", "portal.qma", "-j", "2"}},
      {{"diff", "portal.dat", "portal-patch.dat", "--records", "-j", "1"}, 2},
      {{"export", "portal.qma", "0x06000001", "-o", "out/x.bin"}},
      {{"extract", "portal.dat", "0x0A000001", "-o", "out/x.wav"}},
      {{"spell-export", "portal.dat", "-o", "out/spells.json"}},
      {{"unpack", "portal.qma", "out/u", "-j", "1"}},
      {{"qma-pack", "portal-files", "out/p.qma", "-c", "-j", "1"}},
      {{"qma-pack", "portal.dat", "out/r.qma", "-c", "-j", "1"}},
      {{"landblock", "cell.dat", "0x3A5F0000", "--png", "out/lb.png", "--scale", "4"}},
      {{"map", "cell.dat", "-o", "out/map.png", "-j", "1"}},
  };
}

struct AllocRun {
  ToolRun run;
  bool failed_one = false;  // the N-th allocation was reached and failed
  long count = 0;           // allocations made (a run with no failure)
};

AllocRun run_with_failure(const std::vector<std::string>& args, const fs::path& cwd, long n) {
  const fs::path log = cwd / "alloc.log", count = cwd / "alloc.count";
  fs::remove(log);
  fs::remove(count);
  std::vector<std::string> argv = {"timeout", "60", "env", "LD_PRELOAD=" QM_ALLOC_FAULT,
                                   "QM_ALLOC_LOG=" + log.string(), "QM_ALLOC_COUNT=" + count.string()};
  if (n > 0) argv.push_back(fmt::format("QM_ALLOC_FAIL={}", n));
  argv.push_back(fs::absolute(qm_test::tool_path()).string());
  argv.insert(argv.end(), args.begin(), args.end());
  AllocRun r{qm_test::run_program(argv, {}, cwd)};
  r.failed_one = fs::exists(log);
  if (fs::exists(count)) {
    const auto text = qm_test::read_file(count);
    r.count = std::strtol(std::string(text.begin(), text.end()).c_str(), nullptr, 10);
  }
  return r;
}

// The calls to fail: all of the first `head` (start-up, the command line, opening) and of the
// last `tail` (the report, the output's commit), and `spread` more evenly between.
std::vector<long> calls_to_fail(long total, long head, long tail, long spread) {
  std::vector<long> calls;
  for (long n = 1; n <= std::min(total, head); ++n) calls.push_back(n);
  for (long k = 1; k <= spread && total > head; ++k) calls.push_back(head + (total - head) * k / spread);
  for (long n = std::max(1L, total - tail + 1); n <= total; ++n) calls.push_back(n);
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

bool has_temp_file(const Files& files) {
  for (const auto& [name, bytes] : files)
    if (name.ends_with(".tmp")) return true;
  return false;
}

TEST(AllocationFailures, EveryCommandEndsWholeOrReportsOutOfMemory) {
#ifdef QM_ALLOCATOR_REPLACED
  GTEST_SKIP() << "a sanitizer owns the allocator in this build; the plain build runs these";
#endif
  TempDir dir;
  qm_sample::write_portal(dir / "portal.dat");
  qm_sample::write_extras(dir.path());
  ASSERT_EQ(qm_test::run_tool({"qma-pack", "portal-files", "portal.qma", "-c"}, dir.path()).status, 0);
  const auto inputs = qm_test::files_under(dir.path());
  const std::vector<std::uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  long head = 150, tail = 40, spread = 60;
  if (const char* all = std::getenv("QM_ALLOC_EVERY_CALL"); all && *all == '1') head = 1L << 40;

  for (const auto& c : commands()) {
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    SCOPED_TRACE(line);
    const auto out_arg = std::find(c.args.begin(), c.args.end(), "-o");
    const std::string target = out_arg != c.args.end() ? *(out_arg + 1) : "";
    auto reset = [&] {
      fs::remove_all(dir / "out");
      fs::create_directories(dir / "out");
      if (!target.empty()) qm_test::write_file(dir / target, earlier);
    };
    reset();
    const auto clean = run_with_failure(c.args, dir.path(), 0);
    ASSERT_LT(clean.run.status, 2) << clean.run.err;
    ASSERT_GT(clean.count, 0) << "the allocation library was not loaded";
    const Files whole = qm_test::files_under(dir / "out");

    for (const long n : calls_to_fail(clean.count, head, tail, spread)) {
      SCOPED_TRACE(fmt::format("allocation {} of {} fails", n, clean.count));
      reset();
      const auto r = run_with_failure(c.args, dir.path(), n);
      ASSERT_NE(r.run.status, 124) << "hung";
      ASSERT_LT(r.run.status, 128) << "ended by signal " << r.run.status - 128 << "\n" << r.run.err;
      const Files left = qm_test::files_under(dir / "out");
      EXPECT_FALSE(has_temp_file(left));
      if (!r.failed_one || r.run.status == clean.run.status) {
        // The failure was not reached, or the run went on without that allocation: the whole result.
        EXPECT_EQ(r.run.status, clean.run.status) << r.run.err;
        EXPECT_EQ(r.run.out, clean.run.out);
        EXPECT_TRUE(left == whole) << "a different result";
        continue;
      }
      EXPECT_EQ(r.run.status, c.failed) << r.run.err;
      EXPECT_TRUE(r.run.err.starts_with("Error: ") || r.run.err.find("\nError: ") != std::string::npos) << r.run.err;
      // Ours, or the message of the library whose allocation failed (verify and diff tell it on
      // the line of the entry they could not check).
      std::string told = r.run.out + r.run.err;
      std::ranges::transform(told, told.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      EXPECT_TRUE(std::ranges::any_of(kOutOfMemory, [&](const char* m) { return told.find(m) != std::string::npos; }))
          << told;
      // Each output the earlier file or whole: never part of one.
      for (const auto& [name, bytes] : left) {
        const bool kept = !target.empty() && fs::path("out") / name == fs::path(target) && bytes == earlier;
        EXPECT_TRUE(kept || (whole.contains(name) && whole.at(name) == bytes)) << name << " is not whole";
      }
    }
  }
  fs::remove_all(dir / "out");
  for (const auto& [name, bytes] : qm_test::files_under(dir.path()))
    if (inputs.contains(name)) {
      EXPECT_TRUE(inputs.at(name) == bytes) << name << " changed";
    }
}

}  // namespace
