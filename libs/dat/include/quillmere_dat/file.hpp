#pragma once
// A read-only file with exact positional reads that never use or move a shared cursor.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "quillmere_dat/io_error.hpp"

namespace quillmere_dat::utils {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  // `name` inside the folder open as `folder` (or AT_FDCWD), looked up from there.
  static std::expected<File, IoError> open_read_at(int folder, const char* name);
  int fd() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor (and sees close's error).
  int release() { return std::exchange(fd_, -1); }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The file's length from its metadata.
std::expected<std::uint64_t, IoError> len_compat(const File& file);
// Fills `buf` from `offset`; retries partial and interrupted reads; "failed to fill whole
// buffer" when the file ends first. An empty buffer succeeds at once.
std::expected<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buf,
                                                  std::uint64_t offset);

// Everything the file yields from its current position on, read sequentially, so pipes and
// files that grow while read work too.
std::expected<std::vector<std::uint8_t>, IoError> read_to_end(const File& file);

// Copies what `from` yields from its position to its end onto `to` at its position, by the
// kernel where both allow it (copy_file_range), else through a buffer; returns the bytes
// copied, at most `limit` + 1 (the caller refuses more than `limit`). `expected` is the length
// the caller was told: a file that yields nothing to the kernel's copy before that length (a
// file the kernel makes up as it is read) is read the ordinary way. `by_kernel` is cleared when
// the kernel cannot copy between the two (another file system), so later copies between the same
// places skip asking.
std::expected<std::uint64_t, IoError> copy_to_end(const File& from, int to, std::uint64_t expected,
                                                  std::uint64_t limit, bool& by_kernel);

// Writes all of `bytes` to `fd`; retries partial and interrupted writes; "failed to write whole
// buffer" when a write accepts nothing.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);
// The same at `offset` (positional writes, the file's cursor unmoved), or at the cursor when it
// is negative.
std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset);

}  // namespace quillmere_dat::utils
