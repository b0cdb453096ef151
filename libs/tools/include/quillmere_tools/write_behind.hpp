#pragma once
// A large payload written while the next piece is being made: the caller's pieces are copied
// into a few buffers that a second thread writes to the file, so a decompression and the
// kernel's copy of what it produced overlap. One object belongs to one producing thread; the
// file must not be touched by anyone else until `finish` returns.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quillmere_dat/io_error.hpp"
#include "quillmere_tools/output_file.hpp"

namespace quillmere_tools {

class WriteBehind {
 public:
  // `buffers` of `buffer_size` bytes bound the memory the bytes in flight take.
  explicit WriteBehind(PendingFile& file, std::size_t buffer_size = std::size_t{1} << 20, std::size_t buffers = 4);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind();  // stops the writer; what was not written yet is dropped

  // Takes a copy of `bytes`. An error is that of an earlier write, after which nothing more is
  // written.
  std::expected<void, quillmere_dat::IoError> write(std::span<const std::uint8_t> bytes);
  // Every byte written, or the first error.
  std::expected<void, quillmere_dat::IoError> finish();

 private:
  struct Buffer {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
  };
  void run(const std::stop_token& stop);
  std::expected<void, quillmere_dat::IoError> hand_over();
  std::expected<void, quillmere_dat::IoError> error_locked() const;

  PendingFile& file_;
  std::size_t buffer_size_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Buffer> free_;  // guarded by mutex_
  std::deque<Buffer> full_;  // guarded by mutex_
  std::optional<quillmere_dat::IoError> error_;  // guarded by mutex_
  bool writing_ = false;     // guarded by mutex_: the writer holds a buffer
  Buffer current_;           // the producer's own
  bool direct_ = false;      // no writer thread: the producer writes
  std::jthread writer_;      // last: started once everything above exists, stopped first
};

}  // namespace quillmere_tools
