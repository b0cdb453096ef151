// dat-tool mount through the kernel: the tree against unpack's folder and extract's files,
// reads from many threads, damaged entries, the read-only refusals, the lifecycle and the
// refusals before mounting. Every program that reads the mount runs under `timeout`, and every
// test unmounts what it mounted, even when it fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "lrs_encoder.hpp"
#include "quillmere_dat/database.hpp"
#include "quillmere_dat/io_error.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::TempDir;
using qm_test::ToolRun;
using Bytes = std::vector<std::uint8_t>;

const fs::path kSource = QM_SOURCE_DIR;

// Why the mount cannot be tried here, or nothing when it can.
std::optional<std::string> mount_unavailable(bool needs_kernel = true) {
#ifndef QM_HAVE_MOUNT
  (void)needs_kernel;
  return "dat-tool was built without libfuse 3";
#else
  if (!needs_kernel) return std::nullopt;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable on this machine";
  if (!qm_test::have_program("fusermount3")) return "fusermount3 (Debian's fuse3) is not installed";
  return std::nullopt;
#endif
}
#define SKIP_WITHOUT_MOUNT(...)                                                   \
  if (auto why = mount_unavailable(__VA_ARGS__)) GTEST_SKIP() << "mount tests skipped: " << *why

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The table writes blanks and backslashes as octal escapes.
std::string mount_table_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text)
    escaped += c == ' ' || c == '\t' || c == '\n' || c == '\\' ? fmt::format("\\{:03o}", c) : std::string(1, c);
  return escaped;
}

// The source of what is mounted on `dir` (absolute), from the kernel's table, as the table
// writes it; nothing when `dir` is not a mount point.
std::optional<std::string> mount_source(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    const auto dash = line.find(" - ");
    if (point != mount_table_escaped(dir.string()) || dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    rest >> type >> source;
    return source;
  }
  return std::nullopt;
}

// Whether `dir` (absolute) is a mount point now.
bool is_mounted(const fs::path& dir) { return mount_source(dir).has_value(); }

// A program under `timeout`, so a mount that stops answering fails the test instead of hanging it.
ToolRun run_limited(std::vector<std::string> argv, const fs::path& cwd = {}) {
  argv.insert(argv.begin(), {"timeout", "60"});
  return run_program(argv, {}, cwd);
}
ToolRun shell(const std::string& script, const fs::path& cwd) { return run_limited({"sh", "-c", script}, cwd); }

// The exit status of `pid` (a child of this process, or an orphan it adopted), or nothing when
// it is still running at the limit; -1 when it ended but was not this process's to wait for.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit = 10s) {
  int status = 0;
  bool unwaitable = false;
  const bool ended = wait_for(
      [&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        unwaitable = r < 0 && errno == ECHILD;
        return unwaitable && ::kill(pid, 0) != 0;
      },
      limit);
  if (!ended) return std::nullopt;
  if (unwaitable) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The names in a folder of the mount, by `ls`.
std::set<std::string> listing(const fs::path& dir) {
  auto r = run_limited({"ls", "-A", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  return names;
}

// `path` holds exactly `bytes`, as cmp reads it.
void expect_bytes(const fs::path& path, const Bytes& bytes, const fs::path& scratch) {
  const auto expected = scratch / "expected.bin";
  qm_test::write_file(expected, bytes);
  auto r = run_limited({"cmp", expected.string(), path.string()});
  EXPECT_EQ(r.status, 0) << path << ": " << r.out << r.err;
}

// The process serving the mount on `dir` (as its command line names it).
std::optional<pid_t> server_of(const fs::path& dir) {
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const auto name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(proc.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline.size();) {
      const auto end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (args.size() > 2 && args[1] == "mount" && std::find(args.begin(), args.end(), dir.string()) != args.end())
      return std::stoi(name);
  }
  return std::nullopt;
}

// Takes over orphaned descendants, so a detached mount's exit status can be waited for.
void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// One `dat-tool mount` (detached) of `container` on a folder in `dir`, unmounted when it goes
// away. The mount point is given relative to `dir`, as typed at a prompt; its name is unique, so
// the serving process is found by it.
class Mounted {
 public:
  Mounted(const fs::path& dir, const std::string& container, std::vector<std::string> extra = {},
          const std::string& folder = "mnt-")
      : mnt_(dir / (folder + dir.filename().string())) {
    adopt_orphans();
    fs::create_directory(mnt_);
    std::vector<std::string> args = {"mount", container, mnt_.filename().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = run_tool(args, dir);
    // Whatever the command said, a server left on the folder is found, so it is unmounted.
    if (is_mounted(mnt_)) pid_ = server_of(mnt_.filename());
  }
  ~Mounted() { unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  const ToolRun& run() const { return run_; }
  const fs::path& path() const { return mnt_; }
  std::optional<pid_t> pid() const { return pid_; }

  // `fusermount3 -u` (or `how` on the mount point), then the server's exit status; a server
  // that does not end is killed.
  std::optional<int> unmount(const std::string& how = "fusermount3 -u") {
    if (!pid_) return std::nullopt;
    const pid_t pid = *std::exchange(pid_, std::nullopt);
    run_program({"sh", "-c", how + " \"$1\"", "sh", mnt_.string()});
    auto status = wait_exit(pid);
    if (!status) {
      run_program({"fusermount3", "-u", "-z", mnt_.string()});
      ::kill(pid, SIGKILL);
      wait_exit(pid);
    }
    return status;
  }

 private:
  fs::path mnt_;
  ToolRun run_;
  std::optional<pid_t> pid_;
};

// A process started without waiting for it, its output going to files.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err, const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// `dat-tool mount --foreground`, with its standard error kept in a file.
class Foreground {
 public:
  Foreground(const fs::path& dir, const std::string& container) : dir_(dir), mnt_(dir / "mnt") {
    fs::create_directory(mnt_);
    pid_ = spawn({fs::absolute(qm_test::tool_path()).string(), "mount", container, mnt_.string(), "--foreground"},
                 dir / "mount.out", dir / "mount.err", dir);
    mounted_ = pid_ > 0 && wait_for([&] { return is_mounted(mnt_); });
  }
  ~Foreground() {
    if (!ended_ && pid_ > 0) {
      run_program({"fusermount3", "-u", "-z", mnt_.string()});
      if (!wait_exit(pid_)) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_);
      }
    }
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mnt_; }
  pid_t pid() const { return pid_; }
  std::optional<int> wait() {
    auto status = wait_exit(pid_);
    ended_ = status.has_value();
    return status;
  }
  std::string err() const { return read_text(dir_ / "mount.err"); }
  static std::string read_text(const fs::path& p) {
    auto b = qm_test::read_file(p);
    return std::string(b.begin(), b.end());
  }

 private:
  fs::path dir_, mnt_;
  pid_t pid_ = -1;
  bool mounted_ = false, ended_ = false;
};

// The files of the mount and of unpack's folder agree: names and sizes (asked before anything
// is read), every byte (diff -r), and the manifest hash writes checks inside the mount.
void expect_same_as_unpacked(const fs::path& dir, const fs::path& unpacked, const fs::path& mnt,
                             const std::string& container, const std::vector<std::string>& extra = {}) {
  const std::string sizes = "find {} -type f -not -path '*/native/*' -printf '%P %s\\n' | LC_ALL=C sort";
  auto mounted = shell(fmt::format(fmt::runtime(sizes), mnt.string()), dir);
  auto expected = shell(fmt::format(fmt::runtime(sizes), unpacked.string()), dir);
  ASSERT_EQ(expected.status, 0);
  EXPECT_FALSE(expected.out.empty());
  EXPECT_EQ(mounted.out, expected.out);

  auto diff = run_limited({"diff", "-r", "-x", "native", unpacked.string(), mnt.string()});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(diff.out, "");

  std::vector<std::string> hash = {"hash", container};
  hash.insert(hash.end(), extra.begin(), extra.end());
  auto manifest = run_tool(hash, dir);
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  qm_test::write_file(dir / "manifest.sha256", Bytes(manifest.out.begin(), manifest.out.end()));
  auto check = shell(fmt::format("sha256sum -c --strict {}", (dir / "manifest.sha256").string()), mnt);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("FAILED"), std::string::npos) << check.out;
}

// native/ holds exactly the .jpg and .wav files extract writes for the entries of `ids`.
void expect_native_is_extracts(const fs::path& dir, const std::string& container, const std::vector<std::uint32_t>& ids,
                               const fs::path& native, std::vector<std::string> extra = {}) {
  const fs::path extracted = dir / "extracted";
  fs::create_directories(extracted);
  for (std::uint32_t id : ids) {
    std::vector<std::string> args = {"extract", fs::absolute(dir / container).string(), fmt::format("0x{:08X}", id)};
    args.insert(args.end(), extra.begin(), extra.end());
    run_tool(args, extracted);  // too short to extract: nothing written, nothing expected
  }
  for (const auto& f : fs::directory_iterator(extracted))
    if (f.path().extension() == ".bin") fs::remove(f.path());
  auto diff = run_limited({"diff", "-r", extracted.string(), native.string()});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  fs::remove_all(extracted);
}

// Textures and sounds: what native/ may hold.
std::vector<std::uint32_t> media_ids(const fs::path& dat) {
  auto db = quillmere_dat::DatDatabase::open(dat);
  std::vector<std::uint32_t> ids;
  for (auto id : db->sorted_ids())
    if ((id >> 24) == 0x06 || (id >> 24) == 0x0A) ids.push_back(id);
  return ids;
}

// A portal database with LRS-compressed textures and sounds beside the sample's plain ones.
void write_media_dat(const fs::path& path) {
  qm_test::DatBuilder b(1024, 1);
  b.add(0x06000001, qm_sample::jpeg_texture());
  b.add(0x06000002, qm_sample::jpeg_texture(), true);
  Bytes other = qm_sample::jpeg_texture();
  other[16] = 20, other[17] = 0;  // another format: not in native/
  b.add(0x06000003, other, true);
  b.add(0x06000004, Bytes(22, 6));  // too short for a texture with JPEG data
  b.add(0x0A000001, qm_sample::tone_sound());
  b.add(0x0A000002, qm_sample::tone_sound(), true);
  b.add(0x0A000003, Bytes(29, 1));  // too short for a sound
  for (std::uint32_t i = 0; i < 6; ++i) b.add(0x01000001 + i, qm_test::prose(300 + 4000 * i, i), i % 2 == 0);
  b.tree_shape(2, 3).scatter(4);
  b.write(path);
}

TEST(MountDat, TreeEqualsUnpacksFolderAndNativeEqualsExtract) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_sample::write_portal(dir / "portal.dat");
  qm_test::write_dat_fixture(dir / "fixture.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_dat_fixture(dir / "cell.dat", qm_test::cell_fixture_entries(), 256, 2);
  write_media_dat(dir / "media.dat");
  // With how many files in native/: the cell database's one ID with the texture byte holds no JPEG.
  for (const auto& [name, natives] : std::vector<std::pair<std::string, std::size_t>>{
           {"portal.dat", 2}, {"fixture.dat", 1}, {"cell.dat", 0}, {"media.dat", 4}}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir / "unpacked");
    ASSERT_EQ(run_tool({"unpack", name, "unpacked"}, dir.path()).status, 0);
    Mounted m(dir.path(), name);
    ASSERT_EQ(m.run().status, 0) << m.run().err;
    EXPECT_EQ(m.run().out, "");
    EXPECT_EQ(m.run().err, "");
    ASSERT_TRUE(m.pid()) << "no process serves the mount";
    expect_same_as_unpacked(dir.path(), dir / "unpacked", m.path(), name);
    EXPECT_EQ(listing(m.path() / "native").size(), natives);
    expect_native_is_extracts(dir.path(), name, media_ids(dir / name), m.path() / "native");
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_FALSE(is_mounted(m.path()));
    EXPECT_TRUE(fs::is_empty(m.path()));
  }
}

// A folder of thousands of names takes many reply buffers: each listing, `ls` (names with their
// attributes) and a plain directory read alike, gives every name once.
TEST(MountDat, AFolderOfThousandsListsEveryNameOnce) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_test::DatBuilder b(1024, 1);
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    b.add(0x01000000 + i * 7, Bytes(1 + i % 5, static_cast<std::uint8_t>(i)));
    names.insert(fmt::format("{:08X}.1", 0x01000000 + i * 7));
  }
  b.write(dir / "many.dat");
  Mounted m(dir.path(), "many.dat");
  ASSERT_EQ(m.run().status, 0) << m.run().err;
  names.insert("native");
  for (int round = 0; round < 2; ++round) EXPECT_EQ(listing(m.path()), names) << "round " << round;
  // find reads the folder without asking for attributes.
  auto r = run_program({"find", m.path().string(), "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::multiset<std::string> found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) found.insert(line);
  EXPECT_EQ(found, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_EQ(m.unmount(), 0);
}

TEST(MountQma, NamespacesGetAFolderEachOrTheChosenOneIsTheRoot) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  write_media_dat(dir / "media.dat");
  ASSERT_EQ(run_tool({"qma-pack", "media.dat", "media.qma", "-c"}, dir.path()).status, 0);
  struct Case {
    std::string container;
    std::vector<std::string> extra;
    std::set<std::string> top;  // the names at the root
  };
  const std::vector<Case> cases = {
      {"two.qma", {}, {"eor_cell", "eor_portal"}},
      {"two.qma", {"--namespace", "eor/portal"}, {"00000005.1", "0E00000E.E", "70000001.FFFFFF00", "native"}},
      {"media.qma", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container + (c.extra.empty() ? "" : " " + c.extra[1]));
    fs::remove_all(dir / "unpacked");
    std::vector<std::string> unpack = {"unpack", c.container, "unpacked"};
    unpack.insert(unpack.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(run_tool(unpack, dir.path()).status, 0);
    Mounted m(dir.path(), c.container, c.extra);
    ASSERT_EQ(m.run().status, 0) << m.run().err;
    if (!c.top.empty()) {
      EXPECT_EQ(listing(m.path()), c.top);
    }
    expect_same_as_unpacked(dir.path(), dir / "unpacked", m.path(), c.container, c.extra);
    if (c.container == "media.qma") {
      EXPECT_EQ(listing(m.path() / "native").size(), 4u);
      expect_native_is_extracts(dir.path(), c.container, media_ids(dir / "media.dat"), m.path() / "native");
    }
    if (c.top.contains("eor_cell")) {
      EXPECT_EQ(listing(m.path() / "eor_cell" / "native"), std::set<std::string>{});
      EXPECT_EQ(listing(m.path() / "eor_portal" / "native"), std::set<std::string>{});
    }
    EXPECT_EQ(m.unmount(), 0);
  }
}

// The files process `pid` holds open, as /proc names them.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec) files.push_back(target.string());
  }
  return files;
}

// STORE@LABEL mounts as the file it was added from, served from its rebuilt copy: an unnamed file
// in the temporary folder ($TMPDIR, set for the mounts the test runs).
TEST(MountStore, AStoredVersionMountsAsItsOriginal) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir, tmp;
  qm_test::write_archive_fixture(dir / "two.qma", qm_test::two_namespace_entries(), true);
  write_media_dat(dir / "media.dat");
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  for (const char* name : {"two.qma", "media.dat"})
    ASSERT_EQ(run_tool({"store", "add", "s", name, "--label", name}, dir.path()).status, 0);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"two.qma", {}}, {"two.qma", {"--namespace", "eor/cell"}}, {"media.dat", {}}};
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir / "unpacked");
    std::vector<std::string> unpack = {"unpack", name, "unpacked"};
    unpack.insert(unpack.end(), extra.begin(), extra.end());
    ASSERT_EQ(run_tool(unpack, dir.path()).status, 0);
    const char* was = std::getenv("TMPDIR");
    const std::string before = was ? was : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    Mounted m(dir.path(), "s@" + name, extra);
    if (was) ::setenv("TMPDIR", before.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_EQ(m.run().status, 0) << m.run().err;
    EXPECT_EQ(m.run().err, "");
    ASSERT_TRUE(m.pid());
    const auto held = open_files(*m.pid());
    EXPECT_EQ(std::count_if(held.begin(), held.end(),
                            [&](const std::string& f) {
                              return f.starts_with(tmp.path().string() + "/") && f.ends_with(" (deleted)");
                            }),
              1)
        << fmt::format("{}", fmt::join(held, "\n"));
    EXPECT_TRUE(qm_test::names_in(tmp.path()).empty());
    expect_same_as_unpacked(dir.path(), dir / "unpacked", m.path(), "s@" + name, extra);
    if (name == "media.dat")
      expect_native_is_extracts(dir.path(), name, media_ids(dir / name), m.path() / "native");
    EXPECT_EQ(m.unmount(), 0);
  }
}

TEST(MountRead, RandomRangesFromEightThreadsMatchUnpacksFiles) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  std::vector<qm_test::FixtureEntry> entries;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::size_t size = (i * 7919u) % 300000 + (i % 5 == 0 ? 0 : 100);
    entries.push_back({0x01000000 + i, 1, i % 2 ? qm_test::prose(size, i) : qm_test::noise(size, i), i % 3 != 0});
  }
  qm_test::write_dat_fixture(dir / "many.dat", entries, 1024, 1);
  ASSERT_EQ(run_tool({"qma-pack", "many.dat", "many.qma", "-c"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"unpack", "many.dat", "unpacked"}, dir.path()).status, 0);
  for (const std::string name : {"many.dat", "many.qma"}) {
    SCOPED_TRACE(name);
    Mounted m(dir.path(), name);
    ASSERT_EQ(m.run().status, 0) << m.run().err;
    auto r = run_limited({"python3", (kSource / "tests/py/read_ranges.py").string(), m.path().string(),
                          (dir / "unpacked").string(), "--threads", "8", "--reads", "150"});
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.unmount(), 0);
  }
}

// The mount gives each entry at the payload rule's edges what export gives, or fails its reads.
TEST(MountErrors, EntriesAtThePayloadRulesEdgesReadAsExportGivesThem) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  const auto cases = qm_test::write_payload_edge_dat(dir / "edge.dat");
  Foreground m(dir.path(), "edge.dat");
  ASSERT_TRUE(m.mounted()) << m.err();
  for (const auto& c : cases) {
    const auto name = fmt::format("{:08X}.1", c.id);
    if (c.payload) {
      expect_bytes(m.path() / name, *c.payload, dir.path());
      continue;
    }
    auto r = shell(fmt::format("LC_ALL=C cat {} > /dev/null", name), m.path());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << name << r.err;
  }
  ::kill(m.pid(), SIGTERM);
  EXPECT_EQ(m.wait(), 0);
}

TEST(MountErrors, ADamagedEntryFailsItsOwnReadsWithEioAndIsReported) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  // A chain that runs past the end of the file, and an LRS stream that ends before its size.
  qm_test::DatBuilder b(1024, 1);
  b.add(0x01000001, qm_test::noise(10, 1));
  b.add_stored(0x01000002, qm_test::noise(3000, 2), 0, 3000);
  auto cut = qm_test::lrs_compress(qm_test::noise(500, 3));
  cut.resize(cut.size() / 2);
  b.add_stored(0x01000003, cut, 1, static_cast<std::uint32_t>(cut.size()));
  b.add(0x01000004, qm_test::prose(5000, 4), true);
  auto image = b.build();
  qm_test::put_u32(image, b.entries()[1].offset, 0x00F00000);
  qm_test::write_file(dir / "broken.dat", image);

  Foreground m(dir.path(), "broken.dat");
  ASSERT_TRUE(m.mounted()) << m.err();
  // The size is the declared one, read without decoding the stream.
  auto sizes = shell("stat -c '%n %s' 01000002.1 01000003.1", m.path());
  EXPECT_EQ(sizes.out, "01000002.1 3000\n01000003.1 500\n");
  for (const char* name : {"01000002.1", "01000003.1"}) {
    auto r = shell(fmt::format("LC_ALL=C cat {} > /dev/null", name), m.path());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  }
  expect_bytes(m.path() / "01000001.1", qm_test::noise(10, 1), dir.path());
  expect_bytes(m.path() / "01000004.1", qm_test::prose(5000, 4), dir.path());
  ::kill(m.pid(), SIGTERM);
  EXPECT_EQ(m.wait(), 0);
  const auto err = m.err();
  EXPECT_NE(err.find("Error: Failed to read entry 01000002\n\nCaused by:\n    0: IO error: failed to fill whole buffer\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: Failed to read entry 01000003\n\nCaused by:\n    Corruption detected: Compressed data yields "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("01000001"), std::string::npos) << err;
}

TEST(MountErrors, ADamagedArchiveEntryFailsAlone) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  const std::vector<qm_test::ArchiveEntry> entries = {{"eor/portal", 1, 1, 0, qm_test::prose(20000, 1)},
                                                      {"eor/portal", 2, 1, 0, qm_test::prose(20000, 2)}};
  qm_test::write_archive_fixture(dir / "a.qma", entries, true);
  // Break the first entry's frame in the middle.
  auto bytes = qm_test::read_file(dir / "a.qma");
  for (std::size_t i = 40; i < 80; ++i) bytes[i] ^= 0x5A;
  qm_test::write_file(dir / "a.qma", bytes);
  Foreground m(dir.path(), "a.qma");
  ASSERT_TRUE(m.mounted()) << m.err();
  auto r = shell("LC_ALL=C cat 00000001.1 > /dev/null", m.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  expect_bytes(m.path() / "00000002.1", entries[1].payload, dir.path());
  ::kill(m.pid(), SIGINT);
  EXPECT_EQ(m.wait(), 0);
  EXPECT_NE(m.err().find("Error: Failed to read entry eor/portal:00000001\n"), std::string::npos) << m.err();
}

TEST(MountErrors, ChangesAreRefusedAsReadOnly) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  const auto before = qm_test::read_file(dir / "portal.dat");
  Mounted m(dir.path(), "portal.dat");
  ASSERT_EQ(m.run().status, 0) << m.run().err;
  for (const char* script : {"echo x > new", "echo x >> 0E00000E.E", "touch 0E00000E.E", "mkdir sub", "rm 0E00000E.E",
                             "mv 0E00000E.E moved", "chmod 600 0E00000E.E", "rmdir native", "ln -s 0E00000E.E link",
                             "truncate -s 0 0E00000E.E"}) {
    auto r = shell(std::string("LC_ALL=C ") + script, m.path());
    EXPECT_NE(r.status, 0) << script;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << script << ": " << r.err;
  }
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(qm_test::read_file(dir / "portal.dat"), before);
}

TEST(MountLifecycle, DetachedMountIsReadyOnReturnAndEndsWithUnmount) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  ASSERT_EQ(run_program({"touch", "-d", "@981173106", (dir / "portal.dat").string()}).status, 0);
  // umount is root's; fusermount3 is anyone's.
  std::vector<std::string> ways = {"fusermount3 -u"};
  if (::geteuid() == 0) ways.push_back("umount");
  for (const auto& how : ways) {
    SCOPED_TRACE(how);
    Mounted m(dir.path(), "portal");  // the extension found as other commands find it
    ASSERT_EQ(m.run().status, 0) << m.run().err;
    // Listed as soon as the command returns, with nothing to wait for.
    EXPECT_TRUE(is_mounted(m.path()));
    EXPECT_EQ(listing(m.path()).size(), qm_test::portal_fixture_entries().size() + 1);
    // Every time is the container's.
    auto times = shell("stat -c '%X %Y %Z' . 0E00000E.E native", m.path());
    EXPECT_EQ(times.out, "981173106 981173106 981173106\n981173106 981173106 981173106\n981173106 981173106 981173106\n");
    ASSERT_TRUE(m.pid());
    const pid_t pid = *m.pid();
    EXPECT_EQ(m.unmount(how), 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the server is still there";
    EXPECT_FALSE(is_mounted(m.path()));
  }
}

// The kernel's mount table escapes blanks and backslashes in a mount point; the server reads
// them back to see that its own folder was unmounted, and ends normally.
TEST(MountLifecycle, AMountPointWithBlanksAndABackslashEndsNormallyWithUnmount) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  Mounted m(dir.path(), "portal.dat", {}, "mnt with\ttab \\ and space ");
  ASSERT_EQ(m.run().status, 0) << m.run().err;
  ASSERT_TRUE(m.pid());
  EXPECT_EQ(listing(m.path()).size(), qm_test::portal_fixture_entries().size() + 1);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_FALSE(is_mounted(m.path()));
}

// A container whose path holds a comma and a backslash: libfuse splits its options at commas and
// takes backslashes as escapes, so the path reaches the mount table as the source unchanged.
TEST(MountLifecycle, AContainerPathWithACommaAndABackslashIsTheMountsSource) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  const std::string name = "a,b\\c.dat";
  qm_test::write_dat_fixture(dir / name, qm_test::portal_fixture_entries(), 1024, 1);
  Mounted m(dir.path(), name);
  ASSERT_EQ(m.run().status, 0) << m.run().err;
  EXPECT_EQ(mount_source(m.path()), mount_table_escaped((dir / name).string()));
  EXPECT_EQ(listing(m.path()).size(), qm_test::portal_fixture_entries().size() + 1);
  EXPECT_EQ(m.unmount(), 0);
}

TEST(MountLifecycle, ForegroundMountEndsCleanlyOnSignalsAndUnmount) {
  SKIP_WITHOUT_MOUNT();
  for (const std::string how : {"SIGINT", "SIGTERM", "fusermount3"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
    Foreground m(dir.path(), "portal.dat");
    ASSERT_TRUE(m.mounted()) << m.err();
    expect_bytes(m.path() / "0E00000E.E", qm_test::portal_fixture_entries()[6].payload, dir.path());
    if (how == "SIGINT") ::kill(m.pid(), SIGINT);
    else if (how == "SIGTERM") ::kill(m.pid(), SIGTERM);
    else run_program({"fusermount3", "-u", m.path().string()});
    EXPECT_EQ(m.wait(), 0);
    EXPECT_FALSE(is_mounted(m.path()));
    EXPECT_TRUE(fs::is_empty(m.path()));
    EXPECT_EQ(m.err(), "");
  }
}

#ifdef QM_FAULT_INJECT
// Each open and fstat of a mount failed in turn (a preloaded library fails the N-th call, in the
// command and in the process a detached mount starts to serve): the command fails with one report
// and leaves nothing mounted, or the failure was one the mount can do without and it serves as
// ever. Failing to open /dev/fuse is reported by the command, detached or not.
TEST(MountErrors, EachFailedOpenOrFstatFailsTheMountWithAReportOrIsDoneWithout) {
  SKIP_WITHOUT_MOUNT();
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  adopt_orphans();
  const std::string folder = "mnt-" + dir.path().filename().string();
  const fs::path mnt = dir / folder;
  fs::create_directory(mnt);
  const fs::path log = dir / "fault.log";
  const std::string refused = fmt::format(
      "Error: Cannot mount on \"{}\": the kernel refused the FUSE mount (is /dev/fuse there?)\n", folder);
  for (const bool foreground : {false, true}) {
    bool reported_refusal = false;
    for (const char* function : {"open", "fstat"}) {
      for (int call = 1; call <= 64; ++call) {
        SCOPED_TRACE(fmt::format("{}{} fails at call {}", foreground ? "in the foreground, " : "", function, call));
        fs::remove(log);
        std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" QM_FAULT_INJECT,
                                         fmt::format("QM_FAULT={}:{}:EACCES", function, call), "QM_FAULT_LOG=" + log.string(),
                                         fs::absolute(qm_test::tool_path()).string(), "mount", "portal.dat", folder};
        if (foreground) argv.push_back("--foreground");
        // Output to files: a serving process that kept the command's pipes would hold up the run.
        const pid_t pid = spawn(argv, dir / "out.txt", dir / "err.txt", dir.path());
        ASSERT_GT(pid, 0);
        std::optional<int> status;
        ASSERT_TRUE(wait_for([&] {
          return (status = wait_exit(pid, 0ms)).has_value() || (foreground && is_mounted(mnt));
        }, 30s));
        const auto err = Foreground::read_text(dir / "err.txt");
        EXPECT_EQ(Foreground::read_text(dir / "out.txt"), "");
        if (is_mounted(mnt)) {
          EXPECT_EQ(err, "");
          const auto server = foreground ? std::optional(pid) : server_of(folder);
          ASSERT_TRUE(server);
          EXPECT_EQ(listing(mnt).size(), qm_test::portal_fixture_entries().size() + 1);
          run_program({"fusermount3", "-u", mnt.string()});
          EXPECT_EQ(wait_exit(*server), 0);
          if (!foreground) {
            EXPECT_EQ(status, 0);
          }
        } else {
          EXPECT_EQ(status, 1) << err;
          // In the foreground libfuse says first why /dev/fuse did not open.
          const bool refusal = err.ends_with(refused) && (foreground || err == refused);
          EXPECT_TRUE(refusal || (err.starts_with("Error: ") &&
                                  err.find(quillmere_dat::IoError::from_errno(EACCES).message) != std::string::npos))
              << err;
          reported_refusal = reported_refusal || refusal;
        }
        EXPECT_FALSE(is_mounted(mnt));
        ASSERT_TRUE(fs::is_empty(mnt));
        // Fewer calls than that: the run was an ordinary one.
        if (!fs::exists(log)) {
          EXPECT_EQ(status.value_or(0), 0);
          break;
        }
      }
    }
    EXPECT_TRUE(reported_refusal) << foreground;
  }
}
#endif

TEST(MountErrors, MountpointAndContainerProblemsStopBeforeMounting) {
  SKIP_WITHOUT_MOUNT(false);
  TempDir dir;
  qm_test::write_dat_fixture(dir / "portal.dat", qm_test::portal_fixture_entries(), 1024, 1);
  qm_test::write_file(dir / "bad.qma", Bytes(30, 'x'));
  qm_test::write_archive_fixture(dir / "ns.qma", qm_test::two_namespace_entries(), true);
  qm_test::write_file(dir / "file", {'x'});
  fs::create_directories(dir / "full" / "inside");
  fs::create_directory(dir / "empty");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"mount", "portal.dat", "missing"}, "Error: Cannot mount on \"missing\": no such folder\n"},
      {{"mount", "portal.dat", "file"}, "Error: Cannot mount on \"file\": not a folder\n"},
      {{"mount", "portal.dat", "full"}, "Error: Cannot mount on \"full\": the folder is not empty\n"},
      {{"mount", "nothing.dat", "empty"},
       "Error: Failed to open file at nothing.dat: No such file or directory\n\nCaused by:\n    No such file or directory\n"},
      {{"mount", "bad.qma", "empty"}, "Error: Invalid magic for format: QMA\n"},
      {{"mount", "two", "empty"}, "Error: Could not open provider for \"two\". Expected .qma or .dat\n"},
      {{"mount", "ns.qma", "empty", "--namespace", "eor/nope"}, "Error: Namespace eor/nope not found in \"ns.qma\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(is_mounted(dir / c.args[2])) << c.args[2];
  }
  EXPECT_TRUE(fs::is_empty(dir / "empty"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"mount"}, {"mount", "portal.dat"},
                                               {"mount", "portal.dat", "empty", "--bogus"}}) {
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_FALSE(r.err.empty());
  }
  auto help = run_tool({"help", "mount"});
  for (const char* text : {"PATH", "MOUNTPOINT", "NAMESPACE", "--foreground"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
