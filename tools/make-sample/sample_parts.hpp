#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "dat_builder.hpp"

namespace qm_sample {

inline constexpr int kPictureWidth = 64, kPictureHeight = 48;
inline constexpr std::uint32_t kToneRate = 22050, kToneSamples = 5512, kToneHz = 440;

// A texture payload whose image data is a JPEG of a drawn picture.
std::vector<std::uint8_t> jpeg_texture();
// A sound payload: a PCM format chunk and a short tone.
std::vector<std::uint8_t> tone_sound();

// The portal-like sample database. `patched` writes it as a made-up patch left it, for diff:
// an entry removed, one added, one changed, and changes inside the spell table and the weenies.
void write_portal(const std::filesystem::path& path, bool patched = false);
// Records added by later parts of the sample (spells, weenies, landblocks).
void add_portal_records(qm_test::DatBuilder& b, bool patched = false);
// cell.dat, the folders qma-pack reads, and portal-patch.dat.
void write_extras(const std::filesystem::path& out);

// A cell database of one region of landblocks (terrain, and static objects where buildings
// stand) that draws as a landscape: hills, valleys, lakes, snow, villages.
inline constexpr std::uint8_t kWorldWest = 0x40, kWorldSouth = 0x20;
inline constexpr std::uint32_t kWorldWidth = 40, kWorldHeight = 30;
void write_world(const std::filesystem::path& path);

}  // namespace qm_sample
