#include "quillmere_tools/output_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere_dat/quoting.hpp"

namespace quillmere_tools {

namespace fs = std::filesystem;
using quillmere_dat::IoError;
using quillmere_dat::quoted;

namespace {

std::unexpected<IoError> os_error(int err) { return std::unexpected(IoError::from_errno(err)); }

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new file with a fresh name in `folder`; tracked before it exists, so a signal that arrives
// right after the create still removes it. With `dir` other than AT_FDCWD, the file is made
// relative to that descriptor, and `folder` is only the name it is known by.
std::expected<std::pair<fs::path, int>, IoError> create_unique(const fs::path& folder, std::string_view name,
                                                               TempFileTracker* tracker, int dir = AT_FDCWD) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto file = fmt::format(".{}.{:08x}.tmp", name, rd());
    auto temp = folder.empty() ? fs::path(file) : folder / file;
    if (tracker) tracker->track(temp);
    const char* opened = dir == AT_FDCWD ? temp.c_str() : file.c_str();
    int fd;
    do {
      fd = ::openat(dir, opened, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair(std::move(temp), fd);
    const int err = errno;
    if (tracker) tracker->untrack(temp);
    if (err != EEXIST) return os_error(err);
  }
  return os_error(EEXIST);
}

// An unnamed file in `folder`: it has no name, or loses it at once, so nothing is left behind.
std::expected<int, IoError> create_unnamed(const fs::path& folder, TempFileTracker* tracker) {
  const int fd = open_retrying(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  auto named = create_unique(folder, "spool", tracker);
  if (!named) return std::unexpected(named.error());
  ::unlink(named->first.c_str());
  if (tracker) tracker->untrack(named->first);
  return named->second;
}

// The file in the temporary folder that holds an output for a target that cannot seek.
std::expected<int, IoError> create_spool(TempFileTracker* tracker) {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return create_unnamed(folder, tracker);
}

IoError refused(const fs::path& target, const InputFile& input) {
  return IoError::other(fmt::format("Output {} is the input file {}", quoted(target), quoted(input.path())));
}

// The old file's owner (as root, when cheap) and permission bits on its replacement. Best effort:
// the bytes matter more than the mode, and some file systems refuse both.
void keep_owner_and_mode(int fd, const struct stat& old) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return;
  bool same_owner = mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
  if (!same_owner && ::geteuid() == 0) same_owner = ::fchown(fd, old.st_uid, old.st_gid) == 0;
  // Set-ID bits only go with the owner they were meant for.
  (void)::fchmod(fd, old.st_mode & (same_owner ? 07777 : 0777));
}

std::expected<void, IoError> copy_all(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return os_error(errno);
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    if (auto w = quillmere_dat::utils::write_all(to, std::span(buf.data(), static_cast<std::size_t>(n))); !w) return w;
  }
}

}  // namespace

InputFile::InputFile(fs::path shown, int fd) : shown_(std::move(shown)) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

void InputFile::also(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) others_.emplace_back(st.st_dev, st.st_ino);
}

fs::path resolve_output(const fs::path& target) {
  // As many hops as the kernel follows before it gives up with ELOOP.
  constexpr int kMaxHops = 40;
  fs::path path = target;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return path;
    const fs::path next(std::string(text.data(), static_cast<std::size_t>(n)));
    // A relative link is read from the link's own folder.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

std::expected<void, IoError> refuse_input_as_output(const fs::path& target, const InputFile& input) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && input.is(st.st_dev, st.st_ino)) return std::unexpected(refused(target, input));
  return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::expected<PendingFile, IoError> PendingFile::create(const fs::path& target, OutputRules rules) {
  // Copied before anything is opened: an allocation that fails later would leak what it holds.
  fs::path named = target;
  struct stat st {};
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return os_error(errno);
  const bool link = exists && S_ISLNK(st.st_mode);
  // A dangling link is a new file at the path it names.
  if (link && ::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno);
    exists = false;
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (rules.input && rules.input->is(st.st_dev, st.st_ino)) return std::unexpected(refused(target, *rules.input));
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices, FIFOs and sockets are written where they are: no create, no truncation, no rename.
    const int fd = open_retrying(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
      if (!rules.reads_back && (!rules.seeks || ::lseek(fd, 0, SEEK_CUR) >= 0)) return PendingFile(std::move(named), {}, fd);
      auto spool = create_spool(rules.temp_files);
      if (!spool) {
        ::close(fd);
        return std::unexpected(spool.error());
      }
      return PendingFile(std::move(named), {}, *spool, fd, rules.temp_files);
    }
    // A regular file took the device's place meanwhile: it is replaced like any other.
    ::close(fd);
    if (rules.input && rules.input->is(st.st_dev, st.st_ino)) return std::unexpected(refused(target, *rules.input));
  }

  // The temporary file goes beside the file the links finally name, and is renamed over it.
  fs::path landing = link ? resolve_output(target) : target;
  auto temp = create_unique(landing.parent_path(), landing.filename().string(), rules.temp_files);
  if (!temp) return std::unexpected(temp.error());
  if (exists) keep_owner_and_mode(temp->second, st);
  PendingFile file(std::move(landing), std::move(temp->first), temp->second, -1, rules.temp_files);
  file.durable_ = rules.durable;
  return file;
}

std::expected<OutputFolder, IoError> OutputFolder::open(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return OutputFolder(path, fd);
}

std::expected<OutputFolder, IoError> OutputFolder::subfolder(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return OutputFolder(path_ / name, fd);
  const int err = errno;
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(IoError::other("a symbolic link is in its place, and no link inside the output folder is followed"));
  return os_error(err == ELOOP ? ENOTDIR : err);
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<PendingFile, IoError> PendingFile::create_in(const OutputFolder& folder, const std::string& name,
                                                           OutputRules rules) {
  fs::path target = folder.path() / name;  // made before the file: see create
  struct stat st {};
  const bool exists = ::fstatat(folder.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return os_error(errno);
  if (exists && S_ISDIR(st.st_mode)) return os_error(EISDIR);
  // The input is refused even though the rename would leave its bytes alone: its name is not
  // the tool's to take.
  if (exists && rules.input && rules.input->is(st.st_dev, st.st_ino)) return std::unexpected(refused(target, *rules.input));
  const int dir = ::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return os_error(errno);
  auto temp = create_unique(folder.path(), name, rules.temp_files, dir);
  if (!temp) {
    ::close(dir);
    return std::unexpected(temp.error());
  }
  if (exists && S_ISREG(st.st_mode)) keep_owner_and_mode(temp->second, st);
  PendingFile file(std::move(target), std::move(temp->first), temp->second, -1, rules.temp_files, dir);
  file.durable_ = rules.durable;
  return file;
}

std::expected<PendingFile, IoError> PendingFile::standard_output(const InputFile* input) {
  struct stat st {};
  if (input && ::fstat(STDOUT_FILENO, &st) == 0 && input->is(st.st_dev, st.st_ino))
    return std::unexpected(IoError::other(fmt::format("Standard output is the input file {}", quoted(input->path()))));
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return PendingFile("-", {}, fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      sink_(std::exchange(other.sink_, -1)),
      dir_(std::exchange(other.dir_, -1)),
      tracker_(other.tracker_),
      committed_(std::exchange(other.committed_, true)),
      durable_(other.durable_) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (sink_ >= 0) ::close(sink_);
  if (!committed_ && !temp_.empty()) {
    if (dir_ >= 0) ::unlinkat(dir_, temp_.filename().c_str(), 0);
    else ::unlink(temp_.c_str());
    forget_temp();
  }
  if (dir_ >= 0) ::close(dir_);
}

void PendingFile::forget_temp() noexcept {
  if (tracker_) tracker_->untrack(temp_);
}

std::expected<void, IoError> PendingFile::write(std::span<const std::uint8_t> bytes) {
  return quillmere_dat::utils::write_all(fd_, bytes);
}

std::expected<quillmere_dat::utils::File, IoError> PendingFile::writer_file() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return quillmere_dat::utils::File(fd);
}

std::expected<void, IoError> PendingFile::commit() {
  if (sink_ >= 0) {
    if (auto copied = copy_all(fd_, sink_); !copied) return copied;
    if (::close(std::exchange(sink_, -1)) != 0) return os_error(errno);
  }
  if (durable_ && ::fsync(fd_) != 0) return os_error(errno);
  if (::close(std::exchange(fd_, -1)) != 0) return os_error(errno);
  if (!temp_.empty()) {
    if (!durable_ && replace_by_exchange()) {
      forget_temp();
      committed_ = true;
      return {};
    }
    const int renamed = dir_ >= 0 ? ::renameat(dir_, temp_.filename().c_str(), dir_, target_.filename().c_str())
                                  : ::rename(temp_.c_str(), target_.c_str());
    if (renamed != 0) return os_error(errno);
    forget_temp();
    committed_ = true;
    // The new name is on the disk once its folder is.
    if (durable_) return sync_folder();
  }
  committed_ = true;
  return {};
}

// Over an existing regular file, the two names are swapped and the old file then removed: the
// target is never missing, and the call does not start writing the new file out, as a rename over
// a file does on some file systems (ext4's heuristic for files replaced by rename), which costs
// the writer the time of that writeback. False, with nothing changed, where there is no regular
// file to replace or the file system cannot swap names; the rename does it then.
bool PendingFile::replace_by_exchange() const {
  const int dir = dir_ >= 0 ? dir_ : AT_FDCWD;
  const auto from = dir_ >= 0 ? temp_.filename() : temp_;
  const auto to = dir_ >= 0 ? target_.filename() : target_;
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) != 0) return false;
  // The old file now has the temporary name. Should the swap have found anything but the regular
  // file looked at (it changed in between), it is put back where it was, under the rename's rules.
  struct stat old {};
  if (::fstatat(dir, from.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode)) {
    ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE);
    return false;
  }
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

std::expected<void, IoError> PendingFile::sync_folder() const {
  const int dir = dir_ >= 0 ? ::fcntl(dir_, F_DUPFD_CLOEXEC, 0)
                            : open_retrying((target_.has_parent_path() ? target_.parent_path() : fs::path(".")).c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (synced != 0) return os_error(err);
  return {};
}

std::expected<quillmere_dat::utils::File, IoError> scratch_file(const fs::path& folder, TempFileTracker* tracker) {
  auto fd = create_unnamed(folder, tracker);
  if (!fd) return std::unexpected(fd.error());
  return quillmere_dat::utils::File(*fd);
}

std::expected<void, IoError> write_file_whole(const fs::path& target, std::span<const std::uint8_t> bytes,
                                              OutputRules rules) {
  auto file = PendingFile::create(target, rules);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write(bytes); !w) return w;
  return file->commit();
}

}  // namespace quillmere_tools
