#include "temp_files.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <unistd.h>

namespace dat_tool {

namespace {

// One slot per temporary file in flight (a parallel unpack has one per entry it writes). A slot
// is claimed with an atomic exchange, so threads never share one, and the handler reads only
// lock-free flags and the paths they guard. A path that finds no slot is still removed by its
// PendingFile on every path but a signal.
class SignalCleanup final : public quillmere_tools::TempFileTracker {
 public:
  void track(const std::filesystem::path& temp) noexcept override {
    const auto& s = temp.native();
    if (s.size() >= sizeof slots_[0].path) return;
    for (auto& slot : slots_) {
      int expected = 0;
      if (!slot.state.compare_exchange_strong(expected, 1)) continue;
      std::memcpy(slot.path, s.c_str(), s.size() + 1);
      slot.state.store(2);
      return;
    }
  }
  void untrack(const std::filesystem::path& temp) noexcept override {
    for (auto& slot : slots_)
      if (slot.state.load() == 2 && temp.native() == slot.path) {
        slot.state.store(0);
        return;
      }
  }
  // Async-signal-safe: atomics and unlink only.
  void remove_all() noexcept {
    for (auto& slot : slots_)
      if (slot.state.load() == 2) ::unlink(slot.path);
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 claimed, 2 holds a path
    char path[4096];
  };
  static_assert(std::atomic<int>::is_always_lock_free);
  Slot slots_[kSlots];
};

SignalCleanup g_cleanup;

std::atomic<int> g_failure_status{1};

void write_error(const char* text) {
  const std::size_t n = std::strlen(text);
  if (::write(STDERR_FILENO, text, n) < 0) return;  // nowhere left to tell it
}

// Allocates nothing: the exception may be that memory ran out.
[[noreturn]] void on_terminate() {
  if (const std::exception_ptr escaped = std::current_exception()) {
    const char* message = nullptr;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
      message = "Out of memory";
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    if (message) {
      g_cleanup.remove_all();
      write_error("Error: ");
      write_error(message);
      write_error("\n");
      ::_exit(g_failure_status.load());
    }
  }
  std::abort();
}

extern "C" void on_fatal_signal(int sig) {
  g_cleanup.remove_all();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void remove_temp_files_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void report_escaped_exceptions(int failure_status) {
  g_failure_status.store(failure_status);
  std::set_terminate(on_terminate);
}

quillmere_tools::OutputRules output_rules(const quillmere_tools::InputFile* input, bool seeks) {
  return {.input = input, .seeks = seeks, .temp_files = &g_cleanup};
}

}  // namespace dat_tool
