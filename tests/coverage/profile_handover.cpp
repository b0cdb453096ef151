// Linked into dat-tool in coverage builds only (QM_COVERAGE). The profile runtime writes the
// counters to a file when the process exits; tests run the tool under a file-size limit or as
// another user, where that write fails (with a message on stderr the tests would see). Such a
// process hands its profile to the collector scripts/coverage.sh runs, over a local socket that
// neither the limit nor the file's owner stands in the way of, so those runs count too.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern "C" {
std::uint64_t __llvm_profile_get_size_for_buffer(void);
int __llvm_profile_write_buffer(char* buffer);
const char* __llvm_profile_get_filename(void);
void __llvm_profile_set_filename(const char* name);
int __llvm_profile_register_write_file_atexit(void);
}

namespace {

bool profile_file_unwritable() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  // A merge-pool file made by another user (the tests drop root's privileges).
  const char* name = __llvm_profile_get_filename();
  return name && access(name, F_OK) == 0 && access(name, W_OK) != 0;
}

// The collector reads an 8-byte little-endian length, then the raw profile.
bool send_profile(const char* socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, socket_path);
  const std::uint64_t size = __llvm_profile_get_size_for_buffer();
  std::vector<char> message(8 + size);
  for (int i = 0; i < 8; ++i) message[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
  if (__llvm_profile_write_buffer(message.data() + 8) != 0) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::size_t sent = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    while (sent < message.size()) {
      const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return sent == message.size();
}

void hand_over() {
  const int saved_errno = errno;
  const char* socket_path = std::getenv("QM_COVERAGE_SOCKET");
  // The runtime's own write, which runs next, then goes nowhere.
  if (socket_path && profile_file_unwritable() && send_profile(socket_path)) __llvm_profile_set_filename("/dev/null");
  errno = saved_errno;
}

// The runtime's exit hook is registered first (it registers once), so this one runs before it.
[[gnu::constructor]] void install_hand_over() {
  __llvm_profile_register_write_file_atexit();
  std::atexit(hand_over);
}

}  // namespace
