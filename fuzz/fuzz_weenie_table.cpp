// Decodes arbitrary bytes as a weenie table.
#include "quillmere_records/weenie/weenie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillmere_records::weenie::WeenieTable::decode({data, size});
  return 0;
}
