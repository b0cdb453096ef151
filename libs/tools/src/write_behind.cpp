#include "quillmere_tools/write_behind.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace quillmere_tools {

using quillmere_dat::IoError;

WriteBehind::WriteBehind(PendingFile& file, std::size_t buffer_size, std::size_t buffers)
    : file_(file), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {
  // The producer fills one while the writer writes another: at least two.
  for (std::size_t i = 0; i + 1 < std::max<std::size_t>(buffers, 2); ++i) free_.push_back({});
  try {
    writer_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  } catch (const std::system_error&) {
    // No thread to be had (no memory for its stack): the caller writes, as without this.
    direct_ = true;
  }
}

WriteBehind::~WriteBehind() {
  writer_.request_stop();
  changed_.notify_all();
}

std::expected<void, IoError> WriteBehind::error_locked() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<void, IoError> WriteBehind::write(std::span<const std::uint8_t> bytes) {
  if (direct_) return file_.write(bytes);
  if (current_.used == 0 && bytes.size() >= buffer_size_) {
    // A piece this large gains nothing from a copy: written here, after what is queued.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (full_.empty() && !writing_) || error_; });
    if (error_) return std::unexpected(*error_);
    lock.unlock();
    auto written = file_.write(bytes);
    if (!written) {
      lock.lock();
      error_ = written.error();
    }
    return written;
  }
  while (!bytes.empty()) {
    if (current_.bytes.size() != buffer_size_) current_.bytes.resize(buffer_size_);
    const std::size_t take = std::min(bytes.size(), buffer_size_ - current_.used);
    std::memcpy(current_.bytes.data() + current_.used, bytes.data(), take);
    current_.used += take;
    bytes = bytes.subspan(take);
    if (current_.used == buffer_size_) {
      if (auto handed = hand_over(); !handed) return handed;
    }
  }
  std::lock_guard lock(mutex_);
  return error_locked();
}

// Queues the producer's buffer and takes a free one, waiting while the writer is behind.
std::expected<void, IoError> WriteBehind::hand_over() {
  std::unique_lock lock(mutex_);
  full_.push_back(std::move(current_));
  changed_.notify_all();
  changed_.wait(lock, [&] { return !free_.empty() || error_; });
  if (error_) return std::unexpected(*error_);
  current_ = std::move(free_.front());
  free_.pop_front();
  current_.used = 0;
  return {};
}

std::expected<void, IoError> WriteBehind::finish() {
  if (direct_) return {};
  if (current_.used) {
    if (auto handed = hand_over(); !handed) return handed;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (full_.empty() && !writing_) || error_; });
  return error_locked();
}

void WriteBehind::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Once stopped, what is queued is dropped: the file is being abandoned.
    if (!changed_.wait(lock, stop, [&] { return !full_.empty(); }) || stop.stop_requested()) return;
    Buffer buffer = std::move(full_.front());
    full_.pop_front();
    writing_ = true;
    lock.unlock();
    auto written = file_.write(std::span(buffer.bytes.data(), buffer.used));
    lock.lock();
    writing_ = false;
    if (!written) {
      error_ = written.error();
      full_.clear();
    }
    free_.push_back(std::move(buffer));
    changed_.notify_all();
    if (error_) return;
  }
}

}  // namespace quillmere_tools
