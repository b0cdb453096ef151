#pragma once
// A MountTree mounted read-only through libfuse 3 and served on several threads.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_dat/file.hpp"
#include "quillmere_mount/tree.hpp"

struct fuse_session;

namespace quillmere_mount {

// A folder fit to mount on: it exists, is a folder and is empty. The error names it.
quillmere_dat::ChainResult<void> check_mountpoint(const std::filesystem::path& mountpoint);

// A detached mount's child and the parent that waits for it: the child mounts and serves, the
// parent ends once the folder is mounted, or reports why it could not be.
class Handoff {
 public:
  // Forks. The child leaves the terminal's session, its standard streams go to /dev/null, and it
  // gets a Handoff to tell the parent with. The parent waits for that word: nothing once the
  // child has mounted (the parent's part ends there), or the error the child met.
  static quillmere_dat::ChainResult<std::optional<Handoff>> fork();

  void mounted();  // the folder is mounted: the child leaves its working folder, the parent ends
  void failed(const quillmere_dat::ErrorChain& error);  // it could not be

 private:
  explicit Handoff(int fd) : pipe_(fd) {}
  void tell(const std::string& word);
  quillmere_dat::utils::File pipe_;
};

class Session {
 public:
  // Told of each entry that fails to read (its reader gets EIO); calls never overlap.
  using Report = std::function<void(const quillmere_dat::ErrorChain&)>;

  // Mounts `tree` on `mountpoint`, named after `container` in the mount table. From here on the
  // kernel holds requests for the folder until serve() answers them.
  static quillmere_dat::ChainResult<std::unique_ptr<Session>> mount(const MountTree& tree,
                                                                    const std::filesystem::path& mountpoint,
                                                                    const std::filesystem::path& container,
                                                                    Report report);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // unmounts

  // Answers requests until the folder is unmounted (fusermount3 -u, umount) or SIGINT, SIGTERM
  // or SIGHUP arrives, then unmounts.
  quillmere_dat::ChainResult<void> serve();

  const MountTree& tree() const { return tree_; }
  void report(const quillmere_dat::ErrorChain& error);
  // Open files, by the handle the kernel gets for them. A read shares the contents it replies
  // from: the kernel may take the reply, end the file and send its release to another thread
  // before the replying call returns. What is still open when the session ends (a release the
  // kernel had not sent yet) goes with it.
  std::uint64_t hold(Contents contents);
  std::shared_ptr<const Contents> opened(std::uint64_t handle);
  void release(std::uint64_t handle);
  const struct timespec& mtime() const { return mtime_; }
  unsigned uid() const { return uid_; }
  unsigned gid() const { return gid_; }

 private:
  Session(const MountTree& tree, Report report) : tree_(tree), report_(std::move(report)) {}

  const MountTree& tree_;
  Report report_;
  std::mutex report_mutex_;
  std::mutex open_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const Contents>> open_;
  std::uint64_t next_handle_ = 1;
  fuse_session* se_ = nullptr;
  std::filesystem::path mountpoint_;  // absolute, as the kernel's mount table names it
  struct timespec mtime_ {};
  unsigned uid_ = 0, gid_ = 0;
};

}  // namespace quillmere_mount
