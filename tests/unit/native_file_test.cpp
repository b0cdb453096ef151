// extract's native forms as a library function: what the first bytes and the length decide.
#include <gtest/gtest.h>

#include "container_fixtures.hpp"
#include "quillmere_tools/native.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies at most n leading bytes; a shorter payload is copied whole, so an n past the end is no
// error.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

// The native file decided from the first bytes and the length is the one made from the whole
// payload: same form, name and size.
TEST(NativeFile, FirstBytesAndLengthDecideWhatTheWholePayloadMakes) {
  namespace native = quillmere_tools::native;
  // Noise seeded with the format. When the payload is long enough to hold bytes 16..19, they get
  // the format's low two bytes little-endian and two zeros.
  auto texture = [](std::uint32_t format, std::size_t len) {
    Bytes p = qm_test::noise(len, format);
    if (len >= 20) p[16] = static_cast<std::uint8_t>(format), p[17] = static_cast<std::uint8_t>(format >> 8), p[18] = p[19] = 0;
    return p;
  };
  struct Case {
    std::uint32_t id;
    Bytes payload;
    native::Form form;
    std::string name;
    std::uint64_t size;
  };
  // A format-500 texture drops 24 bytes (1000 to 976) and audio gains 14 (130 to 144). A format-20
  // texture, a model and other data keep their length and are named .bin.
  const std::vector<Case> cases = {
      {0x0600002A, texture(500, 1000), native::Form::JpegTexture, "0600002A.jpg", 976},
      {0x0600002B, texture(20, 1000), native::Form::OtherTexture, "0600002B.bin", 1000},
      {0x0A000010, qm_test::noise(130, 5), native::Form::Audio, "0A000010.wav", 144},
      {0x01000001, qm_test::noise(10, 6), native::Form::Model, "01000001.bin", 10},
      {0x07000001, qm_test::noise(10, 7), native::Form::Raw, "07000001.bin", 10},
  };
  for (const auto& c : cases) {
    // Each case is decided twice, once from the whole payload and once from only kDecidingBytes of
    // it with the true length. Both must agree on form, name, size and the bytes produced.
    auto whole = native::native_file(c.id, c.payload, c.payload.size());
    auto head = native::native_file(c.id, prefix(c.payload, native::kDecidingBytes), c.payload.size());
    ASSERT_TRUE(whole && head) << c.name;
    EXPECT_EQ(head->form, c.form) << c.name;
    EXPECT_EQ(native::native_file_name(c.id, head->form), c.name);
    EXPECT_EQ(head->size, c.size) << c.name;
    EXPECT_EQ(head->bytes(c.payload), whole->bytes(c.payload)) << c.name;
    EXPECT_EQ(whole->bytes(c.payload).size(), c.size) << c.name;
  }
  // A 19-byte texture cannot hold bytes 16..19 and a 29-byte audio payload is refused too, so
  // payloads too short to decide give no native file.
  for (auto [id, len] : {std::pair{0x06000001u, 19u}, {0x0A000001u, 29u}})
    EXPECT_FALSE(native::native_file(id, qm_test::noise(len, 1), len)) << id;
  // A format-500 texture of 23 bytes is refused even though its whole head is given: 23 is fewer
  // than the 24 bytes a JPEG texture drops.
  EXPECT_FALSE(native::native_file(0x06000001, prefix(texture(500, 23), 30), 23));
}

}  // namespace
