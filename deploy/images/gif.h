// A minimal GIF89a writer: one frame, a global palette, LZW-compressed
// pixels. Enough for the shop's pictures, which need nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kupec::images {

struct Rgb {
  uint8_t r, g, b;
};

// Pixels are palette indexes, row by row from the top left.
struct IndexedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The palette has 2 to 256 entries; it is padded with black to a power of
// two, as the format requires. Every pixel must index an entry.
std::string EncodeGif(const IndexedImage& image, std::span<const Rgb> palette);

// The LZW code stream of a GIF image block (before its split into sub-blocks),
// exposed so that the code-width switches can be checked on their own.
std::vector<uint8_t> LzwCompress(std::span<const uint8_t> pixels, int min_code_size);

}  // namespace kupec::images
