// Where the commands that write files put them: new and regular files, links, devices, FIFOs,
// standard output, and never the file or folder they read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "landscape.hpp"
#include "records_builder.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "spell_builder.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::make_spell;
using qm_test::names_in;
using qm_test::read_file;
using qm_test::run_program;
using qm_test::sh_quote;
using qm_test::shell_tool;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + sh_quote(a);
  return s;
}
// Runs a shell line in `dir`, the tool named as $T.
qm_test::ToolRun shell(const fs::path& dir, const std::string& line) {
  return run_program({"sh", "-c", "cd " + sh_quote(dir.string()) + " && T=" + shell_tool() + " && " + line});
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

mode_t lmode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// in.dat and in.qma hold a texture larger than a pipe's buffer (compressed in the archive, so
// it streams in pieces), a sound, a spell table and a model; files/ holds a folder to pack.
void write_inputs(const fs::path& dir) {
  const Bytes texture = qm_test::prose(200000, 3);
  Bytes sound = qm_test::noise(300, 4);
  qm_test::SpellTableBuilder spells;
  spells.add_spell(10, make_spell(10, "Flame Bolt", "Fire", 1, 7));
  spells.add_spell(11, make_spell(11, "Heal", "Life", 2, 8, 1));
  const Bytes table = spells.build();
  qm_test::DatBuilder b(1024, 1);
  b.add(0x01000001, Bytes(40, 0x11));
  b.add(0x06000001, texture);
  b.add(0x0A000001, sound);
  b.add(0x0E00000E, table);
  b.write(dir / "in.dat");
  qm_test::write_archive_fixture(dir / "in.qma",
                                 {{"eor/portal", 0x01000001, 1, 0, Bytes(40, 0x11)},
                                  {"eor/portal", 0x06000001, 6, 0, texture},
                                  {"eor/portal", 0x0A000001, 0xA, 0, sound}},
                                 true);
  fs::create_directory(dir / "files");
  qm_test::write_file(dir / "files" / "01000001.1", Bytes(40, 0x11));
  qm_test::write_file(dir / "files" / "06000001.6", Bytes(5000, 0x66));
  qm_test::write_file(dir / "files" / "0A000001.A", sound);
  // cell.dat: 3 by 3 landblocks to draw, one with a building.
  const qm_test::Landscape land;
  qm_test::DatBuilder cell(256, 2);
  for (std::uint16_t x = 0x12; x < 0x15; ++x)
    for (std::uint16_t y = 0x33; y < 0x36; ++y) {
      const auto xxyy = static_cast<std::uint16_t>(x << 8 | y);
      cell.add(std::uint32_t{xxyy} << 16 | 0xFFFF, qm_test::cell_landblock_payload(land.terrain(xxyy, false)));
    }
  quillmere_records::landblock::LandblockInfo info;
  info.id = 0x1234FFFE;
  info.buildings.resize(1);
  info.buildings[0].frame.origin = {96.0f, 96.0f, 0.0f};
  cell.add(info.id, qm_test::landblock_info_payload(info));
  cell.write(dir / "cell.dat");
}

// Every command that writes a file: its arguments around the output.
struct Writer {
  std::string name;
  std::vector<std::string> before, after;
  std::vector<std::string> args(const std::string& target) const {
    auto all = before;
    all.push_back(target);
    all.insert(all.end(), after.begin(), after.end());
    return all;
  }
};
const std::vector<Writer> kWriters = {
    {"export from a database", {"export", "in.dat", "0x06000001", "-o"}, {}},
    {"export from an archive", {"export", "in.qma", "0x06000001", "-o"}, {}},
    {"extract", {"extract", "in.dat", "0x0A000001", "-o"}, {}},
    {"spell-export", {"spell-export", "in.dat", "-o"}, {}},
    {"qma-pack of a database", {"qma-pack", "in.dat"}, {"-c"}},
    {"qma-pack of a folder", {"qma-pack", "files"}, {}},
    {"map", {"map", "cell.dat", "-o"}, {"--scale", "4"}},
    {"landblock --png", {"landblock", "cell.dat", "0x12340000", "--png"}, {}},
};

// Each kind of target, for each command: the bytes land where the rule says, the node at the
// target keeps its kind, and the folder gains nothing but the target's own file (no temporary
// files, no spool left in TMPDIR).
TEST(OutputTargets, EveryKindOfTargetForEveryCommandThatWritesAFile) {
  struct Case {
    std::string name;
    std::string target;
    std::function<void(const fs::path&)> setup;
    std::string reader;  // a shell line run in the background while the tool writes
    int status;
    std::vector<std::string> new_names;  // beside what setup made
    std::function<void(const fs::path&, const Bytes&)> check;
  };
  const std::vector<Case> cases = {
      {"new file", "new.bin", [](const fs::path&) {}, "", 0, {"new.bin"},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_EQ(read_file(d / "new.bin"), ref);
         EXPECT_TRUE(S_ISREG(lmode(d / "new.bin")));
       }},
      {"existing file keeps its mode", "old.bin",
       [](const fs::path& d) {
         qm_test::write_file(d / "old.bin", text_bytes("old"));
         ASSERT_EQ(::chmod((d / "old.bin").c_str(), 0640), 0);
       },
       "", 0, {},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_EQ(read_file(d / "old.bin"), ref);
         EXPECT_EQ(lmode(d / "old.bin") & 07777, 0640u);
       }},
      // The name is given the new file; the old one lives on under its other name.
      {"existing file with a second name", "h.bin",
       [](const fs::path& d) {
         qm_test::write_file(d / "h.bin", text_bytes("old"));
         fs::create_hard_link(d / "h.bin", d / "other.bin");
       },
       "", 0, {},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_EQ(read_file(d / "h.bin"), ref);
         EXPECT_EQ(read_file(d / "other.bin"), text_bytes("old"));
         EXPECT_EQ(fs::hard_link_count(d / "other.bin"), 1u);
       }},
      // l2 -> links/l1 -> ../t.bin: a relative link is read from its own folder.
      {"chain of links", "l2",
       [](const fs::path& d) {
         qm_test::write_file(d / "t.bin", text_bytes("old"));
         fs::create_directory(d / "links");
         fs::create_symlink("../t.bin", d / "links" / "l1");
         fs::create_symlink("links/l1", d / "l2");
       },
       "", 0, {},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_EQ(fs::read_symlink(d / "l2"), "links/l1");
         EXPECT_EQ(fs::read_symlink(d / "links" / "l1"), "../t.bin");
         EXPECT_EQ(names_in(d / "links"), (std::set<std::string>{"l1"}));
         EXPECT_EQ(read_file(d / "t.bin"), ref);
       }},
      {"absolute link", "al",
       [](const fs::path& d) {
         qm_test::write_file(d / "t.bin", text_bytes("old"));
         fs::create_symlink(fs::absolute(d / "t.bin"), d / "al");
       },
       "", 0, {},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_TRUE(fs::is_symlink(d / "al"));
         EXPECT_EQ(read_file(d / "t.bin"), ref);
       }},
      // c40 -> c39 -> ... -> c1 -> t.bin: the most links the kernel follows, every one read.
      {"chain of 40 links", "c40",
       [](const fs::path& d) {
         qm_test::write_file(d / "t.bin", text_bytes("old"));
         fs::create_symlink("t.bin", d / "c1");
         for (int i = 2; i <= 40; ++i) fs::create_symlink("c" + std::to_string(i - 1), d / ("c" + std::to_string(i)));
       },
       "", 0, {},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_EQ(fs::read_symlink(d / "c40"), "c39");
         EXPECT_EQ(read_file(d / "t.bin"), ref);
       }},
      {"dangling link", "dl", [](const fs::path& d) { fs::create_symlink("made.bin", d / "dl"); }, "", 0, {"made.bin"},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_EQ(fs::read_symlink(d / "dl"), "made.bin");
         EXPECT_EQ(read_file(d / "made.bin"), ref);
       }},
      {"/dev/null", "/dev/null", [](const fs::path&) {}, "", 0, {},
       [](const fs::path&, const Bytes&) { EXPECT_TRUE(S_ISCHR(lmode("/dev/null"))); }},
      {"/dev/full", "/dev/full", [](const fs::path&) {}, "", 1, {},
       [](const fs::path&, const Bytes&) { EXPECT_TRUE(S_ISCHR(lmode("/dev/full"))); }},
      {"FIFO with a reader", "pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0); },
       "cat pipe > got.bin", 0, {"got.bin"},
       [](const fs::path& d, const Bytes& ref) {
         EXPECT_TRUE(S_ISFIFO(lmode(d / "pipe")));
         EXPECT_EQ(read_file(d / "got.bin"), ref);
       }},
  };

  TempDir ref_dir;
  write_inputs(ref_dir.path());
  for (const auto& w : kWriters) {
    auto made = run_tool(w.args("ref"), ref_dir.path());
    ASSERT_EQ(made.status, 0) << w.name << ": " << made.err;
    const Bytes ref = read_file(ref_dir / "ref");
    ASSERT_FALSE(ref.empty());
    for (const auto& c : cases) {
      SCOPED_TRACE(w.name + " to " + c.name);
      TempDir dir;
      write_inputs(dir.path());
      fs::create_directory(dir / "tmp");
      c.setup(dir.path());
      const auto before = names_in(dir.path());
      std::string line = "TMPDIR=tmp $T" + joined(w.args(c.target));
      if (!c.reader.empty()) line = "{ " + c.reader + " & } && " + line + "; s=$?; wait; exit $s";
      auto r = shell(dir.path(), line);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status != 0) {
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
      }
      auto expected = before;
      expected.insert(c.new_names.begin(), c.new_names.end());
      EXPECT_EQ(names_in(dir.path()), expected);
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      c.check(dir.path(), ref);
    }
  }
}

// A target that is the input (by any path, link or hard link), or a name the folder pack would
// read inside its folder, is refused before anything is written.
TEST(OutputTargets, TheInputIsNeverTheOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string same_dat = "Error: Output \"in.dat\" is the input file \"in.dat\"\n";
  const std::vector<Case> cases = {
      {{"qma-pack", "in.dat", "in.dat", "-c"}, same_dat},
      {{"qma-pack", "in.qma", "in.qma"}, "Error: Output \"in.qma\" is the input file \"in.qma\"\n"},
      {{"qma-pack", "in.dat", "link.dat"}, "Error: Output \"link.dat\" is the input file \"in.dat\"\n"},
      {{"qma-pack", "link.dat", "hard.dat"}, "Error: Output \"hard.dat\" is the input file \"link.dat\"\n"},
      {{"qma-pack", "files", "files/01000001.1"},
       "Error: Output \"files/01000001.1\" is inside the input folder \"files\" under a name the pack reads\n"},
      {{"qma-pack", "files", "alias/0B000001.B"},
       "Error: Output \"alias/0B000001.B\" is inside the input folder \"files\" under a name the pack reads\n"},
      {{"qma-pack", "files", "packed"},
       "Error: Output \"packed\" is inside the input folder \"files\" under a name the pack reads\n"},
      {{"qma-pack", "files", "files/0B000001.B"},
       "Error: Output \"files/0B000001.B\" is inside the input folder \"files\" under a name the pack reads\n"},
      {{"export", "in.dat", "0x06000001", "-o", "in.dat"}, same_dat},
      {{"export", "in.qma", "0x06000001", "-o", "link.qma"}, "Error: Output \"link.qma\" is the input file \"in.qma\"\n"},
      {{"extract", "in.dat", "0x0A000001", "-o", "hard.dat"}, "Error: Output \"hard.dat\" is the input file \"in.dat\"\n"},
      {{"map", "cell.dat", "-o", "cell.dat"},
       "Error: Failed to write \"cell.dat\"\n\nCaused by:\n    Output \"cell.dat\" is the input file \"cell.dat\"\n"},
      {{"landblock", "cell.dat", "0x12340000", "--png", "cell.dat"},
       "Error: Failed to write \"cell.dat\"\n\nCaused by:\n    Output \"cell.dat\" is the input file \"cell.dat\"\n"},
      {{"spell-export", "in.dat", "-o", "link.dat"},
       "Error: could not write link.dat\n\nCaused by:\n    Output \"link.dat\" is the input file \"in.dat\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    TempDir dir;
    write_inputs(dir.path());
    fs::create_symlink("in.dat", dir / "link.dat");
    fs::create_symlink("in.qma", dir / "link.qma");
    fs::create_hard_link(dir / "in.dat", dir / "hard.dat");
    fs::create_symlink("files", dir / "alias");
    fs::create_symlink("files/06000001.6", dir / "packed");
    fs::create_symlink("../elsewhere.qma", dir / "files" / "0B000001.B");
    const auto before = qm_test::files_under(dir.path());
    const auto names = names_in(dir.path());
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(qm_test::files_under(dir.path()), before);
    EXPECT_EQ(names_in(dir.path()), names);
    EXPECT_EQ(names_in(dir / "files"), (std::set<std::string>{"01000001.1", "06000001.6", "0A000001.A", "0B000001.B"}));
  }

  // Standard output appending to the input; an entry file that links to the input (replaced, the
  // input untouched) and one that is a hard link to it (refused).
  TempDir dir;
  write_inputs(dir.path());
  const Bytes dat = read_file(dir / "in.dat"), qma = read_file(dir / "in.qma");
  auto r = shell(dir.path(), "$T export in.dat 0x06000001 -o - >> in.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to write to standard output\n\nCaused by:\n    Standard output is the input file \"in.dat\"\n");
  fs::create_directory(dir / "out");
  fs::create_symlink("../in.qma", dir / "out" / "06000001.6");
  r = run_tool({"unpack", "in.qma", "out"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "06000001.6"));
  EXPECT_EQ(read_file(dir / "out" / "06000001.6"), qm_test::prose(200000, 3));
  EXPECT_EQ(read_file(dir / "in.qma"), qma);
  fs::remove(dir / "out" / "06000001.6");
  fs::create_hard_link(dir / "in.qma", dir / "out" / "06000001.6");
  r = run_tool({"unpack", "in.qma", "out"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to write \"out/06000001.6\"\n\nCaused by:\n    Output \"out/06000001.6\" is the input file \"in.qma\"\n");
  EXPECT_EQ(read_file(dir / "in.dat"), dat);
  EXPECT_EQ(read_file(dir / "in.qma"), qma);
}

// `-o -`: the payload alone on standard output, byte for byte what the file export writes, and
// the message on standard error.
TEST(OutputTargets, PayloadOnStandardOutput) {
  TempDir dir;
  write_inputs(dir.path());
  struct Case {
    std::vector<std::string> args;  // without the output
    std::string message;            // the file export's message for "file.bin"
  };
  const std::vector<Case> cases = {
      {{"export", "in.dat", "0x06000001"}, "Exported 06000001 to "},
      {{"export", "in.qma", "0x06000001"}, "Exported 06000001 to "},
      {{"export", "in.qma", "0x01000001"}, "Exported 01000001 to "},
      {{"extract", "in.dat", "0x0A000001"}, "Extracted WAV audio 0A000001 to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto to_file = c.args;
    to_file.insert(to_file.end(), {"-o", "file.bin"});
    auto f = run_tool(to_file, dir.path());
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, c.message + "\"file.bin\"\n");
    auto piped = shell(dir.path(), "$T" + joined(c.args) + " -o - | cmp - file.bin");
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.err, c.message + "standard output\n");
    auto to_stdout = c.args;
    to_stdout.insert(to_stdout.end(), {"-o", "-"});
    auto r = run_tool(to_stdout, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(text_bytes(r.out), read_file(dir / "file.bin"));
  }
  // Extract's message ahead of a raw payload goes to standard error too.
  auto r = run_tool({"extract", "in.dat", "0x01000001", "-o", "-"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(40, '\x11'));
  EXPECT_EQ(r.err, "Model 01000001 (GraphicsObject) exported as .bin (custom model format)\n");

  // A reader that stops early ends the run quietly.
  auto early = shell(dir.path(), "$T export in.qma 0x06000001 -o - | head -c 10");
  EXPECT_EQ(early.status, 0);
  EXPECT_EQ(early.out.size(), 10u);
  EXPECT_EQ(early.err, "");

  // /dev/stdout into a pipe is written in place: the payload, then the report line.
  auto dev = run_tool({"export", "in.dat", "0x06000001", "-o", "/dev/stdout"}, dir.path());
  EXPECT_EQ(dev.status, 0) << dev.err;
  ASSERT_EQ(run_tool({"export", "in.dat", "0x06000001", "-o", "texture.bin"}, dir.path()).status, 0);
  Bytes expected = read_file(dir / "texture.bin");
  const std::string line = "Exported 06000001 to \"/dev/stdout\"\n";
  expected.insert(expected.end(), line.begin(), line.end());
  EXPECT_EQ(text_bytes(dev.out), expected);
}

// A payload of megabytes is written by a second thread while the next piece is decompressed:
// every target gets it whole, in order, and a failing or closed one is reported as for a small one.
TEST(OutputTargets, ALargeCompressedPayloadToEveryKindOfTarget) {
  TempDir dir;
  const Bytes payload = qm_test::prose(6u << 20, 5);
  qm_test::write_archive_fixture(dir / "big.qma", {{"eor/portal", 0x06000002, 6, 0, payload}}, true);
  auto f = run_tool({"export", "big.qma", "0x06000002", "-o", "big.bin"}, dir.path());
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(read_file(dir / "big.bin"), payload);
  auto piped = shell(dir.path(), "$T export big.qma 0x06000002 -o - | cmp - big.bin");
  EXPECT_EQ(piped.status, 0) << piped.out;
  auto early = shell(dir.path(), "$T export big.qma 0x06000002 -o - | head -c 10");
  EXPECT_EQ(early.status, 0);
  EXPECT_EQ(early.out.size(), 10u);
  EXPECT_EQ(early.err, "");
  auto full = run_tool({"export", "big.qma", "0x06000002", "-o", "/dev/full"}, dir.path());
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Error: No space left on device\n");
  auto full_stdout = shell(dir.path(), "$T export big.qma 0x06000002 -o - > /dev/full");
  EXPECT_EQ(full_stdout.status, 1);
  EXPECT_EQ(full_stdout.err, "Error: Failed to write to standard output\n\nCaused by:\n    No space left on device\n");
}

// A failed write on standard output is reported, unless the command's own error comes first.
TEST(OutputTargets, WriteErrorsOnStandardOutput) {
  TempDir dir;
  write_inputs(dir.path());
  qm_test::DatBuilder big(1024, 1);
  for (std::uint32_t i = 0; i < 3000; ++i) big.add(0x01000000 + i, Bytes(8, 1));
  big.write(dir / "big.dat");  // a listing larger than the output buffer
  const std::string full =
      "Error: Failed to write to standard output\n\nCaused by:\n    No space left on device\n";
  for (const char* cmd : {"list big.dat", "list in.dat", "list big.dat --json", "meta in.dat", "meta in.dat --json",
                          "spell-export in.dat",
                          "export in.qma 0x06000001 -o -", "extract in.dat 0x0A000001 -o -", "info in.dat 0x06000001"}) {
    SCOPED_TRACE(cmd);
    auto r = shell(dir.path(), std::string("$T ") + cmd + " > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, full);
  }
  qm_test::write_broken_chain_dat(dir / "broken.dat");
  auto r = shell(dir.path(), "$T verify broken.dat > /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 1 of 2 entries are damaged\n");
}

// Replacing a file of another user (as root): the new file keeps the old one's owner and every
// permission bit, set-ID bits included, for each command that writes a file.
TEST(OutputTargets, ReplacingAnotherUsersFileKeepsItsOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the old file another owner";
  TempDir dir;
  write_inputs(dir.path());
  const fs::path old = dir / "owned.bin";
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    qm_test::write_file(old, text_bytes("old"));
    ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(old.c_str(), 06750), 0);
    auto r = run_tool(w.args("owned.bin"), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_NE(read_file(old), text_bytes("old"));
    fs::remove(old);
  }
}

}  // namespace
