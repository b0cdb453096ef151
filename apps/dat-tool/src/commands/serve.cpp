// serve: the explorer on a local HTTP listener. cpp-httplib parses HTTP; everything answered
// comes from Explorer::handle, which never sees a socket. Runs until SIGINT or SIGTERM.
#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "commands.hpp"
#include "quillmere_dat/byte_cursor.hpp"
#include "quillmere_dat/quoting.hpp"
#include "serve/explorer.hpp"
#include "standard_output.hpp"

namespace dat_tool {

namespace {

using serve::Explorer;

// Limits: a request is a line and headers (a body is refused past a few bytes: nothing takes one),
// read within a few seconds; an idle kept-alive connection is closed soon, so a few clients
// cannot hold every thread.
constexpr std::size_t kMaxPayload = 1024;
constexpr time_t kReadSeconds = 5, kWriteSeconds = 30, kKeepAliveSeconds = 2;
constexpr std::size_t kKeepAliveRequests = 100;
constexpr std::size_t kQueuedConnections = 256;

// httplib's pool with a bounded queue: past the bound, the listener waits before accepting more,
// and the kernel's backlog holds the rest.
class BoundedPool final : public httplib::TaskQueue {
 public:
  explicit BoundedPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < kQueuedConnections || stopping_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

void answer(const Explorer& explorer, const httplib::Request& req, httplib::Response& res) {
  const serve::Response r = explorer.handle({req.method, req.target, req.get_header_value("Host")});
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  if (r.stream) {
    auto stream = r.stream;
    res.set_content_provider(static_cast<std::size_t>(stream->size), r.content_type,
                             [stream](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The whole payload goes out in the first call; an offset past 0
                               // means a write failed, and the connection is given up.
                               if (offset != 0) return false;
                               return stream->write([&](std::span<const std::uint8_t> piece) {
                                 return sink.write(reinterpret_cast<const char*>(piece.data()), piece.size());
                               });
                             });
    return;
  }
  res.set_content(r.body, r.content_type);
}

// xdg-open, when the desktop has it, started without the blocked signals and reaped apart; its
// outcome is the desktop's business.
void open_browser(const std::string& address) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char program[] = "xdg-open";
  std::string target = address;
  char* argv[] = {program, target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, &attr, argv, environ) == 0)
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  else
    fmt::print(stderr, "No browser opened: xdg-open is not available\n");
  posix_spawnattr_destroy(&attr);
}

bool loopback(std::string_view address) { return address == "127.0.0.1" || address == "::1" || address == "localhost"; }
bool wildcard(std::string_view address) { return address == "0.0.0.0" || address == "::"; }

std::string host_form(const std::string& address) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]", address) : address;
}

// The Host values a request may carry: the address bound; for loopback its other names; for every
// address (0.0.0.0, ::), the machine's name and the addresses of its interfaces.
std::vector<std::string> served_hosts(const std::string& bind, int port) {
  std::vector<std::string> names{bind};
  if (loopback(bind) || wildcard(bind)) names.insert(names.end(), {"127.0.0.1", "localhost", "::1"});
  if (wildcard(bind)) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) names.emplace_back(name);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ifa_addr->sa_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        if (inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text)) names.emplace_back(text);
      }
      freeifaddrs(list);
    }
  }
  std::vector<std::string> hosts;
  for (const auto& n : names) hosts.push_back(fmt::format("{}:{}", host_form(n), port));
  return hosts;
}

}  // namespace

Result<void> run_serve(const ServeArgs& args, std::FILE* out) {
  QM_TRY(auto explorer, Explorer::open(args.paths, args.jobs));

  // Every thread made from here on inherits the blocked signals; one thread waits for them and
  // stops the listener, so a request in flight ends before the process does.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A client that hangs up mid-answer is the listener's to handle: the library's sends raise
  // SIGPIPE, which would end the server, so the explorer ignores it.
  std::signal(SIGPIPE, SIG_IGN);
  httplib::Server server;
  const unsigned threads = std::max(4u, args.jobs * 2);
  server.new_task_queue = [threads] { return new BoundedPool(threads); };
  // Not httplib's SO_REUSEPORT: a second server on a port in use must fail, not share it.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An answer goes out in more than one write (headers, then the body): with Nagle's algorithm on,
  // the last part waits for the client's delayed acknowledgement, some 40 ms a request.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxPayload);
  server.set_read_timeout(kReadSeconds, 0);
  server.set_write_timeout(kWriteSeconds, 0);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  const auto handler = [&](const httplib::Request& req, httplib::Response& res) { answer(*explorer, req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // httplib's own refusals (a malformed request line, a header too long) carry the same headers;
  // the router's refusals, which pass here too, have them already.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : serve::security_headers())
      if (!res.has_header(name)) res.set_header(name, value);
  });

  int port = args.port;
  if (port == 0) port = server.bind_to_any_port(args.bind);
  else if (!server.bind_to_port(args.bind, port)) port = -1;
  if (port <= 0)
    return std::unexpected(Error::msg(fmt::format("Could not listen on {} port {}", args.bind, args.port)));

  explorer->allow_hosts(served_hosts(args.bind, port));
  const std::string host = host_form(args.bind);
  if (!loopback(args.bind))
    fmt::print(stderr, "Warning: listening on {}: the explorer is reachable from the network\n", args.bind);

  const std::string address = fmt::format("http://{}:{}/", host, port);
  write_report(out, address + "\n");
  std::fflush(out);

  std::atomic<bool> ended = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // httplib's stop does nothing before the listener runs: a signal that comes first (as soon
    // as the address is out) waits for it rather than being lost.
    while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  if (args.open) open_browser(address);
  const bool listened = server.listen_after_bind();
  ended = true;
  // A listener that failed on its own still releases the waiter; one stopped by it has released it.
  if (!listened) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!listened) return std::unexpected(Error::msg(fmt::format("The listener on {} failed", address)));
  return {};
}

}  // namespace dat_tool
