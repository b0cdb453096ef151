// Archives: interrupted packs, offsets beyond 4 GiB, and archives that reading never changes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "qma_builder.hpp"
#include "run_tool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Looks only at dir's top level, so a temporary file beside out.qma counts but one inside "in"
// would not; any entry whose extension is exactly ".tmp" matches.
bool has_temp_file(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") return true;
  return false;
}

// On several threads, as the pack runs by default on a machine with more than one CPU.
TEST(ArchiveFaults, InterruptedPackRemovesItsTemporaryFile) {
  // Each signal gets a fresh directory and a fresh pack; an ASSERT or GTEST_SKIP inside the loop
  // ends the whole test, so the remaining signals then go unchecked.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    fs::create_directory(dir / "in");
    // Seeding with the signal number makes each round's input reproducible from run to run.
    std::mt19937 rng(static_cast<unsigned>(sig));
    for (std::uint32_t i = 0; i < 24; ++i) {
      // 2 << 20 is 2 MiB, so the 24 files make 48 MiB of pseudo-random input, big enough that the
      // pack should still be writing when polling finds its temporary file; if not, the test skips
      // below.
      Bytes noise(2 << 20);
      for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
      qm_test::write_file(dir / "in" / (std::to_string(i + 1) + ".6"), noise);
    }
    // A prior out.qma with known bytes: after the interrupted pack it must still hold exactly {1,
    // 2, 3}, so an unfinished pack may not have replaced it.
    qm_test::write_file(dir / "out.qma", Bytes{1, 2, 3});
    const std::string exe = fs::absolute(qm_test::tool_path()).string();
    const std::string in = (dir / "in").string(), out = (dir / "out.qma").string();
    // argv[0] is the tool itself; "-c" asks for compression and "-j 3" for three threads.
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("qma-pack"),
                               const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()),
                               const_cast<char*>("-c"), const_cast<char*>("-j"), const_cast<char*>("3"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child opens /dev/null, discarding its standard output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Signal it while the archive is being written, that is once its temporary file exists.
    bool seen = false;
    // Polls every 500 µs for at most 20000 rounds, about 10 s plus the time of the directory
    // scans.
    for (int spin = 0; spin < 20000 && !seen; ++spin) {
      seen = has_temp_file(dir.path());
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(seen) << "the pack finished before it could be interrupted";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit means the pack finished first; the checks below would then prove nothing, so
    // the test skips.
    if (WIFEXITED(status)) GTEST_SKIP() << "the pack finished before the signal arrived";
    // The tool must die by the very signal it received, not exit with a code, and only after
    // removing its temporary file.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(has_temp_file(dir.path()));
    EXPECT_EQ(qm_test::read_file(dir / "out.qma"), (Bytes{1, 2, 3}));
  }
}

// A sparse archive whose payload and index lie past 4 GiB.
TEST(ArchiveFaults, OffsetsBeyondFourGiBAreReadExactly) {
  TempDir dir;
  const fs::path path = dir / "far.qma";
  const std::uint64_t payload_at = 0x140000000ull;  // 5 GiB
  const Bytes payload = {'f', 'a', 'r', ' ', 'a', 'w', 'a', 'y'};
  qm_test::QmaSpanRecord span{qm_test::ns_bytes("eor/portal"), 0, 1};
  qm_test::QmaRecord rec;
  rec.ns = span.ns;
  rec.file_id = 0x06000001;
  rec.type_id = 6;
  rec.offset = payload_at;
  rec.size = rec.comp_size = static_cast<std::uint32_t>(payload.size());
  // The tail written at payload_at holds the payload, then the meta block (a count of 1 and one
  // encoded span), then the single index record.
  Bytes tail = payload;
  Bytes meta;
  qm_test::put_u32(meta, 1);
  auto span_bytes = qm_test::encode_span(span);
  meta.insert(meta.end(), span_bytes.begin(), span_bytes.end());
  tail.insert(tail.end(), meta.begin(), meta.end());
  auto rec_bytes = qm_test::encode_record(rec);
  tail.insert(tail.end(), rec_bytes.begin(), rec_bytes.end());
  // The index starts right after payload and meta; the meta check below expects 0x140000034, that
  // is 0x34 = 52 bytes past payload_at: 8 of payload and 44 of meta.
  const std::uint64_t index_offset = payload_at + payload.size() + meta.size();
  auto header = qm_test::encode_header({0x51, 0x4D, 0x41, 0}, 2, 1, index_offset, static_cast<std::uint32_t>(meta.size()));
  // Only the header is written at the start; seeking past the end and writing there leaves a hole,
  // so the file is about 5 GiB long yet sparse where the file system allows it.
  qm_test::write_file(path, header);
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // fseeko takes an off_t, so reaching 5 GiB needs off_t to be 64 bits wide.
  ASSERT_EQ(fseeko(f, static_cast<off_t>(payload_at), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
  std::fclose(f);

  auto list = run_tool({"list", "far.qma"}, dir.path());
  ASSERT_EQ(list.status, 0) << list.err;
  // The offset column shows the record's offset in hex without 0x; a value cut to 32 bits would
  // read 40000000 instead of 140000000.
  EXPECT_EQ(list.out, "eor/portal:06000001 - Texture (DDS/JPG) (0x00000006) - Size: 8          - Offset: 140000000 - Flags: 00\n");
  auto meta_out = run_tool({"meta", "far.qma"}, dir.path());
  EXPECT_NE(meta_out.out.find("Index Offs:  0x140000034\n"), std::string::npos) << meta_out.out;
  // export has to read the 8 bytes stored at 5 GiB and write them unchanged to p.bin.
  ASSERT_EQ(run_tool({"export", "far.qma", "0x06000001", "-o", "p.bin"}, dir.path()).status, 0);
  EXPECT_EQ(qm_test::read_file(dir / "p.bin"), payload);
}

// Nine commands run in turn against a.qma in dir, export and extract among them writing their own
// output files there; changes_after_runs must report nothing at all for the archive.
TEST(ArchiveFaults, ReadingCommandsNeverModifyTheArchive) {
  TempDir dir;
  qm_test::QmaArchiveBuilder b;
  b.add("eor/portal", 0x0E00000E, 0x0E, Bytes(40, 1));
  b.add("eor/portal", 0x0E000003, 0x0E, Bytes(12, 2));
  b.add("eor/portal", 0x0600002A, 6, Bytes(100, 3));
  const fs::path path = dir / "a.qma";
  qm_test::write_file(path, b.build());
  EXPECT_EQ(qm_test::changes_after_runs(path, {
           {"meta", "a.qma"}, {"list", "a.qma"}, {"info", "a.qma", "0x0600002A"},
           {"export", "a.qma", "0x0600002A", "-o", "x.bin"}, {"extract", "a.qma", "0x0600002A"},
           {"weenie", "a.qma", "0x0E000003"}, {"weenie-find", "a.qma", "5"}, {"landblock", "a.qma", "1"},
           {"spell-export", "a.qma"}}, dir.path()), "");
}

}  // namespace
