#pragma once
// Times as the tool writes them: in UTC, "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SSZ".
#include <ctime>
#include <string>

namespace quillmere_tools {

std::string utc_text(std::time_t t, bool with_time);
// Now, with its time.
std::string utc_now();

}  // namespace quillmere_tools
