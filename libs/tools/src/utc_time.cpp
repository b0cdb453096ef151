/*
 * Formats a time_t as a UTC date, or as a date and time ending in Z, and stamps the current time
 * that way.
 */
#include "quillmere_tools/utc_time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quillmere_tools {

std::string utc_text(std::time_t t, bool with_time) {
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets: a January 2024 time gives
  // tm_year 124 and tm_mon 0.
  if (!with_time) return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::string utc_now() { return utc_text(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), true); }

}  // namespace quillmere_tools
