// mount: the container as a read-only folder, served until it is unmounted.
#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "container_kinds.hpp"

#ifdef QM_HAVE_MOUNT
#include "mount_session.hpp"
#include "quillmere_dat/provider.hpp"
#include "quillmere_mount/tree.hpp"

#include <new>

#include <tbb/global_control.h>
#endif

namespace dat_tool {

#ifdef QM_HAVE_MOUNT
Result<void> run_mount(const MountArgs& args, std::FILE*) {
  QM_TRY(auto provider, open_provider(args.path));
  QM_TRY(auto tree, quillmere_mount::MountTree::build(provider, args.path, args.ns));
  QM_TRY_VOID(quillmere_mount::check_mountpoint(args.mountpoint));
  // Each entry that fails to read, as it happens: seen in the foreground; a detached mount has
  // its standard error on /dev/null.
  const auto report = [](const Error& e) { std::fputs(format_report(e).c_str(), stderr); };
  // Detached, a child process mounts and serves; this one ends once the folder is mounted.
  std::optional<quillmere_mount::Handoff> handoff;
  if (!args.foreground) {
    // Opening the container may have started the thread pool (a store version is rebuilt on
    // it): a child forked while its workers live inherits their state without the threads, and
    // aborts as it ends. They end first; the child starts its own should it need them.
    tbb::task_scheduler_handle pool(tbb::attach{});
    tbb::finalize(pool, std::nothrow);
    QM_TRY(handoff, quillmere_mount::Handoff::fork());
    if (!handoff) {
      // Mounted: this process's part is done. The directory and tree it built serve on in the
      // child; freeing them here would only hold up the prompt (a fifth of a large mount's time).
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  auto session = quillmere_mount::Session::mount(*tree, args.mountpoint, args.path, report);
  if (!session) {
    if (handoff) handoff->failed(session.error());
    return std::unexpected(std::move(session).error());
  }
  if (handoff) handoff->mounted();
  return (*session)->serve();
}
#else
Result<void> run_mount(const MountArgs&, std::FILE*) {
  return std::unexpected(Error::msg("This dat-tool was built without libfuse 3: it cannot mount"));
}
#endif

}  // namespace dat_tool
