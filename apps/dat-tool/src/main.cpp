// The process entry: parse, run one subcommand, report.
#include <cerrno>
#include <csignal>
#include <new>
#include <string_view>
#include <cstdio>
#include <system_error>

#include "cli.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "quillmere_dat/sha256.hpp"
#include "quillmere_tools/output_file.hpp"
#include "standard_output.hpp"
#include "temp_files.hpp"

namespace {

dat_tool::Result<int> run(const dat_tool::Commands& command) {
  try {
    return dat_tool::run_command(command, stdout);
  } catch (const std::system_error& e) {
    // fmt::print throws when the stream refuses a write: that ends the command, and main reports
    // the write error. Anything else is not ours to catch.
    if (!std::ferror(stdout)) throw;
    dat_tool::note_standard_output_error(e.code().value());
    return 0;
  }
}

int run_main(int argc, char** argv, int& failure) {
  auto parsed = dat_tool::parse_cli(argc, argv);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  // A closed reader ends a listing quietly (even when the parent blocked the signal); an
  // oversized write fails as an error, not a signal; an interrupted write leaves no temporary
  // file behind.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  dat_tool::remove_temp_files_on_signals();

  // Report lines are many and short: buffer them fully instead of flushing per line.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

  const auto& command = parsed.cli->command;
  failure = dat_tool::failure_status(command);
  dat_tool::report_escaped_exceptions(failure);
  auto result = run(command);
  if (std::fflush(stdout) != 0) dat_tool::note_standard_output_error(errno);
  // The command's own error comes first; a failed report is told only when the command succeeded.
  if (!result) {
    std::fputs(dat_tool::format_report(result.error()).c_str(), stderr);
    return dat_tool::failure_status(command);
  }
  if (const int err = dat_tool::standard_output_errno()) {
    if (err != EPIPE)
      std::fputs(dat_tool::format_report(dat_tool::standard_output_error(quillmere_dat::IoError::from_errno(err))).c_str(),
                 stderr);
    return dat_tool::failure_status(command);
  }
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  // Until the command line is parsed, diff's failure status comes from its name.
  int failure = argc > 1 && std::string_view(argv[1]) == "diff" ? 2 : 1;
  try {
    if (!quillmere_dat::prepare_sha256()) throw std::bad_alloc();
    return run_main(argc, argv, failure);
  } catch (const std::bad_alloc&) {
    // The unwinding closed and removed every temporary file; this report allocates nothing.
    std::fflush(stdout);
    std::fputs("Error: Out of memory\n", stderr);
    return failure;
  }
}
