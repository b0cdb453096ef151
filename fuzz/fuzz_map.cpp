// The map pipeline on arbitrary landblock records: collected in the order given, rendered and
// PNG-encoded into nothing. The first byte picks the scale (1 to 4) and, with its top bit, gray;
// then records of u32 ID, u8 kind (bit 0: terrain), u16 size and that many payload bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quillmere_render/map_collector.hpp"
#include "quillmere_render/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere_render;
  if (size < 1) return 0;
  const std::uint32_t scale = 1 + data[0] % 4;
  const PixelFormat format = (data[0] & 0x80) != 0 ? PixelFormat::Gray : PixelFormat::Colour;
  MapCollector collector;
  std::size_t at = 1;
  while (at + 7 <= size) {
    std::uint32_t id;
    std::uint16_t n;
    std::memcpy(&id, data + at, 4);
    const auto kind = (data[at + 4] & 1) != 0 ? MapCollector::Record::Terrain : MapCollector::Record::StaticObjects;
    std::memcpy(&n, data + at + 5, 2);
    at += 7;
    const std::size_t take = n < size - at ? n : size - at;
    (void)collector.add(id, kind, std::vector<std::uint8_t>(data + at, data + at + take));
    at += take;
  }
  WorldMap map;
  map.add(collector.take());
  auto renderer = MapRenderer::create(map, scale, format);
  if (!renderer) return 0;
  // Pictures of far-apart landblocks are slow to encode and add nothing the small ones lack.
  if (std::uint64_t{renderer->size().width} * renderer->size().height > (1u << 20)) return 0;
  (void)write_map_png(*renderer, [](std::span<const std::uint8_t>) -> std::expected<void, quillmere_dat::IoError> {
    return {};
  });
  return 0;
}
