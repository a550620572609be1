// A small built-in bitmap font: 5x7 capitals, digits and the punctuation the
// catalog's names use. Lower-case letters are drawn as capitals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kupec::images {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;  // one column of space between letters

// Row r of a glyph is bits 4..0 of rows[r], the leftmost pixel in bit 4.
using Glyph = std::array<uint8_t, kGlyphHeight>;

// The glyph for a character, or none when the font lacks it.
std::optional<Glyph> GlyphFor(char c);

}  // namespace kupec::images
