// Decodes arbitrary bytes as one weenie record.
#include "quillmere_records/weenie/weenie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto w = quillmere_records::weenie::Weenie::decode({data, size})) {
    (void)w->name();
    (void)w->icon_id();
  }
  return 0;
}
