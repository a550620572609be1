// Draws the shop's pictures from the catalog table: the page background and
// one picture per catalog variant, under the names the catalog page asks for
// (stem, variant number, ".gif"). Everything is derived from fixed seeds, so
// two runs write the same bytes.
//
// Usage: kupec_make_images OUTPUT_DIRECTORY
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/images/font.h"
#include "deploy/images/gif.h"
#include "shop/catalog.h"

namespace kupec::images {
namespace {

// The pages write magenta, green, yellow, cyan and pale text straight onto
// the background, so it stays near black; the pictures use the same inks.
enum Ink : uint8_t {
  kSpace,
  kNebula1,
  kNebula2,
  kNebula3,
  kStarDim,
  kStarMid,
  kStarBright,
  kWhite,
  kGreen,
  kYellow,
  kMagenta,
  kCyan,
  kPale,
  kPink,
  kFrame,
  kShadow,
};
constexpr Rgb kPalette[] = {
    {0x00, 0x00, 0x0c}, {0x04, 0x04, 0x1a}, {0x0a, 0x08, 0x28}, {0x14, 0x0c, 0x3a},
    {0x50, 0x50, 0x70}, {0x90, 0x90, 0xb0}, {0xd0, 0xd0, 0xf0}, {0xff, 0xff, 0xff},
    {0x00, 0xf0, 0x00}, {0xff, 0xff, 0x00}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff},
    {0xf0, 0xf0, 0xff}, {0xff, 0x00, 0xaa}, {0x00, 0x60, 0x80}, {0x20, 0x20, 0x00},
};

// A fixed-seed generator of our own: the standard library's distributions
// may differ between library versions, which would change the pictures.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  int Below(int bound) { return static_cast<int>(Next() % static_cast<uint32_t>(bound)); }

 private:
  uint64_t state_;
};

class Canvas {
 public:
  Canvas(int width, int height) {
    image_.width = width;
    image_.height = height;
    image_.pixels.assign(static_cast<size_t>(width) * height, kSpace);
  }
  int Width() const { return image_.width; }
  int Height() const { return image_.height; }
  const IndexedImage& Image() const { return image_; }

  // Coordinates wrap around, so a tiled background has no seams.
  void Set(int x, int y, uint8_t ink) {
    x = ((x % Width()) + Width()) % Width();
    y = ((y % Height()) + Height()) % Height();
    image_.pixels[static_cast<size_t>(y) * Width() + x] = ink;
  }
  void Rectangle(int x, int y, int width, int height, uint8_t ink) {
    for (int i = 0; i < width; ++i) {
      Set(x + i, y, ink);
      Set(x + i, y + height - 1, ink);
    }
    for (int j = 0; j < height; ++j) {
      Set(x, y + j, ink);
      Set(x + width - 1, y + j, ink);
    }
  }
  void Fill(int x, int y, int width, int height, uint8_t ink) {
    for (int j = 0; j < height; ++j) {
      for (int i = 0; i < width; ++i) Set(x + i, y + j, ink);
    }
  }

  static int TextWidth(std::string_view text, int scale) {
    return text.empty() ? 0 : (static_cast<int>(text.size()) * kGlyphAdvance - 1) * scale;
  }
  void Text(int x, int y, std::string_view text, int scale, uint8_t ink) {
    for (char c : text) {
      const std::optional<Glyph> glyph = GlyphFor(c);
      // A name the font cannot draw must stop the build, not lose letters.
      if (!glyph) throw std::runtime_error("no glyph for '" + std::string(1, c) + "'");
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int column = 0; column < kGlyphWidth; ++column) {
          if ((*glyph)[row] & (1 << (4 - column))) {
            Fill(x + column * scale, y + row * scale, scale, scale, ink);
          }
        }
      }
      x += kGlyphAdvance * scale;
    }
  }
  // Centred text over a shadow one pixel step down and right.
  void CentredText(int y, std::string_view text, int scale, uint8_t ink) {
    const int x = (Width() - TextWidth(text, scale)) / 2;
    Text(x + scale, y + scale, text, scale, kShadow);
    Text(x, y, text, scale, ink);
  }

 private:
  IndexedImage image_;
};

// Periodic value noise: random values on a coarse grid, blended with a
// smooth step so that no cell edges show. Integer arithmetic only.
class Noise {
 public:
  Noise(Random& random, int cells) : cells_(cells), grid_(static_cast<size_t>(cells) * cells) {
    for (int& value : grid_) value = random.Below(256);
  }
  // 0..255 at (x, y) of a width x height picture; the pattern wraps around.
  int At(int x, int y, int width, int height) const {
    const int px = x * cells_ * 256 / width, py = y * cells_ * 256 / height;
    const int gx = px >> 8, gy = py >> 8;
    const int fx = Smooth(px & 255), fy = Smooth(py & 255);
    const int top = Value(gx, gy) * (256 - fx) + Value(gx + 1, gy) * fx;
    const int bottom = Value(gx, gy + 1) * (256 - fx) + Value(gx + 1, gy + 1) * fx;
    return (top * (256 - fy) + bottom * fy) >> 16;
  }

 private:
  static int Smooth(int f) { return f * f * (3 * 256 - 2 * f) >> 16; }  // 3f^2 - 2f^3
  int Value(int gx, int gy) const {
    return grid_[static_cast<size_t>(gy % cells_) * cells_ + gx % cells_];
  }
  int cells_;
  std::vector<int> grid_;
};

// A faint nebula of two noise layers, dithered into the three darkest blues,
// then scattered stars of a few brightnesses.
void PaintSpace(Canvas& canvas, uint64_t seed, int star_count) {
  Random random(seed);
  const Noise coarse(random, 4), fine(random, 8);
  static constexpr int kBayer[4][4] = {
      {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int y = 0; y < canvas.Height(); ++y) {
    for (int x = 0; x < canvas.Width(); ++x) {
      const int value = (2 * coarse.At(x, y, canvas.Width(), canvas.Height()) +
                         fine.At(x, y, canvas.Width(), canvas.Height())) /
                        3;
      // Most of the sky stays at the darkest ink; only dense parts glow.
      const int level = std::max(0, value - 100) * 3 * 16 / 120 + kBayer[y % 4][x % 4];
      canvas.Set(x, y, static_cast<uint8_t>(std::min(3, level / 16)));
    }
  }
  for (int i = 0; i < star_count; ++i) {
    const int x = random.Below(canvas.Width()), y = random.Below(canvas.Height());
    const int kind = random.Below(100);
    if (kind < 60) {
      canvas.Set(x, y, kStarDim);
    } else if (kind < 88) {
      canvas.Set(x, y, kStarMid);
    } else if (kind < 97) {
      canvas.Set(x, y, kStarBright);
    } else {  // a few bright ones with rays
      canvas.Set(x, y, kWhite);
      canvas.Set(x - 1, y, kStarMid);
      canvas.Set(x + 1, y, kStarMid);
      canvas.Set(x, y - 1, kStarMid);
      canvas.Set(x, y + 1, kStarMid);
    }
  }
}

Canvas Background() {
  Canvas canvas(256, 256);
  PaintSpace(canvas, 0x4B555045ull, 260);
  return canvas;
}

// The mark of variant j: the catalog's suffix, and "Mk I" for the first
// variant, whose suffix is empty on the pages.
std::string MarkOf(int variant) {
  return variant == 1 ? std::string("Mk I") : std::string(VariantSuffixes[variant - 1]);
}

Canvas VariantPicture(int item, int variant) {
  const CatalogItem& row = kCatalog[item];
  Canvas canvas(256, 128);
  PaintSpace(canvas, 0x1000ull * item + variant, 70);
  canvas.Rectangle(0, 0, canvas.Width(), canvas.Height(), kFrame);
  canvas.Rectangle(3, 3, canvas.Width() - 6, canvas.Height() - 6, kFrame);

  const int name_scale = Canvas::TextWidth(row.name, 2) <= canvas.Width() - 16 ? 2 : 1;
  canvas.CentredText(22, row.name, name_scale, kGreen);
  canvas.Fill(40, 46, canvas.Width() - 80, 1, kCyan);
  canvas.CentredText(58, MarkOf(variant), 3, kYellow);
  // One pip per mark, so the variants tell apart at a glance.
  const int pips_x = (canvas.Width() - (variant * 14 - 6)) / 2;
  for (int pip = 0; pip < variant; ++pip) canvas.Fill(pips_x + pip * 14, 100, 8, 8, kMagenta);
  return canvas;
}

void WriteGif(const std::filesystem::path& path, const Canvas& canvas) {
  const std::string bytes = EncodeGif(canvas.Image(), kPalette);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void MakeImages(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  std::set<std::string> written;
  WriteGif(directory / "background.gif", Background());
  written.insert("background.gif");
  for (int item = 1; item <= kCatalogSize; ++item) {
    const CatalogItem& row = kCatalog[item];
    for (int variant = 1; variant <= row.variant_count; ++variant) {
      const std::string name = std::string(row.image_base) + std::to_string(variant) + ".gif";
      WriteGif(directory / name, VariantPicture(item, variant));
      written.insert(name);
    }
  }
  // Pictures of variants the catalog no longer has must not linger.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".gif" && !written.contains(name)) {
      std::filesystem::remove(entry.path());
    }
  }
}

}  // namespace
}  // namespace kupec::images

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
    return 2;
  }
  try {
    kupec::images::MakeImages(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
