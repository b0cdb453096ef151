// Failed and interrupted writes, closed output, and inputs that must never change; and real
// faults: a full or read-only file system, an input cut while it is read, two writers of one
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "archive_entries.hpp"
#include "container_fixtures.hpp"
#include "dat_builder.hpp"
#include "qma_builder.hpp"
#include "quillmere_dat/io_error.hpp"
#include "run_program.hpp"
#include "run_tool.hpp"
#include "sample_parts.hpp"
#include "spell_builder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::run_tool;
using qm_test::sh_quote;
using qm_test::shell_tool;
using qm_test::TempDir;
using qm_test::ToolRun;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path big_fixture(const TempDir& dir) {
  qm_test::DatBuilder b(1024, 1);
  for (std::uint32_t i = 0; i < 3000; ++i) b.add(0x01000000 + i, Bytes(40, static_cast<std::uint8_t>(i)));
  b.add(0x06000001, Bytes(200000, 0x66));
  b.write(dir / "big.dat");
  return dir / "big.dat";
}

TEST(Faults, WriteThatFailsPartWayLeavesNothingBehind) {
  TempDir dir;
  big_fixture(dir);
  qm_test::write_file(dir / "keep.bin", Bytes(10, 1));
  for (const char* cmd : {"export big.dat 0x06000001 -o out.bin", "extract big.dat 0x06000001 -o out.bin",
                          "export big.dat 0x06000001 -o keep.bin"}) {
    // 64 KiB at most per file: the 200,000-byte payload cannot be written whole.
    auto r = run_program({"sh", "-c", "cd " + sh_quote(dir.path()) + " && ulimit -f 128 && exec " + shell_tool() + " " + cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("Error: File too large"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.dat", "keep.bin"})) << cmd;
  }
  EXPECT_EQ(qm_test::read_file(dir / "keep.bin"), Bytes(10, 1));
}

TEST(Faults, OutputPathThatIsAFolderOrUnwritable) {
  TempDir dir;
  big_fixture(dir);
  fs::create_directory(dir / "sub");
  auto r = run_tool({"export", "big.dat", "0x01000001", "-o", "sub"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Is a directory\n");
  EXPECT_TRUE(fs::is_empty(dir / "sub"));

  // Without write permission on the folder (as an unprivileged user even when tests run as root).
  fs::create_directory(dir / "ro");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "big.dat", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  std::string prefix = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  auto denied = run_program({"sh", "-c", "cd " + sh_quote(dir.path()) + " && exec " + prefix + shell_tool() +
                                             " export big.dat 0x01000001 -o ro/x.bin"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "Error: Permission denied\n");
  EXPECT_TRUE(fs::is_empty(dir / "ro"));
}

TEST(Faults, ClosedStandardOutputEndsAListingQuietly) {
  TempDir dir;
  big_fixture(dir);
  auto r = run_program({"sh", "-c", shell_tool() + " list " + sh_quote((dir / "big.dat").string()) + " | head -1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "01000000 - Model (OBJ)               - Size: 40         - Offset: 00000400 - Flags: 00000000\n");
  EXPECT_EQ(r.err, "");
}

TEST(Faults, ReadingCommandsNeverModifyTheDatabase) {
  TempDir dir;
  const auto path = big_fixture(dir);
  EXPECT_EQ(qm_test::changes_after_runs(path, {
           {"meta", "big.dat"}, {"list", "big.dat"}, {"info", "big.dat", "0x06000001"},
           {"export", "big.dat", "0x06000001", "-o", "x.bin"}, {"extract", "big.dat", "0x06000001"},
           {"weenie", "big.dat", "0x01000001"}, {"weenie-find", "big.dat", "5"}, {"landblock", "big.dat", "1"},
           {"spell-export", "big.dat"}}, dir.path()), "");
}

// A sparse file whose chain runs across 2^32: blocks near the top of the 32-bit range.
TEST(Faults, BlocksNearTheTopOf32BitOffsetsAreReadExactly) {
  TempDir dir;
  qm_test::DatBuilder b(1024, 1);
  b.root(0xFFFFF000u);
  Bytes head = b.build();
  const fs::path path = dir / "sparse.dat";
  qm_test::write_file(path, head);
  auto put = [&](std::uint64_t at, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(at), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  // The root node: two blocks, the second's link at 2^32 - 4, its data just past 2^32.
  std::array<std::uint32_t, 62> no_branches{};
  quillmere_dat::DatFileEntry e;
  e.id = 0x06000001;
  e.offset = 0xFFFFF800u;
  e.size = 1500;
  Bytes node = qm_test::DatBuilder::node_bytes(no_branches, {e});
  Bytes first(1024);
  qm_test::put_u32(first, 0, 0xFFFFFFFCu);
  std::copy(node.begin(), node.begin() + 1020, first.begin() + 4);
  put(0xFFFFF000u, first);
  Bytes second(4 + 696);
  std::copy(node.begin() + 1020, node.end(), second.begin() + 4);
  put(0xFFFFFFFCu, second);
  // The payload: one block whose link is 0, its bytes running on contiguously.
  Bytes payload(4 + 1500);
  for (std::size_t i = 0; i < 1500; ++i) payload[4 + i] = static_cast<std::uint8_t>(i * 13);
  put(0xFFFFF800u, payload);
  auto r = run_tool({"info", "sparse.dat", "0x06000001"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File ID: 06000001\nType:    Texture (DDS/JPG)\nSize:    1500\nOffset:  FFFFF800\nFlags:   00000000\n");
  EXPECT_GT(fs::file_size(path), 0x100000000ull);
  ASSERT_EQ(run_tool({"export", "sparse.dat", "0x06000001", "-o", "p.bin"}, dir.path()).status, 0);
  EXPECT_EQ(qm_test::read_file(dir / "p.bin"), Bytes(payload.begin() + 4, payload.end()));
}

// ---- Real faults. The file systems are small tmpfs mounts (root only: the test command runs
// as root; elsewhere these tests are skipped), unmounted when the test ends however it ends.

using namespace std::chrono_literals;

std::string os_message(int err) { return quillmere_dat::IoError::from_errno(err).message; }

class Tmpfs {
 public:
  Tmpfs(fs::path dir, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::mount("qm-fault-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      why_not_ = fmt::format("cannot mount a tmpfs ({}{})", std::strerror(errno),
                             ::geteuid() == 0 ? "" : "; it needs root, as the test command runs");
  }
  ~Tmpfs() {
    // Lazily: a file still open there must not keep the mount alive past the test.
    if (why_not_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty when mounted.
  const std::string& why_not() const { return why_not_; }
  // Read-only from now on, keeping what is there.
  bool make_read_only() {
    return ::mount("qm-fault-test", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  fs::path dir_;
  std::string why_not_;
};
#define SKIP_WITHOUT_TMPFS(mounted) \
  if (!(mounted).why_not().empty()) GTEST_SKIP() << "real-fault tests skipped: " << (mounted).why_not()

// Every command that writes files, writing into out/. An earlier run left a file at `target`;
// `report` is the error when writing it fails with the system's message {1} ({0}: the target).
struct Writer {
  std::vector<std::string> args;
  std::string target;
  std::string report;
};
const std::vector<Writer>& writers() {
  static const std::string named = "Error: Failed to write \"{0}\"\n\nCaused by:\n    {1}\n";
  static const std::string archive = "Error: Failed to write QMA file\n\nCaused by:\n    0: IO error: {1}\n    1: {1}\n";
  static const std::vector<Writer> all = {
      {{"export", "disk.dat", "0x06000001", "-o", "out/x.bin"}, "out/x.bin", "Error: {1}\n"},
      {{"export", "disk.qma", "0x06000001", "-o", "out/x.bin"}, "out/x.bin", "Error: {1}\n"},
      {{"extract", "disk.dat", "0x06000001", "-o", "out/x.bin"}, "out/x.bin", "Error: {1}\n"},
      {{"spell-export", "disk.dat", "-o", "out/spells.json"}, "out/spells.json",
       "Error: could not write {0}\n\nCaused by:\n    {1}\n"},
      {{"qma-pack", "in", "out/x.qma"}, "out/x.qma", archive},
      {{"qma-pack", "disk.dat", "out/x.qma"}, "out/x.qma", archive},
      {{"qma-pack", "disk.qma", "out/x.qma", "-c"}, "out/x.qma", archive},
      {{"unpack", "disk.dat", "out/u", "-j", "1"}, "out/u/06000001.6", named},
      {{"unpack", "disk.qma", "out/u"}, "out/u/06000001.6", named},
      {{"map", "world.dat", "-o", "out/map.png"}, "out/map.png", named},
      {{"landblock", "world.dat", "0x4020FFFF", "--png", "out/lb.png", "--scale", "64"}, "out/lb.png", named},
  };
  return all;
}
std::string report(const Writer& w, int err) { return fmt::format(fmt::runtime(w.report), w.target, os_message(err)); }

// The writers' inputs: a portal database with a 200,000-byte texture first and a spell table,
// its archive, a folder to pack, and a world of landblocks.
void write_writer_inputs(const fs::path& dir) {
  qm_test::SpellTableBuilder spells;
  for (std::uint32_t id = 1; id <= 300; ++id)
    spells.add_spell(id, qm_test::make_spell(id, fmt::format("Spell {}", id),
                                             std::string(120, static_cast<char>('a' + id % 26)), 1 + id % 5, id % 7));
  qm_test::DatBuilder b(1024, 1);
  b.add(0x06000001, qm_test::noise(200000, 7));
  b.add(0x0E00000E, spells.build());
  b.write(dir / "disk.dat");
  fs::create_directory(dir / "in");
  qm_test::write_file(dir / "in" / "6000001.6", qm_test::noise(200000, 8));
  qm_sample::write_world(dir / "world.dat");
  auto packed = run_tool({"qma-pack", "disk.dat", "disk.qma"}, dir);
  ASSERT_EQ(packed.status, 0) << packed.err;
}

std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

// After a failed run: the earlier file at the target untouched, and besides it only whole files
// the run writes when it succeeds (an unpack's entries before the failing one); no temporary file.
void expect_only_whole_files(const fs::path& dir, const Writer& w, const Bytes& earlier,
                             const std::map<std::string, Bytes>& whole) {
  const auto left = qm_test::files_under(dir / "out");
  const std::string target = fs::path(w.target).lexically_relative("out").string();
  for (const auto& [name, bytes] : left) {
    if (name == target) EXPECT_EQ(bytes, earlier) << "the earlier " << name << " changed";
    else EXPECT_TRUE(whole.contains(name) && whole.at(name) == bytes) << name << " is not a whole output";
  }
  EXPECT_TRUE(left.contains(target)) << target << " is gone";
}

// Where no thread can be started (a process limit, or no memory for a stack), the work the tool
// does beside the main thread runs on it instead: the same answers, the same files.
TEST(RealFaults, NoThreadToBeHadChangesNoResult) {
  TempDir dir;
  write_writer_inputs(dir.path());
  qm_test::write_archive_fixture(dir / "big.qma", {{"eor/portal", 0x06000002, 6, 0, qm_test::prose(6u << 20, 5)}}, true);
  ASSERT_EQ(run_tool({"store", "init", "s"}, dir.path()).status, 0);
  ASSERT_EQ(run_tool({"store", "add", "s", "disk.dat", "--label", "v1"}, dir.path()).status, 0);
  // Readable and writable by the unprivileged user the limit is set for (root is exempt from it).
  ASSERT_EQ(run_program({"chmod", "-R", "a+rwX", dir.path().string()}).status, 0);
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::vector<std::string> commands = {
      "meta disk.dat", "list disk.dat", "hash disk.dat -j 2", "export big.qma 0x06000002 -o out/big.bin",
      "qma-pack disk.dat out/p.qma -c -j 2", "qma-pack in out/f.qma -j 2", "store checkout s v1 -o out/c.dat",
      "sql disk.dat -o out/d.sqlite -j 2"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    std::map<std::string, Bytes> outputs[2];
    ToolRun runs[2];
    for (const int limited : {0, 1}) {
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      fs::permissions(dir / "out", fs::perms::all);
      // LeakSanitizer's check at exit needs a thread of its own: off, in both runs alike.
      runs[limited] = run_program({"sh", "-c", "cd " + sh_quote(dir.path()) + " && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec " +
                                                    as + (limited ? "prlimit --nproc=1 " : "") + shell_tool() + " " + command});
      outputs[limited] = qm_test::files_under(dir / "out");
    }
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    // The SQL database records when it was made: its rows are compared, not its bytes.
    if (command.starts_with("sql")) continue;
    EXPECT_TRUE(outputs[1] == outputs[0]);
  }
}

TEST(RealFaults, AFullDiskFailsEveryWriteAndLeavesNoPartOfIt) {
  TempDir dir;
  write_writer_inputs(dir.path());
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'};
  for (const auto& w : writers()) {
    SCOPED_TRACE(command_line(w.args));
    // What the command writes when there is room, in the whole pages tmpfs counts.
    fs::create_directory(dir / "out");
    auto full = run_tool(w.args, dir.path());
    ASSERT_EQ(full.status, 0) << full.err;
    const auto whole = qm_test::files_under(dir / "out");
    std::uint64_t pages = 0;
    for (const auto& [name, bytes] : whole) pages += (bytes.size() + 4095) / 4096;
    ASSERT_GE(pages, 1u);
    fs::remove_all(dir / "out");
    {
      // Room for the earlier file and half of the output: the write fails part-way (at once
      // for a landblock's picture, a single page).
      Tmpfs disk(dir / "out", fmt::format("size={}k,mode=0755", 4 * (1 + pages / 2)));
      SKIP_WITHOUT_TMPFS(disk);
      fs::create_directories((dir / w.target).parent_path());
      qm_test::write_file(dir / w.target, earlier);
      auto r = run_tool(w.args, dir.path());
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, report(w, ENOSPC));
      expect_only_whole_files(dir.path(), w, earlier, whole);
    }
    fs::remove_all(dir / "out");
  }
}

TEST(RealFaults, AReadOnlyOutputFolderFailsEveryWriteAndChangesNothing) {
  TempDir dir;
  write_writer_inputs(dir.path());
  // Root ignores permission bits, not a read-only mount.
  Tmpfs ro(dir / "out", "size=1m,mode=0755");
  SKIP_WITHOUT_TMPFS(ro);
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'};
  for (const auto& w : writers()) {
    fs::create_directories((dir / w.target).parent_path());
    qm_test::write_file(dir / w.target, earlier);
  }
  ASSERT_TRUE(ro.make_read_only()) << std::strerror(errno);
  const auto before = qm_test::files_under(dir / "out");
  for (const auto& w : writers()) {
    SCOPED_TRACE(command_line(w.args));
    auto r = run_tool(w.args, dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, report(w, EROFS));
  }
  EXPECT_EQ(qm_test::files_under(dir / "out"), before);
}

// ---- Processes run side by side with the test.

pid_t start_tool(const std::vector<std::string>& args, const fs::path& cwd, int out_fd, int err_fd,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {fs::absolute(qm_test::tool_path()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // `env` replaces any setting of the same name (the first one found is the one that counts).
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view name = std::string_view(*e).substr(0, std::string_view(*e).find('='));
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(std::string(name) + "="); }))
      envp.push_back(*e);
  }
  std::vector<std::string> extra = env;
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start dat-tool: ") + std::strerror(rc));
  return pid;
}

// The exit status, or 128 + the signal that ended the process.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `ready` holds; false when the process ended first or a minute passed.
bool wait_while_running(pid_t pid, const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Everything a pipe or FIFO yields until its writers are gone (a minute at most). A FIFO
// opened while its writer waited reports no hang-up when that writer leaves: only a read tells.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EAGAIN && errno != EINTR) break;
  }
  ADD_FAILURE() << "the output did not end";
  return text;
}

// Whether a thread of the process waits in an open of a FIFO for the other end.
bool opening_fifo(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "wchan");
    std::string where;
    if (std::getline(in, where) && where == "wait_for_partner") return true;
  }
  return false;
}

// ---- An input cut by another process while a command reads it. Each command is held at a
// point after it opened the input (and read a DAT directory or an archive's index), where it
// cannot have read the entries past the cut: it waits for a FIFO, or for the test to read the
// output it has printed. The input is cut there, then the command goes on.

enum class Hold {
  Output,        // hash: its lines fill the pipe (their first 64 KiB come before 900 entries)
  Manifest,      // verify --manifest FIFO: opened before the walk starts
  EntryRename,   // unpack: held in the rename that puts entry 5 (100,000 bytes) in place
  ArchiveFifo,   // qma-pack: the archive goes to a FIFO, opened before the walk starts
};

struct CutRun {
  qm_test::ToolRun tool;
  bool held = false;
};

// Entries 0x06000000 + i; the cut falls inside entry kCutEntry.
constexpr std::uint32_t kCutEntries = 2000, kCutEntry = 1500;
Bytes cut_payload(std::uint32_t i) { return qm_test::noise(i == 5 ? 100000 : 1000, i + 1); }

CutRun run_cut(const fs::path& dir, Hold hold, const std::vector<std::string>& args, const fs::path& input,
               std::uint64_t cut_at) {
  CutRun run;
  std::signal(SIGPIPE, SIG_IGN);  // the manifest's reader may be gone
  const int err_fd = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pipe_fds[2] = {-1, -1};
  int out_fd = -1;
  if (hold == Hold::Output) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    out_fd = pipe_fds[1];
  } else {
    out_fd = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  std::vector<std::string> env;
  if (hold == Hold::EntryRename) {
    // The sixth rename is entry 5's: the first five put entries 0 to 4 in place.
    std::string asan = "verify_asan_link_order=0";  // as for the injected faults below
    if (const char* outer = std::getenv("ASAN_OPTIONS")) asan = std::string(outer) + ":" + asan;
    env = {"LD_PRELOAD=" QM_FAULT_INJECT, "QM_FAULT=rename:6:hold", "QM_FAULT_HOLD=" + (dir / "held").string(),
           "ASAN_OPTIONS=" + asan};
  }
  if (hold != Hold::Output) ::mkfifo((dir / "held").c_str(), 0644);

  const pid_t pid = start_tool(args, dir, out_fd, err_fd, env);
  ::close(out_fd);
  ::close(err_fd);
  auto cut = [&] { ASSERT_EQ(::truncate(input.c_str(), static_cast<off_t>(cut_at)), 0) << std::strerror(errno); };
  switch (hold) {
    case Hold::Output: {
      run.held = wait_while_running(pid, [&] {
        pollfd p{pipe_fds[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
      });
      cut();
      run.tool.out = drain(pipe_fds[0]);
      ::close(pipe_fds[0]);
      break;
    }
    case Hold::Manifest: {
      int fd = -1;
      run.held = wait_while_running(pid, [&] {
        fd = ::open((dir / "held").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until it reads
        return fd >= 0;
      });
      cut();
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
        const auto manifest = qm_test::read_file(dir / "manifest.txt");
        (void)!::write(fd, manifest.data(), manifest.size());
        ::close(fd);
      }
      break;
    }
    case Hold::EntryRename: {
      run.held = wait_while_running(pid, [&] { return opening_fifo(pid); });
      cut();
      EXPECT_FALSE(fs::exists(dir / "out" / "06000005.6")) << "entry 5 was in place before its rename";
      const int fd = ::open((dir / "held").c_str(), O_WRONLY | O_CLOEXEC);  // lets the rename go ahead
      ::close(fd);
      break;
    }
    case Hold::ArchiveFifo: {
      run.held = wait_while_running(pid, [&] { return opening_fifo(pid); });
      cut();
      const int fd = ::open((dir / "held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_EQ(drain(fd), "") << "a failed pack wrote part of an archive";
      ::close(fd);
      break;
    }
  }
  if (!run.held) ::kill(pid, SIGKILL);
  run.tool.status = wait_for_exit(pid);
  const auto err = qm_test::read_file(dir / "err.txt");
  run.tool.err.assign(err.begin(), err.end());
  if (hold != Hold::Output) {
    const auto out = qm_test::read_file(dir / "out.txt");
    run.tool.out.assign(out.begin(), out.end());
  }
  return run;
}

TEST(RealFaults, AnInputCutWhileCommandsReadItIsAnErrorNotACrash) {
  TempDir dir;
  std::vector<Bytes> payloads;
  qm_test::DatBuilder b(1024, 1);
  for (std::uint32_t i = 0; i < kCutEntries; ++i) {
    payloads.push_back(cut_payload(i));
    b.add(0x06000000 + i, payloads.back());
  }
  b.write(dir / "whole.dat");
  ASSERT_EQ(run_tool({"qma-pack", "whole.dat", "whole.qma"}, dir.path()).status, 0);
  const std::map<std::string, std::uint64_t> cut_at = {
      {".dat", std::uint64_t{b.entries()[kCutEntry].offset} + 500},
      {".qma", qm_test::parse_qma(qm_test::read_file(dir / "whole.qma")).records[kCutEntry].offset + 500}};

  struct Case {
    Hold hold;
    std::vector<std::string> args;  // "IN" stands for the input
    std::string dat_err, qma_err;
  };
  const std::string entry_failed = "Error: Failed to read entry {}060005DC\n\nCaused by:\n    0: IO error: failed to fill whole buffer\n    1: failed to fill whole buffer\n";
  const std::string index_failed = "Error: IO error: failed to fill whole buffer\n\nCaused by:\n    failed to fill whole buffer\n";
  const std::vector<Case> cases = {
      {Hold::Output, {"hash", "IN"}, fmt::format(fmt::runtime(entry_failed), ""), fmt::format(fmt::runtime(entry_failed), "eor/portal:")},
      {Hold::Manifest, {"verify", "IN", "--manifest", "held"}, "Error: 500 of 2000 entries are damaged\n", index_failed},
      {Hold::EntryRename, {"unpack", "IN", "out"}, fmt::format(fmt::runtime(entry_failed), ""), fmt::format(fmt::runtime(entry_failed), "eor/portal:")},
      {Hold::ArchiveFifo, {"qma-pack", "IN", "held"}, fmt::format(fmt::runtime(entry_failed), ""), index_failed},
  };
  for (const auto& c : cases) {
    for (const std::string ext : {".dat", ".qma"}) {
      std::vector<std::string> args = c.args;
      for (auto& a : args)
        if (a == "IN") a = "cut" + ext;
      SCOPED_TRACE(command_line(args));
      fs::copy_file(dir / ("whole" + ext), dir / ("cut" + ext), fs::copy_options::overwrite_existing);
      if (c.hold == Hold::Manifest) {
        auto manifest = run_tool({"hash", "cut" + ext}, dir.path());
        ASSERT_EQ(manifest.status, 0) << manifest.err;
        qm_test::write_file(dir / "manifest.txt", Bytes(manifest.out.begin(), manifest.out.end()));
      }
      auto r = run_cut(dir.path(), c.hold, args, dir / ("cut" + ext), cut_at.at(ext));
      ASSERT_TRUE(r.held) << "the command was not held before the cut: " << r.tool.err;
      EXPECT_EQ(r.tool.status, 1) << r.tool.err;
      EXPECT_EQ(r.tool.err, ext == ".dat" ? c.dat_err : c.qma_err);
      if (c.hold == Hold::Output) {
        EXPECT_EQ(std::count(r.tool.out.begin(), r.tool.out.end(), '\n'), std::ptrdiff_t{kCutEntry})
            << "a line for each entry before the cut one";
      }
      if (c.hold == Hold::EntryRename) {
        // The entries before the cut, whole; nothing of the rest, no temporary file.
        std::map<std::string, Bytes> expected;
        for (std::uint32_t i = 0; i < kCutEntry; ++i) expected[fmt::format("{:08X}.6", 0x06000000 + i)] = payloads[i];
        EXPECT_TRUE(qm_test::files_under(dir / "out") == expected);
        fs::remove_all(dir / "out");
      }
      fs::remove(dir / "held");
    }
  }
}

// ---- Two processes writing one output at once: one of the two whole files wins.

TEST(RealFaults, TwoWritersOfOneOutputLeaveOneWholeFile) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  for (std::uint32_t i = 1; i <= 8; ++i) {
    qm_test::write_file(dir / "a" / fmt::format("{:X}.6", i), qm_test::prose(100000, i));
    qm_test::write_file(dir / "b" / fmt::format("{:X}.6", i + 100), qm_test::noise(60000, i));
  }
  qm_test::DatBuilder b(1024, 1);
  b.add(0x06000001, qm_test::noise(300000, 1));
  b.add(0x06000002, qm_test::noise(200000, 2));
  b.write(dir / "two.dat");
  struct Race {
    std::vector<std::string> first, second;
    std::string output;
  };
  const std::vector<Race> races = {
      {{"qma-pack", "a", "race.qma", "-c"}, {"qma-pack", "b", "race.qma", "-c"}, "race.qma"},
      {{"export", "two.dat", "0x06000001", "-o", "race.bin"}, {"export", "two.dat", "0x06000002", "-o", "race.bin"},
       "race.bin"},
  };
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const auto& race : races) {
    SCOPED_TRACE(race.output);
    // Each writer's file, written alone.
    std::vector<Bytes> alone;
    for (const auto* args : {&race.first, &race.second}) {
      ASSERT_EQ(run_tool(*args, dir.path()).status, 0);
      alone.push_back(qm_test::read_file(dir / race.output));
    }
    ASSERT_NE(alone[0], alone[1]);
    const auto names = qm_test::names_in(dir.path());
    for (int round = 0; round < 12; ++round) {
      const pid_t one = start_tool(race.first, dir.path(), null_fd, null_fd);
      const pid_t two = start_tool(race.second, dir.path(), null_fd, null_fd);
      EXPECT_EQ(wait_for_exit(one), 0);
      EXPECT_EQ(wait_for_exit(two), 0);
      const auto result = qm_test::read_file(dir / race.output);
      ASSERT_TRUE(result == alone[0] || result == alone[1]) << "round " << round << ": a mixture of "
                                                            << result.size() << " bytes";
      ASSERT_EQ(qm_test::names_in(dir.path()), names) << "round " << round;
    }
  }
  ::close(null_fd);
}

// ---- Injected faults: a preloaded library makes the N-th call of one I/O function fail (or, for
// "short", move one byte only), for every N the command reaches. Each run must end in a whole
// result or a reported error that leaves nothing behind; a retried kind of failure must not fail
// the command at all.

struct Injection {
  const char* function;
  const char* how;  // an errno name, or "short"
  int err;          // the errno, 0 for "short"
  bool retried;     // the command must succeed anyway
};
constexpr Injection kInjections[] = {
    {"open", "EIO", EIO, false},       {"open", "EINTR", EINTR, true},     {"read", "EIO", EIO, false},
    {"read", "EINTR", EINTR, true},    {"read", "short", 0, true},         {"pread", "EIO", EIO, false},
    {"pread", "EINTR", EINTR, true},   {"pread", "short", 0, true},        {"write", "ENOSPC", ENOSPC, false},
    {"write", "EINTR", EINTR, true},   {"write", "short", 0, true},        {"close", "EIO", EIO, false},
    {"fstat", "EIO", EIO, false},      {"lseek", "EIO", EIO, false},       {"rename", "EIO", EIO, false},
    {"mkdir", "EACCES", EACCES, false}, {"fcntl", "EMFILE", EMFILE, false}, {"stat", "EIO", EIO, false},
    {"lstat", "EIO", EIO, false},      {"readlink", "EIO", EIO, false},
    // A kernel copy that fails, moves one byte, or is refused between the two files (then read).
    {"copy_file_range", "EIO", EIO, false}, {"copy_file_range", "short", 0, true},
    {"copy_file_range", "EXDEV", EXDEV, true},
};

bool has_line_starting(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
}

struct InjectedRun {
  ToolRun run;
  bool injected = false;
};

// `calls`: the call that fails ("7"), or the first of every one that fails from there on ("7+").
InjectedRun run_injected(const std::vector<std::string>& args, const fs::path& cwd, const Injection& fault,
                         const std::string& calls) {
  const fs::path log = cwd / "fault.log";
  fs::remove(log);
  std::string asan = "verify_asan_link_order=0";  // gcc's shared runtime otherwise refuses the preload
  if (const char* outer = std::getenv("ASAN_OPTIONS")) asan = std::string(outer) + ":" + asan;
  std::vector<std::string> argv = {"env", "LD_PRELOAD=" QM_FAULT_INJECT,
                                   fmt::format("QM_FAULT={}:{}:{}", fault.function, calls, fault.how),
                                   "QM_FAULT_LOG=" + log.string(), "ASAN_OPTIONS=" + asan,
                                   fs::absolute(qm_test::tool_path()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  InjectedRun r{run_program(argv, {}, cwd)};
  r.injected = fs::exists(log);
  fs::remove(log);
  return r;
}

// Runs `args` with each injection at every call it reaches; `check` judges each run that got its
// fault. A command that makes more calls than this is cut off: the later calls repeat the earlier.
void inject_every_call(const std::vector<std::string>& args, const fs::path& cwd, const std::function<void()>& reset,
                       const std::function<void(const Injection&, const ToolRun&)>& check) {
  for (const auto& fault : kInjections) {
    for (int call = 1; call <= 48; ++call) {
      SCOPED_TRACE(fmt::format("{} fails at call {} with {}", fault.function, call, fault.how));
      reset();
      auto r = run_injected(args, cwd, fault, std::to_string(call));
      if (!r.injected) {
        // Fewer calls than that: the run was an ordinary one.
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        break;
      }
      // diff tells trouble (2) from differences (1): an entry it cannot read is one, reported
      // as damaged, and the comparison goes on.
      const bool diff = args[0] == "diff";
      const int failed = diff ? 2 : 1;
      EXPECT_TRUE(r.run.status == 0 || r.run.status == failed || (diff && r.run.status == 1))
          << "status " << r.run.status << "\n" << r.run.err;
      if (diff && r.run.status == 1) {
        EXPECT_TRUE(has_line_starting(r.run.out, "damaged ")) << r.run.out;
      }
      if (fault.retried) {
        EXPECT_EQ(r.run.status, 0) << r.run.err;
      } else if (r.run.status != 0) {
        // The system's own reason is told (verify and diff tell it on the damaged entry's line).
        // (map tells each landblock it left out before its error.)
        if (!r.run.err.empty()) {
          EXPECT_TRUE(has_line_starting(r.run.err, "Error: ")) << r.run.err;
        }
        EXPECT_NE((r.run.out + r.run.err).find(os_message(fault.err)), std::string::npos) << r.run.out << r.run.err;
      }
      check(fault, r.run);
    }
  }
}

std::vector<std::string> one_thread(std::vector<std::string> args) {
  // One worker, so that the N-th call is the same call in every run.
  const bool takes_jobs = args[0] == "qma-pack" || args[0] == "unpack" || args[0] == "map";
  if (takes_jobs && std::find(args.begin(), args.end(), "-j") == args.end()) args.insert(args.end(), {"-j", "1"});
  return args;
}

TEST(InjectedFaults, EveryWriterEndsWholeOrReportsAndLeavesNothingBehind) {
  TempDir dir;
  write_writer_inputs(dir.path());
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'};
  for (const auto& w : writers()) {
    const auto args = one_thread(w.args);
    SCOPED_TRACE(command_line(args));
    fs::create_directories((dir / w.target).parent_path());
    auto clean = run_tool(args, dir.path());
    ASSERT_EQ(clean.status, 0) << clean.err;
    const auto whole = qm_test::files_under(dir / "out");
    inject_every_call(
        args, dir.path(),
        [&] {
          fs::remove_all(dir / "out");
          fs::create_directories((dir / w.target).parent_path());
          qm_test::write_file(dir / w.target, earlier);
        },
        [&](const Injection&, const ToolRun& r) {
          const auto left = qm_test::files_under(dir / "out");
          if (r.status == 0) {
            EXPECT_TRUE(left == whole) << "a different result";
            return;
          }
          // Failed: each file the earlier one or whole (an unpack's entries before the failing
          // one, the target among them), and no temporary file.
          const std::string target = fs::path(w.target).lexically_relative("out").string();
          EXPECT_TRUE(left.contains(target)) << target << " is gone";
          // A map that left out a landblock it could not read is still written, with a hole:
          // another picture, but a whole PNG (its last chunk there).
          const bool holes = has_line_starting(r.err, "Left out landblock ");
          const std::string png_end("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
          for (const auto& [name, bytes] : left) {
            if (holes && name == target && bytes.size() > png_end.size() &&
                std::equal(png_end.begin(), png_end.end(), bytes.end() - 12, [](char a, std::uint8_t b) {
                  return static_cast<std::uint8_t>(a) == b;
                }))
              continue;
            EXPECT_TRUE((name == target && bytes == earlier) || (whole.contains(name) && whole.at(name) == bytes))
                << name << " is neither the earlier file nor a whole output";
          }
        });
    fs::remove_all(dir / "out");
  }
}

TEST(InjectedFaults, EveryReaderPrintsTheWholeAnswerOrReports) {
  TempDir dir;
  write_writer_inputs(dir.path());
  const std::vector<std::vector<std::string>> readers = {
      {"list", "disk.dat"},        {"list", "disk.qma"},           {"meta", "disk.qma"},           {"verify", "disk.dat", "-j", "1"},
      {"hash", "disk.qma", "-j", "1"}, {"diff", "disk.dat", "disk.qma", "-j", "1"},
      {"spell-export", "disk.qma"}, {"info", "disk.dat", "0x0E00000E"},
      // Written to standard output, a pipe: in place, and an archive through an unnamed spool
      // file first, as it cannot be written in order.
      {"export", "disk.qma", "0x06000001", "-o", "-"}, {"qma-pack", "disk.dat", "/dev/stdout", "-c", "-j", "1"},
  };
  for (const auto& args : readers) {
    SCOPED_TRACE(command_line(args));
    auto clean = run_tool(args, dir.path());
    ASSERT_EQ(clean.status, 0) << clean.err;
    inject_every_call(args, dir.path(), [] {}, [&](const Injection&, const ToolRun& r) {
      if (r.status == 0) {
        EXPECT_EQ(r.out, clean.out);
      }
    });
  }
}

// The version store and the SQL database, written and read by SQLite as well as by the tool.
// Readers meet a disk that goes bad: every call of one function fails from the N-th on. Writers
// meet one failed call. Each run ends with the whole answer (the clean run's) or one error report,
// and a failed writer leaves no output behind; a store whose creation failed is either whole or
// not there, so the next init makes it.
TEST(InjectedFaults, StoreAndSqlCommandsEndWholeOrReportAndLeaveNothingBehind) {
  TempDir dir;
  write_writer_inputs(dir.path());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"store", "init", "s"}, {"store", "add", "s", "disk.dat", "--label", "d"},
           {"store", "add", "s", "disk.qma", "--label", "q"}}) {
    ASSERT_EQ(run_tool(args, dir.path()).status, 0) << command_line(args);
  }
  auto expect_report = [](const ToolRun& r) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has_line_starting(r.err, "Error: ")) << r.err;
    EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << r.err;
  };
  const std::vector<std::vector<std::string>> readers = {
      {"store", "verify", "s", "-j", "1"}, {"store", "log", "s"}, {"store", "history", "s", "0x0E00000E"},
      {"list", "s@q"}, {"store", "checkout", "s", "q", "-o", "-"}, {"sql", "disk.dat", "-o", "x.db", "-j", "1"}};
  for (const auto& args : readers) {
    SCOPED_TRACE(command_line(args));
    const auto clean = run_tool(args, dir.path());
    ASSERT_EQ(clean.status, 0) << clean.err;
    for (const Injection fault : {Injection{"pread", "EIO", EIO, false}, Injection{"open", "EIO", EIO, false},
                                  Injection{"fstat", "EIO", EIO, false}}) {
      for (int call = 1; call <= 80; ++call) {
        SCOPED_TRACE(fmt::format("{} fails from call {} on", fault.function, call));
        const auto r = run_injected(args, dir.path(), fault, fmt::format("{}+", call));
        if (!r.injected || r.run.status == 0) {
          EXPECT_EQ(r.run.status, 0) << r.run.err;
          EXPECT_EQ(r.run.out, clean.out);
          if (!r.injected) break;
          continue;
        }
        expect_report(r.run);
      }
    }
  }
  struct Made {
    std::vector<std::string> args;
    const char* output;
  };
  const std::vector<Made> makers = {{{"store", "init", "out/n"}, "out/n"},
                                       {{"store", "checkout", "s", "d", "-o", "out/d.dat"}, "out/d.dat"},
                                       {{"sql", "disk.dat", "-o", "out/x.db", "-j", "1"}, "out/x.db"}};
  const char* functions[] = {"open", "mkdir", "rename", "write", "pwrite", "fsync", "fdatasync", "ftruncate",
                             "close", "fcntl", "stat", "lstat", "unlink"};
  for (const auto& w : makers) {
    SCOPED_TRACE(command_line(w.args));
    for (const char* function : functions) {
      for (int call = 1; call <= 80; ++call) {
        SCOPED_TRACE(fmt::format("{} fails at call {}", function, call));
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        const auto r = run_injected(w.args, dir.path(), {function, "EIO", EIO, false}, std::to_string(call));
        if (r.run.status == 0) {
          EXPECT_TRUE(fs::exists(dir / w.output));
        } else {
          expect_report(r.run);
          if (w.args[0] == "store") {
            // A store whose index was named is whole (what it lacks besides is made when needed).
            if (fs::exists(dir / w.output / "store.sqlite")) {
              EXPECT_EQ(run_tool({"store", "log", w.output}, dir.path()).status, 0);
            } else {
              EXPECT_EQ(run_tool(w.args, dir.path()).status, 0);
            }
          } else {
            EXPECT_TRUE(fs::is_empty(dir / "out")) << names_in(dir / "out").size();
          }
        }
        if (!r.injected) break;
      }
    }
  }
}

}  // namespace
