// The GIF writer read back by an independent reader, and the shop's pictures
// as the generator draws them: one per catalog variant, reproducible.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/images/gif.h"
#include "shop/catalog.h"
#include "tests/server/gif_decoder.h"

namespace kupec::images {
namespace {

using kupec::testing::DecodedGif;
using kupec::testing::DecodeGif;

// Tests the GIF writer in memory and the picture generator as a separate program. Synthetic images
// in several sizes, palettes and patterns are encoded and must come back unchanged through
// DecodeGif. The generator tests run the program into a scratch directory, read back every file
// found there, and compare names, bytes or decoded pixels with the catalog, a second run and the
// build tree.
struct EncodeCase {
  const char* name;
  int width;
  int height;
  int colours;
  enum { kNoise, kSolid, kStripes } pattern;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages.
void PrintTo(const EncodeCase& c, std::ostream* out) {
  *out << c.name;
}

class GifRoundTrip : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(GifRoundTrip, ReadsBackTheSamePixelsAndPalette) {
  const EncodeCase& c = GetParam();
  std::vector<Rgb> palette;
  for (int i = 0; i < c.colours; ++i) {
    // Red alone makes each entry different, up to 256 colours, so a shifted or swapped palette
    // entry shows. The casts wrap: i = 40 gives a blue of 280 - 256 = 24.
    palette.push_back(
        {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
  }
  IndexedImage image;
  image.width = c.width;
  image.height = c.height;
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < c.width * c.height; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint8_t value = 0;
    // The upper bits are taken because the low bits of such a generator repeat after short
    // periods. A solid image keeps value 0 throughout.
    if (c.pattern == EncodeCase::kNoise) value = static_cast<uint8_t>((seed >> 16) % c.colours);
    // Runs of three pixels, counted across row ends: with five colours, pixels 0 to 2 are 0, 3 to
    // 5 are 1, and pixel 15 starts again at 0.
    if (c.pattern == EncodeCase::kStripes) value = static_cast<uint8_t>((i / 3) % c.colours);
    image.pixels.push_back(value);
  }

  const std::string bytes = EncodeGif(image, palette);
  const DecodedGif gif = DecodeGif(bytes);
  EXPECT_EQ(gif.width, c.width);
  EXPECT_EQ(gif.height, c.height);
  EXPECT_EQ(gif.pixels, image.pixels);
  // The table is padded with black to a power of two.
  size_t table = 2;
  while (table < palette.size()) table *= 2;
  // Fatal on a mismatch, because the loop below indexes gif.palette up to this size. Five colours
  // need a table of 8, whose last three entries are black.
  ASSERT_EQ(gif.palette.size(), table);
  for (size_t i = 0; i < table; ++i) {
    const uint32_t want =
        i < palette.size() ? (palette[i].r << 16 | palette[i].g << 8 | palette[i].b) : 0;
    EXPECT_EQ(gif.palette[i], want) << "palette entry " << i;
  }
}

// Noise fills the 4096-entry dictionary many times over (clear codes);
// solid colour and stripes make long strings and every code width.
INSTANTIATE_TEST_SUITE_P(
    Images, GifRoundTrip,
    ::testing::Values(EncodeCase{"OnePixel", 1, 1, 2, EncodeCase::kSolid},
                      EncodeCase{"TwoColourNoise", 37, 11, 2, EncodeCase::kNoise},
                      EncodeCase{"FiveColoursPadded", 20, 20, 5, EncodeCase::kStripes},
                      EncodeCase{"SixteenColourNoise", 256, 256, 16, EncodeCase::kNoise},
                      EncodeCase{"FullPaletteNoise", 300, 200, 256, EncodeCase::kNoise},
                      EncodeCase{"LargeSolid", 640, 480, 4, EncodeCase::kSolid},
                      EncodeCase{"LongStripes", 500, 300, 16, EncodeCase::kStripes}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

TEST(GifWriter, RefusesPixelsOutsideThePaletteAndEmptyImages) {
  const Rgb palette[] = {{0, 0, 0}, {255, 255, 255}};
  // Index 2 is the first one past a palette of two colours, while index 0 beside it is valid.
  IndexedImage image{2, 1, {0, 2}};
  EXPECT_THROW(EncodeGif(image, palette), std::invalid_argument);
  IndexedImage empty{0, 0, {}};
  EXPECT_THROW(EncodeGif(empty, palette), std::invalid_argument);
}

// The names the catalog page asks for: stem, variant number, ".gif".
std::set<std::string> ExpectedNames() {
  std::set<std::string> names{"background.gif"};
  // Catalog items are numbered from 1, so the last index is kCatalogSize itself.
  for (int item = 1; item <= kCatalogSize; ++item) {
    for (int variant = 1; variant <= kCatalog[item].variant_count; ++variant) {
      names.insert(std::string(kCatalog[item].image_base) + std::to_string(variant) + ".gif");
    }
  }
  return names;
}

// Maps each bare file name to its bytes, so that the contents of different directories can be
// compared directly. Files are taken whatever their extension, so a stray one shows up as an extra
// name.
std::map<std::string, std::string> ReadGifs(const std::filesystem::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kupec-images-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }
  // Runs the generator with a directory below the scratch directory as its one argument and
  // returns what that directory then holds. A non-zero exit status fails the test but does not end
  // it.
  std::map<std::string, std::string> Generate(const std::string& name) {
    const std::filesystem::path out = scratch_ / name;
    const std::string command = std::string(KUPEC_MAKE_IMAGES) + " '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadGifs(out);
  }
  std::filesystem::path scratch_;
};

TEST_F(Generator, DrawsBackgroundAndOnePicturePerCatalogVariant) {
  const auto files = Generate("images");
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  EXPECT_EQ(names, ExpectedNames());
  // The background and 37 variants. The fixed number also notices a change in the catalog, which
  // the comparison above would follow silently.
  EXPECT_EQ(names.size(), 38u);

  std::set<std::vector<uint8_t>> distinct;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const DecodedGif gif = DecodeGif(bytes);
    if (name == "background.gif") {
      EXPECT_EQ(gif.width, 256);
      EXPECT_EQ(gif.height, 256);
    } else {
      EXPECT_EQ(gif.width, 256);
      EXPECT_EQ(gif.height, 128);
    }
    // Dark sky: most pixels are dark, yet there are stars (or lettering).
    int dark = 0, bright = 0;
    for (uint8_t pixel : gif.pixels) {
      const uint32_t rgb = gif.palette[pixel];
      const int level = static_cast<int>((rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF));
      // Level is the sum of three channels, 0 to 765: below 192 is dark, above 384 is bright, and
      // what lies between counts as neither. A picture of 256 by 128 has 32768 pixels, so more
      // than 26214 must be dark.
      if (level < 3 * 0x40) ++dark;
      if (level > 3 * 0x80) ++bright;
    }
    EXPECT_GT(dark, static_cast<int>(gif.pixels.size() * 8 / 10));
    EXPECT_GT(bright, 50);
    // Palette indexes are compared, not colours: two pictures that differ only in their palettes
    // would count as one.
    distinct.insert(gif.pixels);
  }
  // Every variant has a picture of its own.
  EXPECT_EQ(distinct.size(), files.size());
}

TEST_F(Generator, IsReproducibleAndMatchesTheBuildTree) {
  const auto first = Generate("first");
  const auto second = Generate("second");
  // Compares both the file names and every byte, so a time stamp or a changing random seed in the
  // output would fail here.
  EXPECT_EQ(first, second);
  EXPECT_EQ(ReadGifs(KUPEC_IMAGES_DIR), first);
}

TEST_F(Generator, RemovesPicturesOfVariantsNoLongerInTheCatalog) {
  const std::filesystem::path out = scratch_ / "images";
  std::filesystem::create_directories(out);
  // Each temporary stream closes at the end of its statement, so both files are complete on disk
  // before the generator starts.
  std::ofstream(out / "warp_shield2.gif") << "stale";
  std::ofstream(out / "notes.txt") << "kept";
  // This run goes into a directory that already has contents: the outdated picture must go, while
  // a file that is no picture must survive.
  Generate("images");
  EXPECT_FALSE(std::filesystem::exists(out / "warp_shield2.gif"));
  EXPECT_TRUE(std::filesystem::exists(out / "notes.txt"));
}

}  // namespace
}  // namespace kupec::images
