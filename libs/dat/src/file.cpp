/*
 * POSIX file helpers: an owning descriptor wrapper, opening for read, size queries, exact
 * positional reads, reading to end, copying with `copy_file_range` and a buffered fallback, and
 * full writes. Each system call is retried on `EINTR`.
 */
#include "quillmere_dat/file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere_dat::utils {

// Closes its own descriptor before taking the other's, and sets the other's to -1 so its
// destructor does not close it again.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File(fd);
}

// Opens `name` relative to the directory descriptor `folder`.
std::expected<File, IoError> File::open_read_at(int folder, const char* name) {
  int fd;
  do {
    fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File(fd);
}

std::expected<std::uint64_t, IoError> len_compat(const File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buf,
                                                  std::uint64_t offset) {
  while (!buf.empty()) {
    // An offset past what off_t holds cannot be read: it is beyond every file.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(IoError::unexpected_eof());
    // Each `pread` asks for at most 1 GiB.
    const std::size_t want = std::min<std::size_t>(buf.size(), 1u << 30);
    const ssize_t got = ::pread(file.fd(), buf.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A zero-byte read before the buffer is full means the file ended short.
    if (got == 0) return std::unexpected(IoError::unexpected_eof());
    buf = buf.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> read_to_end(const File& file) {
  std::vector<std::uint8_t> bytes;
  // Read straight into place at the length the file has now, then on until it ends.
  if (struct stat st {}; ::fstat(file.fd(), &st) == 0 && st.st_size > 0) bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // Doubles the buffer when it is full, starting from at least 64 KiB.
    if (filled == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 1 << 16));
    const ssize_t n = ::read(file.fd(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// Copies from `from`'s current position to the end, but never more than `limit + 1` bytes, so a
// result above `limit` shows the source was too long. `by_kernel` is in and out: it is cleared
// when the kernel cannot copy, and later calls then use memory. `expected` is the size the caller
// counts on.
std::expected<std::uint64_t, IoError> copy_to_end(const File& from, int to, std::uint64_t expected,
                                                  std::uint64_t limit, bool& by_kernel) {
  std::uint64_t copied = 0;
  bool kernel_now = by_kernel;
  // The buffer is only allocated when the copy goes through memory.
  std::vector<std::uint8_t> buffer(kernel_now ? 0 : std::size_t{1} << 17);
  while (copied <= limit) {
    const std::uint64_t want = std::min<std::uint64_t>(limit + 1 - copied, std::uint64_t{1} << 30);
    if (kernel_now) {
      const ssize_t n = ::copy_file_range(from.fd(), nullptr, to, nullptr, static_cast<std::size_t>(want), 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Files or file systems the kernel cannot copy between: this copy and the later ones go
        // through memory.
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS && errno != EBADF)
          return std::unexpected(IoError::from_errno(errno));
        // Clearing the caller's flag makes later calls skip the kernel copy; this call falls
        // through to `read`.
        by_kernel = false;
      } else if (copied >= expected && copied > 0) {
        break;
      }
      // Nothing where bytes were due, or nothing at all (a file that says it is empty may still
      // have bytes to read): read the ordinary way to be sure.
      kernel_now = false;
      buffer.resize(std::size_t{1} << 17);
    }
    const ssize_t n = ::read(from.fd(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(want, buffer.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    if (auto w = write_all(to, std::span(buffer.data(), static_cast<std::size_t>(n))); !w) return std::unexpected(w.error());
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

// An offset of -1 selects plain sequential `write`.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) { return write_all_at(fd, bytes, -1); }

std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = offset < 0 ? ::write(fd, bytes.data(), bytes.size())
                                 : ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write that accepts nothing is an error, so the loop cannot spin.
    if (n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return {};
}

}  // namespace quillmere_dat::utils
