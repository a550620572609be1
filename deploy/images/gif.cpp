#include "deploy/images/gif.h"

#include <array>
#include <stdexcept>

namespace kupec::images {
namespace {

constexpr int kMaxCodeSize = 12;
constexpr int kMaxCodes = 1 << kMaxCodeSize;

// Codes go out least significant bit first, packed across byte boundaries.
class BitWriter {
 public:
  void Write(uint32_t code, int width) {
    buffer_ |= code << used_;
    used_ += width;
    while (used_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(buffer_ & 0xFF));
      buffer_ >>= 8;
      used_ -= 8;
    }
  }
  std::vector<uint8_t> Finish() {
    if (used_ > 0) bytes_.push_back(static_cast<uint8_t>(buffer_ & 0xFF));
    buffer_ = 0;
    used_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t buffer_ = 0;
  int used_ = 0;
};

void PutWord(std::string& out, int value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

}  // namespace

std::vector<uint8_t> LzwCompress(std::span<const uint8_t> pixels, int min_code_size) {
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end = clear + 1;
  // next[code][byte]: the code for "string of code, then byte"; 0 means none
  // yet (no real entry can be 0, since entries start after the end code).
  std::vector<std::array<uint16_t, 256>> next(kMaxCodes);
  BitWriter bits;
  int code_size = min_code_size + 1;
  uint32_t free_code = end + 1;
  auto reset = [&] {
    for (auto& row : next) row.fill(0);
    code_size = min_code_size + 1;
    free_code = end + 1;
  };

  bits.Write(clear, code_size);
  if (!pixels.empty()) {
    uint32_t current = pixels[0];
    for (size_t i = 1; i < pixels.size(); ++i) {
      const uint8_t pixel = pixels[i];
      if (uint16_t known = next[current][pixel]; known != 0) {
        current = known;
        continue;
      }
      bits.Write(current, code_size);
      // The decoder makes the same entry one code later; the width grows
      // once the code just made no longer fits, as the decoder expects.
      next[current][pixel] = static_cast<uint16_t>(free_code);
      if (free_code == (1u << code_size) && code_size < kMaxCodeSize) ++code_size;
      ++free_code;
      if (free_code == kMaxCodes) {
        bits.Write(clear, code_size);
        reset();
      }
      current = pixel;
    }
    bits.Write(current, code_size);
  }
  bits.Write(end, code_size);
  return bits.Finish();
}

std::string EncodeGif(const IndexedImage& image, std::span<const Rgb> palette) {
  if (palette.size() < 2 || palette.size() > 256) throw std::invalid_argument("palette size");
  if (image.width <= 0 || image.height <= 0 || image.width > 0xFFFF || image.height > 0xFFFF ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
    throw std::invalid_argument("image size");
  }
  int table_bits = 1;
  while ((1u << table_bits) < palette.size()) ++table_bits;
  for (uint8_t pixel : image.pixels) {
    if (pixel >= palette.size()) throw std::invalid_argument("pixel outside the palette");
  }

  std::string out = "GIF89a";
  PutWord(out, image.width);
  PutWord(out, image.height);
  // Global table present, 8 bits a primary, table of 2^table_bits entries.
  out += static_cast<char>(0x80 | 0x70 | (table_bits - 1));
  out += '\0';  // background colour index
  out += '\0';  // no aspect ratio
  for (size_t i = 0; i < (1u << table_bits); ++i) {
    const Rgb colour = i < palette.size() ? palette[i] : Rgb{0, 0, 0};
    out += static_cast<char>(colour.r);
    out += static_cast<char>(colour.g);
    out += static_cast<char>(colour.b);
  }

  out += ',';  // image descriptor: whole screen, no local table, not interlaced
  PutWord(out, 0);
  PutWord(out, 0);
  PutWord(out, image.width);
  PutWord(out, image.height);
  out += '\0';

  // A one-bit palette still needs a two-bit minimum code size.
  const int min_code_size = table_bits < 2 ? 2 : table_bits;
  out += static_cast<char>(min_code_size);
  const std::vector<uint8_t> codes = LzwCompress(image.pixels, min_code_size);
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t length = std::min<size_t>(255, codes.size() - at);
    out += static_cast<char>(length);
    out.append(reinterpret_cast<const char*>(codes.data() + at), length);
  }
  out += '\0';  // block terminator
  out += ';';   // trailer
  return out;
}

}  // namespace kupec::images
