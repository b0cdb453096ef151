// mount: the container as a read-only folder, served until it is unmounted.
#include "commands.hpp"

#ifdef QM_HAVE_MOUNT
#include "provider.hpp"
#include "quillmere_mount/session.hpp"
#include "quillmere_mount/tree.hpp"
#endif

namespace dat_tool {

#ifdef QM_HAVE_MOUNT
Result<void> run_mount(const MountArgs& args, std::FILE*) {
  QM_TRY(auto provider, Provider::open(args.path));
  QM_TRY(auto tree, quillmere_mount::MountTree::build(provider, args.path, args.ns));
  QM_TRY_VOID(quillmere_mount::check_mountpoint(args.mountpoint));
  // Each entry that fails to read, as it happens: seen in the foreground; a detached mount has
  // its standard error on /dev/null.
  const auto report = [](const Error& e) { std::fputs(format_report(e).c_str(), stderr); };
  QM_TRY(auto session, quillmere_mount::Session::mount(*tree, args.mountpoint, args.path, report));
  if (!args.foreground) {
    QM_TRY(const bool child, session->detach());
    if (!child) return {};  // the mount is up, served by the child
  }
  return session->serve();
}
#else
Result<void> run_mount(const MountArgs&, std::FILE*) {
  return std::unexpected(Error::msg("This dat-tool was built without libfuse 3: it cannot mount"));
}
#endif

}  // namespace dat_tool
