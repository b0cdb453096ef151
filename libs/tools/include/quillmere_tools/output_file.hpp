#pragma once
// The one place that decides how the tool and the Python module write a file:
// - a target that does not exist or is a regular file appears whole or not at all: the bytes go
//   to a temporary file in the target's folder, which replaces the target only once everything
//   was written, with the old file's permission bits;
// - a symbolic link is followed, and that rule applies to the file it finally names; the link stays;
// - a device, FIFO or socket is opened and written in place, never replaced or removed;
// - a file the command reads is never the target, whatever path or link names it.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere_dat/file.hpp"
#include "quillmere_dat/io_error.hpp"

namespace quillmere_tools {

// A file the command reads, known by device and inode, so that no output can be written over it.
class InputFile {
 public:
  // `fd` is the open input; `shown` is its path as the messages name it.
  InputFile(std::filesystem::path shown, int fd);
  const std::filesystem::path& path() const { return shown_; }
  bool is(std::uint64_t dev, std::uint64_t ino) const {
    if (known_ && dev == dev_ && ino == ino_) return true;
    return std::ranges::find(others_, std::pair(dev, ino)) != others_.end();
  }
  // Another file the input is read from (a store's index and packs): refused as a target too.
  // A path that does not exist is skipped.
  void also(const std::filesystem::path& path);

 private:
  std::filesystem::path shown_;
  bool known_ = false;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> others_;
};

// Told of each temporary file before it is created and again once it is renamed or removed, so
// a program can remove unfinished files when a signal ends it. Called from any thread that writes;
// `track` may fail silently (the file is then only removed by its PendingFile).
class TempFileTracker {
 public:
  virtual void track(const std::filesystem::path& temp) noexcept = 0;
  virtual void untrack(const std::filesystem::path& temp) noexcept = 0;

 protected:
  ~TempFileTracker() = default;
};

struct OutputRules {
  const InputFile* input = nullptr;        // refused as the target
  bool seeks = false;                      // the writer seeks back (an archive's header): spool unseekable targets
  TempFileTracker* temp_files = nullptr;   // outlives every PendingFile made with these rules
  bool reads_back = false;                 // the writer reads what it wrote: spool every target that is not a regular file
  bool durable = false;                    // on the disk before it is named: flushed, and its folder after the rename
};

// A folder a command makes names up inside (unpack's OUTDIR and its namespace folders), held open
// so that every file and folder in it is made relative to its descriptor: a symbolic link swapped
// in while the run goes on cannot redirect a write. Only the path given to `open`, the one the
// user typed, is followed through links.
class OutputFolder {
 public:
  // `path`, made with its missing parents.
  static std::expected<OutputFolder, quillmere_dat::IoError> open(const std::filesystem::path& path);
  // The folder `name` (one path component) inside this one, made when missing. Anything else at
  // `name` is refused, a symbolic link (to a folder or not) included.
  std::expected<OutputFolder, quillmere_dat::IoError> subfolder(const std::string& name) const;
  OutputFolder(OutputFolder&& other) noexcept;
  OutputFolder& operator=(OutputFolder&&) = delete;
  ~OutputFolder();
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  OutputFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

class PendingFile {
 public:
  // Opens the output for `target` by the rules above. Nothing is created at the target yet; a
  // regular file gets its temporary file (mode 0666 before the umask, like a plain create).
  static std::expected<PendingFile, quillmere_dat::IoError> create(const std::filesystem::path& target,
                                                                   OutputRules rules = {});
  // The file `name` (one path component) inside `folder`: a temporary file there, renamed over
  // `name` on commit. Whatever is at `name`, a regular file, a symbolic link, a FIFO, a device or
  // a socket, is replaced whole and never opened or followed; a folder there is an error, and so
  // is the input file.
  static std::expected<PendingFile, quillmere_dat::IoError> create_in(const OutputFolder& folder,
                                                                      const std::string& name,
                                                                      OutputRules rules = {});
  // Standard output, written in place; refused when it is the input file.
  static std::expected<PendingFile, quillmere_dat::IoError> standard_output(const InputFile* input = nullptr);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();  // removes the temporary file unless committed

  // The temporary file, or an empty path when the target is written in place.
  const std::filesystem::path& temp_path() const { return temp_; }
  std::expected<void, quillmere_dat::IoError> write(std::span<const std::uint8_t> bytes);
  // A second descriptor on what `write` writes, for a writer that takes over its file; it
  // seeks if the rules asked for that, and reads if they asked for reading back.
  std::expected<quillmere_dat::utils::File, quillmere_dat::IoError> writer_file() const;
  // Flushes and closes; a temporary file is renamed over the target, a spool copied into it.
  std::expected<void, quillmere_dat::IoError> commit();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temp, int fd, int sink = -1,
              TempFileTracker* tracker = nullptr, int dir = -1)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), sink_(sink), dir_(dir), tracker_(tracker) {}
  std::expected<void, quillmere_dat::IoError> sync_folder() const;
  bool replace_by_exchange() const;
  void forget_temp() noexcept;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;    // where writes go: the temporary file, the target itself, or a spool
  int sink_ = -1;  // an unseekable target the spool is copied into on commit
  int dir_ = -1;   // the folder `create_in` made the file in: renamed and removed relative to it
  TempFileTracker* tracker_ = nullptr;
  bool committed_ = false;
  bool durable_ = false;
};

// A file to read and write that nothing names, in `folder`, gone once closed: room for work
// (a rebuild that is checked and dropped).
std::expected<quillmere_dat::utils::File, quillmere_dat::IoError> scratch_file(const std::filesystem::path& folder,
                                                                               TempFileTracker* tracker = nullptr);

// The whole of `bytes` at `target`, or an error and no file change.
std::expected<void, quillmere_dat::IoError> write_file_whole(const std::filesystem::path& target,
                                                             std::span<const std::uint8_t> bytes,
                                                             OutputRules rules = {});
inline std::expected<void, quillmere_dat::IoError> write_file_whole(const std::filesystem::path& target,
                                                                    std::string_view text, OutputRules rules = {}) {
  return write_file_whole(
      target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), rules);
}

// The path a target's chain of symbolic links finally names (the target itself when it is no
// link), where a regular file is written.
std::filesystem::path resolve_output(const std::filesystem::path& target);
// The refusal PendingFile::create gives when `target`, through any path or link, is the input;
// for a command that checks before it starts its work.
std::expected<void, quillmere_dat::IoError> refuse_input_as_output(const std::filesystem::path& target,
                                                                   const InputFile& input);
// Whether two paths name the same existing file or folder, following links.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillmere_tools
