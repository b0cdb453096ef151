// Every command that reads payloads agrees on each entry at the payload rule's edges: the same
// bytes, or the same entry reported damaged.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Reads the file as plain bytes so that it compares directly with a case's expected payload.
Bytes bytes_of(const fs::path& path) {
  auto b = qm_test::read_file(path);
  return {b.begin(), b.end()};
}

// Writes each byte as two lowercase hex digits, the same text the Python script prints with
// bytes.hex(), so its lines compare as strings; an empty payload gives an empty line.
std::string hex(const Bytes& b) {
  std::string s;
  for (auto byte : b) s += fmt::format("{:02x}", byte);
  return s;
}

// A case with a payload is a sound entry, and its bytes are what every reader must return; a case
// without one must be reported damaged by every reader.
TEST(PayloadRule, EveryReaderAgreesOnShortAndDamagedCompressedEntries) {
  TempDir dir;
  const auto cases = qm_test::write_payload_edge_dat(dir / "edge.dat");
  std::string sound_ids, damaged_lines, unchanged;
  std::size_t sound = 0;
  for (const auto& c : cases) {
    // The ID is given as 0x and eight uppercase hex digits; for example 0x1000006 becomes
    // "0x01000006".
    const auto id = fmt::format("0x{:08X}", c.id);
    for (const char* command : {"export", "extract"}) {
      const auto out = fmt::format("{}-{:08X}.bin", command, c.id);
      auto r = run_tool({command, "edge.dat", id, "-o", out}, dir.path());
      if (c.payload) {
        EXPECT_EQ(r.status, 0) << command << " " << id << r.err;
        EXPECT_EQ(bytes_of(dir / out), *c.payload) << command << " " << id;
      } else {
        // A damaged entry fails with status 1 and leaves no output file, so neither command writes
        // a partial payload.
        EXPECT_EQ(r.status, 1) << command << " " << id;
        EXPECT_NE(r.err.find("Corruption detected: Compressed data yields"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / out)) << command << " " << id;
      }
    }
    if (c.payload) {
      // Builds the comma-separated --ids list, for example "0x01000001,0x01000002", with no comma
      // before the first ID.
      sound_ids += (sound_ids.empty() ? "" : ",") + id;
      ++sound;
    } else {
      damaged_lines += fmt::format("{:08X}: Corruption detected: Compressed data yields", c.id);
    }
  }

  // The whole-container commands stop at the first damaged entry, naming it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"hash", "edge.dat"}, {"unpack", "edge.dat", "all"}, {"qma-pack", "edge.dat", "all.qma"}}) {
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 1) << args[0];
    // Each of the three commands must stop at 01000006, the first damaged entry, which is also the
    // first line verify prints below.
    EXPECT_NE(r.err.find("Error: Failed to read entry 01000006\n"), std::string::npos) << args[0] << r.err;
  }
  // Without them, unpack writes the payloads, hash's sums check out on them, and the pack holds them.
  auto unpacked = run_tool({"unpack", "edge.dat", "sound", "--ids", sound_ids}, dir.path());
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  auto hashed = run_tool({"hash", "edge.dat", "--ids", sound_ids}, dir.path());
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  // The sums are saved in the unpack folder so that sha256sum -c, run there, finds each file named
  // in hash's output.
  qm_test::write_file(dir / "sound/sums", {hashed.out.begin(), hashed.out.end()});
  EXPECT_EQ(qm_test::run_program({"sha256sum", "--quiet", "-c", "sums"}, {}, dir / "sound").status, 0);
  auto packed = run_tool({"qma-pack", "edge.dat", "sound.qma", "--ids", sound_ids, "-c"}, dir.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  const auto archived = qm_test::read_archive_entries(dir / "sound.qma");
  // The archive holds only the sound entries, in the order of cases; the loop below steps `at`
  // only past sound cases to pair them up.
  ASSERT_EQ(archived.size(), sound);
  std::size_t at = 0;
  for (const auto& c : cases) {
    if (!c.payload) continue;
    EXPECT_EQ(bytes_of(dir / "sound" / fmt::format("{:08X}.1", c.id)), *c.payload);
    EXPECT_EQ(archived[at].file_id, c.id);
    EXPECT_EQ(Bytes(archived[at].payload.begin(), archived[at].payload.end()), *c.payload);
    ++at;
  }

  // verify and diff report exactly the damaged entries, once each.
  auto verified = run_tool({"verify", "edge.dat"}, dir.path());
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out.substr(0, 9), "01000006:") << verified.out;
  EXPECT_NE(verified.out.find("\n01000007: Corruption detected: Compressed data yields"), std::string::npos);
  // The summary counts all eight entries of the fixture, two of them damaged.
  EXPECT_TRUE(verified.out.ends_with("\nVerified 8 entries: 2 damaged\n")) << verified.out;
  auto same = run_tool({"diff", "edge.dat", "edge.dat"}, dir.path());
  EXPECT_EQ(same.status, 1);
  EXPECT_TRUE(same.out.starts_with("damaged 01000006 ")) << same.out;
  // Diffing a container with itself sorts the damaged entries apart: the six sound ones are
  // unchanged and the two damaged ones are not counted as changed.
  EXPECT_TRUE(same.out.ends_with("0 added, 0 removed, 0 changed, 6 unchanged, 2 damaged\n")) << same.out;
  auto against_pack = run_tool({"diff", "edge.dat", "sound.qma", "--ids", sound_ids}, dir.path());
  // Restricted to the sound IDs, the container and its pack agree, so diff succeeds.
  EXPECT_EQ(against_pack.status, 0) << against_pack.out << against_pack.err;

  // The Python module's read, where this build has it.
  // The module beside the tool in its build tree (the folder that holds CMakeCache.txt), when that
  // build made one.
  fs::path module_dir;
  // Walks up from the tool's folder and stops at the first folder holding CMakeCache.txt, whether
  // or not a module is there; it ends at the root, where has_relative_path is false.
  for (auto d = qm_test::tool_path().parent_path(); d.has_relative_path(); d = d.parent_path()) {
    if (!fs::exists(d / "CMakeCache.txt")) continue;
    std::error_code ec;
    // This error_code overload does not throw when there is no python folder; the loop then does
    // nothing.
    for (const auto& f : fs::directory_iterator(d / "python", ec))
      if (f.path().filename().string().starts_with("quillmere.") && f.path().extension() == ".so") module_dir = d / "python";
    break;
  }
  // When no module is found, the Python check is skipped.
  if (!module_dir.empty()) {
    // Reads each hex ID given after the path and prints, one line per ID, either the payload as
    // hex or "damaged" when a Corruption error is raised.
    std::string script = "import quillmere,sys\nc=quillmere.open(sys.argv[1])\nfor i in sys.argv[2:]:\n"
                         "  try: print(c.read(int(i,16)).hex())\n"
                         "  except quillmere.Corruption: print('damaged')\n";
    // The interpreter the module is built for.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {"env", "PYTHONPATH=" + module_dir.string(), python, "-c", script,
                                     (dir / "edge.dat").string()};
    std::string expected;
    for (const auto& c : cases) {
      argv.push_back(fmt::format("{:08X}", c.id));
      // Expected lines are built in the same order as the IDs appended to argv.
      expected += (c.payload ? hex(*c.payload) : "damaged") + "\n";
    }
    auto r = qm_test::run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

}  // namespace
