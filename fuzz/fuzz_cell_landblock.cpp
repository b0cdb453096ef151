// Decodes arbitrary bytes as a landblock terrain record.
#include "quillmere_records/landblock/landblock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillmere_records::landblock::CellLandblock::decode({data, size});
  return 0;
}
