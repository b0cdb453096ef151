#pragma once
// A MountTree mounted read-only through libfuse 3 and served on several threads.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "quillmere_dat/error_chain.hpp"
#include "quillmere_mount/tree.hpp"

struct fuse_session;

namespace quillmere_mount {

// A folder fit to mount on: it exists, is a folder and is empty. The error names it.
quillmere_dat::ChainResult<void> check_mountpoint(const std::filesystem::path& mountpoint);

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
  ~Session();  // unmounts, unless the mount was handed to a child by detach()

  // Continues in a child process that leaves the terminal's session, with its standard streams
  // on /dev/null. Returns false in the parent, whose part ends here: the mount belongs to the
  // child, which gets true and goes on to serve().
  quillmere_dat::ChainResult<bool> detach();

  // Answers requests until the folder is unmounted (fusermount3 -u, umount) or SIGINT, SIGTERM
  // or SIGHUP arrives, then unmounts.
  quillmere_dat::ChainResult<void> serve();

  const MountTree& tree() const { return tree_; }
  void report(const quillmere_dat::ErrorChain& error);
  const struct timespec& mtime() const { return mtime_; }
  unsigned uid() const { return uid_; }
  unsigned gid() const { return gid_; }

 private:
  Session(const MountTree& tree, Report report) : tree_(tree), report_(std::move(report)) {}

  const MountTree& tree_;
  Report report_;
  std::mutex report_mutex_;
  fuse_session* se_ = nullptr;
  bool handed_over_ = false;
  struct timespec mtime_ {};
  unsigned uid_ = 0, gid_ = 0;
};

}  // namespace quillmere_mount
