#define FUSE_USE_VERSION 312
#include "mount_session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <fuse_lowlevel.h>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quillmere_dat/file.hpp"
#include "quillmere_dat/io_error.hpp"
#include "quillmere_dat/quoting.hpp"

namespace quillmere_mount {

namespace {

namespace fs = std::filesystem;
using quillmere_dat::ChainResult;
using quillmere_dat::ErrorChain;
using quillmere_dat::IoError;
using quillmere_dat::quoted;

// Nothing in the tree ever changes, so the kernel may keep names and attributes as long as it likes.
constexpr double kTimeout = 86400.0;

Session& session_of(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }

struct stat to_stat(const Session& s, const Attr& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_mode = a.is_dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  st.st_nlink = a.nlink;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blksize = 4096;
  st.st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  st.st_uid = s.uid();
  st.st_gid = s.gid();
  st.st_atim = st.st_mtim = st.st_ctim = s.mtime();
  return st;
}

fuse_entry_param to_entry(const Session& s, const Attr& a) {
  fuse_entry_param e{};
  e.ino = a.ino;
  e.attr = to_stat(s, a);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  return e;
}

// A request's work, with whatever escapes it (an allocation failure) turned into an error reply:
// nothing may unwind into libfuse.
template <class Work>
void guarded(fuse_req_t req, Work&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    fuse_reply_err(req, ENOMEM);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    const Session& s = session_of(req);
    const auto ino = s.tree().lookup(parent, name);
    const auto attr = ino ? s.tree().attributes(*ino) : std::nullopt;
    if (!attr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    const auto e = to_entry(s, *attr);
    fuse_reply_entry(req, &e);
  });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  guarded(req, [&] {
    const Session& s = session_of(req);
    const auto attr = s.tree().attributes(ino);
    if (!attr) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    const auto st = to_stat(s, *attr);
    fuse_reply_attr(req, &st, kTimeout);
  });
}

// One reply buffer of at most `size` bytes of entries from `off` on; readdirplus also hands the
// kernel each entry's attributes, so `ls -l` needs no lookup per name.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
  guarded(req, [&] {
    const Session& s = session_of(req);
    std::vector<char> buf(size);
    std::size_t used = 0;
    std::string name;
    const bool found = s.tree().list(
        ino, static_cast<std::uint64_t>(off), [&](std::string_view n, Ino child, bool is_dir, std::uint64_t next) {
          name.assign(n);
          std::size_t need;
          if (plus) {
            const bool dots = n == "." || n == "..";
            auto e = to_entry(
                s, dots ? Attr{child, true, 0, 2} : s.tree().attributes(child).value_or(Attr{child, is_dir, 0, 1}));
            // "." and ".." carry no lookup (node 0): the kernel takes only their inode and type.
            if (dots) e.ino = 0;
            need =
                fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, static_cast<off_t>(next));
          } else {
            struct stat st {};
            st.st_ino = child;
            st.st_mode = is_dir ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(next));
          }
          if (need > size - used) return false;
          used += need;
          return true;
        });
    if (!found) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    fuse_reply_buf(req, buf.data(), used);
  });
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  list_folder(req, ino, size, off, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  list_folder(req, ino, size, off, true);
}

// The payload is decoded here, so a damaged entry fails its open and nothing else; the open file
// holds its bytes until it is closed, whatever the cache drops meanwhile.
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    Session& s = session_of(req);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
      fuse_reply_err(req, EROFS);
      return;
    }
    const auto attr = s.tree().attributes(ino);
    if (!attr || attr->is_dir) {
      fuse_reply_err(req, attr ? EISDIR : ENOENT);
      return;
    }
    auto contents = s.tree().open(ino);
    if (!contents) {
      s.report(contents.error());
      fuse_reply_err(req, EIO);
      return;
    }
    fi->fh = s.hold(std::move(*contents));
    fi->keep_cache = 1;  // the bytes never change: pages read once stay valid
    if (fuse_reply_open(req, fi) != 0) s.release(fi->fh);  // the opener is gone
  });
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  guarded(req, [&] {
    const auto contents = session_of(req).opened(fi->fh);
    if (!contents) {
      fuse_reply_err(req, EBADF);
      return;
    }
    const auto pieces = contents->slice(static_cast<std::uint64_t>(off), size);
    iovec iov[2];
    int count = 0;
    for (const auto& piece : pieces) iov[count++] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
    fuse_reply_iov(req, iov, count);
  });
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  session_of(req).release(fi->fh);
  fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  const Session& s = session_of(req);
  struct statvfs st {};
  st.f_bsize = st.f_frsize = 4096;
  st.f_files = s.tree().inode_count();
  st.f_namemax = 255;
  st.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

// Everything that would change the tree. The mount is read-only, so the kernel refuses most of
// these itself; this answers the same for whatever reaches the file system.
template <class... Args>
void op_read_only(fuse_req_t req, Args...) {
  fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.statfs = op_statfs;
  ops.setattr = op_read_only<fuse_ino_t, struct stat*, int, fuse_file_info*>;
  ops.mknod = op_read_only<fuse_ino_t, const char*, mode_t, dev_t>;
  ops.mkdir = op_read_only<fuse_ino_t, const char*, mode_t>;
  ops.unlink = op_read_only<fuse_ino_t, const char*>;
  ops.rmdir = op_read_only<fuse_ino_t, const char*>;
  ops.symlink = op_read_only<const char*, fuse_ino_t, const char*>;
  ops.rename = op_read_only<fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int>;
  ops.link = op_read_only<fuse_ino_t, fuse_ino_t, const char*>;
  ops.write = op_read_only<fuse_ino_t, const char*, size_t, off_t, fuse_file_info*>;
  ops.create = op_read_only<fuse_ino_t, const char*, mode_t, fuse_file_info*>;
  ops.setxattr = op_read_only<fuse_ino_t, const char*, const char*, size_t, int>;
  ops.removexattr = op_read_only<fuse_ino_t, const char*>;
  ops.fallocate = op_read_only<fuse_ino_t, int, off_t, off_t, fuse_file_info*>;
  return ops;
}

// A value inside one -o option: libfuse splits at commas and takes a backslash as an escape.
std::string option_value(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == ',' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// A mount point as the kernel's table writes it: space, tab, newline and backslash as \ooo.
std::string unescape_mount_point(const std::string& field) {
  auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether a FUSE file system is mounted on `dir` (absolute), from the kernel's table: asked
// without touching the folder, which nobody answers once the loop has stopped.
bool fuse_mounted_on(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    if (type.starts_with("fuse") && unescape_mount_point(point) == dir.string()) return true;
  }
  return false;
}

ErrorChain cannot_mount(const fs::path& mountpoint, std::string_view reason) {
  return ErrorChain::msg(fmt::format("Cannot mount on {}: {}", quoted(mountpoint), reason));
}

}  // namespace

ChainResult<void> check_mountpoint(const fs::path& mountpoint) {
  std::error_code ec;
  const auto status = fs::status(mountpoint, ec);
  if (status.type() == fs::file_type::not_found) return std::unexpected(cannot_mount(mountpoint, "no such folder"));
  if (ec) return std::unexpected(cannot_mount(mountpoint, IoError::from_errno(ec.value()).message));
  if (!fs::is_directory(status)) return std::unexpected(cannot_mount(mountpoint, "not a folder"));
  fs::directory_iterator it(mountpoint, ec);
  if (ec) return std::unexpected(cannot_mount(mountpoint, IoError::from_errno(ec.value()).message));
  if (it != fs::directory_iterator()) return std::unexpected(cannot_mount(mountpoint, "the folder is not empty"));
  return {};
}

ChainResult<std::unique_ptr<Session>> Session::mount(const MountTree& tree, const fs::path& mountpoint,
                                                     const fs::path& container, Report report) {
  std::unique_ptr<Session> s(new Session(tree, std::move(report)));
  // The container's own modification time, from the file the provider opened (its name may
  // differ from the one given, when the extension was chosen for it).
  const auto& provider = tree.provider();
  struct stat st {};
  if (::fstat(provider.file_descriptor(), &st) == 0)
    s->mtime_ = st.st_mtim;
  s->uid_ = ::getuid();
  s->gid_ = ::getgid();

  const std::string options =
      "ro,default_permissions,subtype=dat-tool,fsname=" + option_value(fs::absolute(container).string());
  const char* argv[] = {"dat-tool", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const auto ops = operations();
  s->se_ = fuse_session_new(&args, &ops, sizeof ops, s.get());
  fuse_opt_free_args(&args);  // what libfuse added to them
  if (!s->se_) return std::unexpected(cannot_mount(mountpoint, "the FUSE session could not be set up"));
  // Absolute, so unmounting works from a detached process, which leaves the working folder.
  // Resolved now, before the folder is mounted (afterwards only the loop could answer for it), as
  // the kernel's mount table will name it.
  std::error_code ec;
  s->mountpoint_ = fs::canonical(mountpoint, ec);
  if (ec) s->mountpoint_ = fs::absolute(mountpoint).lexically_normal();
  if (fuse_session_mount(s->se_, s->mountpoint_.c_str()) != 0)
    return std::unexpected(cannot_mount(mountpoint, "the kernel refused the FUSE mount (is /dev/fuse there?)"));
  return s;
}

Session::~Session() {
  if (!se_) return;
  fuse_session_unmount(se_);  // nothing to do when it is unmounted already
  fuse_session_destroy(se_);
}

std::uint64_t Session::hold(Contents contents) {
  auto shared = std::make_shared<const Contents>(std::move(contents));
  std::lock_guard lock(open_mutex_);
  const auto handle = next_handle_++;
  open_.emplace(handle, std::move(shared));
  return handle;
}

std::shared_ptr<const Contents> Session::opened(std::uint64_t handle) {
  std::lock_guard lock(open_mutex_);
  const auto it = open_.find(handle);
  return it == open_.end() ? nullptr : it->second;
}

void Session::release(std::uint64_t handle) {
  std::shared_ptr<const Contents> gone;  // freed outside the lock, or by a read still replying
  std::lock_guard lock(open_mutex_);
  if (auto it = open_.find(handle); it != open_.end()) {
    gone = std::move(it->second);
    open_.erase(it);
  }
}

void Session::report(const ErrorChain& error) {
  std::lock_guard lock(report_mutex_);
  if (report_) report_(error);
}

ChainResult<std::optional<Handoff>> Handoff::fork() {
  int word[2];
  if (::pipe2(word, O_CLOEXEC) != 0)
    return std::unexpected(ErrorChain::from_io(IoError::from_errno(errno)).context("Cannot detach"));
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(word[0]);
    ::close(word[1]);
    return std::unexpected(ErrorChain::from_io(IoError::from_errno(err)).context("Cannot detach"));
  }
  if (pid == 0) {
    ::close(word[0]);
    ::setsid();  // closing the terminal cannot take the mount with it
    if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    return std::optional<Handoff>(Handoff(word[1]));
  }
  // 'M' when mounted; 'E' and the error's lines, each ended by a NUL byte, when not.
  ::close(word[1]);
  std::string heard;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(word[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    heard.append(buf, static_cast<std::size_t>(n));
    if (heard.front() == 'M') break;
  }
  ::close(word[0]);
  if (!heard.empty() && heard.front() == 'M') return std::optional<Handoff>();
  ErrorChain error;
  for (std::size_t at = 1; at < heard.size();) {
    const auto end = heard.find('\0', at);
    error.chain.push_back(heard.substr(at, end - at));
    at = end == std::string::npos ? heard.size() : end + 1;
  }
  if (error.chain.empty()) error.chain.push_back("The mount's process ended before the folder was mounted");
  return std::unexpected(std::move(error));
}

void Handoff::tell(const std::string& word) {
  if (!pipe_.is_open()) return;
  // A parent gone already changes nothing for the child.
  [[maybe_unused]] const auto told = quillmere_dat::utils::write_all(
      pipe_.fd(), std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
  pipe_ = quillmere_dat::utils::File();  // closed: the parent reads to the end
}

void Handoff::mounted() {
  // Relative paths were resolved while mounting; from here the working folder would only pin
  // its file system. Failing to leave it is harmless.
  [[maybe_unused]] const int left = ::chdir("/");
  tell("M");
}

void Handoff::failed(const ErrorChain& error) {
  std::string word = "E";
  for (const auto& line : error.chain) word += line + '\0';
  tell(word);
}

ChainResult<void> Session::serve() {
  // libfuse installs its handlers only over the default ones; the front end's (which remove
  // half-written files) have nothing to do here.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
  if (fuse_set_signal_handlers(se_) != 0)
    return std::unexpected(ErrorChain::msg("Cannot install the signal handlers of the mount"));
  fuse_loop_config* config = fuse_loop_cfg_create();
  const int rc = fuse_session_loop_mt(se_, config);
  fuse_loop_cfg_destroy(config);
  fuse_remove_signal_handlers(se_);
  // Unmounting under the loop can end it with the error of a read that was waiting: the folder
  // is gone, as was asked, so that is the normal end too.
  const bool unmounted = !fuse_mounted_on(mountpoint_);
  fuse_session_unmount(se_);
  // A signal ends the loop with its number: that is the asked-for way to stop, not a failure.
  if (rc < 0 && !unmounted)
    return std::unexpected(ErrorChain::from_io(IoError::from_errno(-rc)).context("The mount stopped serving"));
  return {};
}

}  // namespace quillmere_mount
