/*
 * Keeps the first standard-output write error for the whole process. write_report and
 * check_report_stream feed note_standard_output_error, and standard_output_errno returns what was
 * kept.
 */
#include "standard_output.hpp"

#include <cerrno>

namespace dat_tool {

namespace {
int g_first_error = 0;
}  // namespace

void note_standard_output_error(int err) {
  // A zero err still marks a failure, so it is stored as EIO; later errors never replace the
  // first.
  if (g_first_error == 0) g_first_error = err != 0 ? err : EIO;
}

void check_report_stream(std::FILE* out) {
  if (out == stdout && std::ferror(out)) note_standard_output_error(errno);
}

int standard_output_errno() { return g_first_error; }

void write_report(std::FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) < text.size()) check_report_stream(out);
}

Error standard_output_error(const quillmere_dat::IoError& err) {
  return Error::from_io(err).context("Failed to write to standard output");
}

}  // namespace dat_tool
