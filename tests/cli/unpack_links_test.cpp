// unpack writes only inside OUTDIR: whatever it finds at a name it makes up (a symbolic link, a
// FIFO, a device, a socket) is replaced by the entry's file, never opened or followed, and a link
// in place of a namespace folder is refused. OUTDIR itself, the path the user typed, may be a link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "quillmere_dat/io_error.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_tool;
using qm_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

const Bytes kVictim = {'k', 'e', 'e', 'p'};

bool is_regular_file_holding(const fs::path& path, const Bytes& bytes) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && qm_test::read_file(path) == bytes;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::copy(path.native().begin(), path.native().end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// A database of one entry; its payload.
Bytes write_one_entry_dat(const fs::path& path, std::uint32_t id, std::size_t size) {
  Bytes payload = qm_test::noise(size, id);
  qm_test::DatBuilder b;
  b.add(id, payload);
  b.write(path);
  return payload;
}

TEST(UnpackLinks, WhateverIsAtAnEntrysNameIsReplacedNeverFollowedOrOpened) {
  TempDir dir;
  const Bytes payload = write_one_entry_dat(dir / "portal.dat", 0x01000001, 3000);
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& dir);
  };
  const Case cases[] = {
      {"a link to a file outside", [](const fs::path& at, const fs::path& d) { fs::create_symlink(d / "victim", at); }},
      {"a relative link out", [](const fs::path& at, const fs::path&) { fs::create_symlink("../victim", at); }},
      {"a dangling link", [](const fs::path& at, const fs::path& d) { fs::create_symlink(d / "nowhere", at); }},
      {"a link to a folder", [](const fs::path& at, const fs::path& d) { fs::create_symlink(d / "elsewhere", at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a socket", [](const fs::path& at, const fs::path&) { make_socket(at); }},
      {"a device", [](const fs::path& at, const fs::path&) {
         // The null device's numbers; only root may make one.
         if (::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod: " << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "out");
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    qm_test::write_file(dir / "victim", kVictim);
    c.make(dir / "out" / "01000001.1", dir.path());
    if (::testing::Test::IsSkipped()) continue;
    auto r = run_tool({"unpack", "portal.dat", "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Unpacked 1 entries (3000 bytes) into \"out\"\n");
    EXPECT_TRUE(is_regular_file_holding(dir / "out" / "01000001.1", payload));
    EXPECT_EQ(qm_test::read_file(dir / "victim"), kVictim);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(qm_test::names_in(dir / "out"), std::set<std::string>{"01000001.1"});
  }
}

// export and extract without -o make up a name in the current folder: the same rule. A link
// given with -o is the user's own path, and followed (tested with the output rules).
TEST(UnpackLinks, ExportAndExtractReplaceALinkAtTheNameTheyMakeUp) {
  TempDir dir;
  const Bytes payload = write_one_entry_dat(dir / "portal.dat", 0x02000001, 500);
  for (const char* command : {"export", "extract"}) {
    SCOPED_TRACE(command);
    qm_test::write_file(dir / "victim", kVictim);
    fs::remove(dir / "02000001.bin");
    fs::create_symlink("victim", dir / "02000001.bin");
    auto r = run_tool({command, "portal.dat", "0x02000001"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_regular_file_holding(dir / "02000001.bin", payload));
    EXPECT_EQ(qm_test::read_file(dir / "victim"), kVictim);
  }
}

TEST(UnpackLinks, ALinkInPlaceOfANamespaceFolderIsRefusedAndOutdirItselfMayBeALink) {
  TempDir dir;
  const auto entries = qm_test::two_namespace_entries();
  qm_test::write_archive_fixture(dir / "two.qma", entries, true);
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "out" / "inside");
  const std::string refusal =
      "Error: Failed to create directory \"out/eor_portal\"\n\nCaused by:\n"
      "    a symbolic link is in its place, and no link inside the output folder is followed\n";
  // A link out of the folder, or to a folder inside it: neither is followed.
  for (const fs::path& to : {dir / "elsewhere", fs::path("inside")}) {
    SCOPED_TRACE(to);
    fs::remove_all(dir / "out" / "eor_cell");
    fs::remove(dir / "out" / "eor_portal");
    fs::create_symlink(to, dir / "out" / "eor_portal");
    auto r = run_tool({"unpack", "two.qma", "out"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(dir / "out" / "inside"));
  }

  // A file in place of the folder: refused as the system refuses it.
  fs::remove(dir / "out" / "eor_portal");
  qm_test::write_file(dir / "out" / "eor_portal", kVictim);
  auto file = run_tool({"unpack", "two.qma", "out"}, dir.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "Error: Failed to create directory \"out/eor_portal\"\n\nCaused by:\n    " +
                          quillmere_dat::IoError::from_errno(ENOTDIR).message + "\n");
  EXPECT_EQ(qm_test::read_file(dir / "out" / "eor_portal"), kVictim);
  fs::remove(dir / "out" / "eor_portal");

  // OUTDIR named through a link, with a link in its path: followed, as the user typed it.
  fs::create_directories(dir / "real" / "target");
  fs::create_symlink("real", dir / "via");
  fs::create_symlink("target", dir / "real" / "out-link");
  auto r = run_tool({"unpack", "two.qma", "via/out-link"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, Bytes> expected;
  for (const auto& e : entries)
    expected[fmt::format("{}/{:08X}.{:X}", e.ns == "eor/cell" ? "eor_cell" : "eor_portal", e.file_id, e.type_id)] = e.payload;
  EXPECT_EQ(qm_test::files_under(dir / "real" / "target"), expected);
}

// Another thread swaps links in while a long unpack runs: at entry names still to come, and in
// place of the namespace folder being written (moved aside once the run has written into it).
// Nothing outside OUTDIR may change, and the run, which holds its folder open, writes on into
// the folder moved aside.
TEST(UnpackLinks, LinksSwappedInDuringTheRunCannotRedirectAWrite) {
  TempDir dir;
  constexpr std::uint32_t kEntries = 6000;
  std::vector<qm_test::ArchiveEntry> entries;
  std::map<std::string, Bytes> portal;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    entries.push_back({"eor/portal", 0x01000000 + i, 1, 0, qm_test::noise(200, i)});
    portal[fmt::format("{:08X}.1", 0x01000000 + i)] = entries.back().payload;
  }
  entries.push_back({"eor/cell", 0x00010001, 0xFF, 0, qm_test::noise(200, 1)});
  qm_test::write_archive_fixture(dir / "many.qma", entries, false);
  fs::create_directories(dir / "outside");
  qm_test::write_file(dir / "outside" / "victim", kVictim);

  const fs::path folder = dir / "out" / "eor_portal", aside = dir / "out" / "aside";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    fs::path current = folder;
    bool swapped = false;
    std::uint32_t next = kEntries / 2;
    while (!done.load()) {
      // Links at names the run has still to write, each to a file outside.
      for (int k = 0; k < 20; ++k, next = (next + 37) % kEntries) {
        const auto name = current / fmt::format("{:08X}.1", 0x01000000 + next);
        (void)::symlink((dir / "outside" / "victim").c_str(), name.c_str());
      }
      if (!swapped && ::access((folder / "01000000.1").c_str(), F_OK) == 0 && ::rename(folder.c_str(), aside.c_str()) == 0) {
        (void)::symlink((dir / "outside").c_str(), folder.c_str());
        current = aside;
        swapped = true;
      }
      std::this_thread::yield();
    }
  });
  const auto r = run_tool({"unpack", "many.qma", "out", "-j", "2"}, dir.path());
  done = true;
  swapper.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qm_test::names_in(dir / "outside"), std::set<std::string>{"victim"});
  EXPECT_EQ(qm_test::read_file(dir / "outside" / "victim"), kVictim);
  // Every entry a regular file with its payload, wherever the folder now is; no link is left.
  const fs::path written = fs::is_symlink(folder) ? aside : folder;
  for (const auto& [name, bytes] : portal) ASSERT_TRUE(is_regular_file_holding(written / name, bytes)) << name;
  EXPECT_EQ(qm_test::names_in(written).size(), portal.size());
}

}  // namespace
