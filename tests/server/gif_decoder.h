// An independent GIF reader for the tests: checks the block structure and
// undoes the LZW compression, so that what our writer produces is read back
// the way a browser reads it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kupec::testing {

// Turns the bytes of a single-image GIF into its size, palette and palette indexes, or throws
// std::runtime_error at the first departure from the form it accepts. One cursor moves through
// header, colour table, extensions and image data; the compressed sub-blocks are joined first and
// only then read as one stream of bits. The result is filled along the way, and the pixel count is
// checked last.
struct DecodedGif {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint8_t> pixels;    // palette indexes, row by row
};

inline DecodedGif DecodeGif(std::string_view bytes) {
  size_t at = 0;
  auto need = [&](size_t count) {
    if (at + count > bytes.size()) throw std::runtime_error("truncated GIF");
  };
  auto byte = [&]() -> uint32_t {
    need(1);
    return static_cast<uint8_t>(bytes[at++]);
  };
  auto word = [&]() -> int {
    const uint32_t low = byte();
    // The low byte is read in a statement of its own because the operands of | have no fixed order
    // of evaluation.
    return static_cast<int>(low | byte() << 8);
  };

  need(6);
  if (bytes.substr(0, 6) != "GIF89a" && bytes.substr(0, 6) != "GIF87a") {
    throw std::runtime_error("no GIF signature");
  }
  at = 6;
  DecodedGif gif;
  gif.width = word();
  gif.height = word();
  const uint32_t flags = byte();
  byte();  // background colour
  byte();  // aspect ratio
  if (!(flags & 0x80)) throw std::runtime_error("no global colour table");
  // The low three flag bits give the table size: 0 means 2 entries, 2 means 8, 7 means 256.
  for (int i = 0; i < (2 << (flags & 7)); ++i) {
    const uint32_t r = byte(), g = byte(), b = byte();
    gif.palette.push_back(r << 16 | g << 8 | b);
  }
  while (byte() == '!') {  // extensions: label, then sub-blocks
    byte();
    while (uint32_t length = byte()) at += length;
  }
  // The loop above has already consumed the first byte that is no extension mark, so step back and
  // let the next check read it.
  --at;
  if (byte() != ',') throw std::runtime_error("no image descriptor");
  if (word() != 0 || word() != 0 || word() != gif.width || word() != gif.height) {
    throw std::runtime_error("image is not the whole screen");
  }
  if (byte() != 0) throw std::runtime_error("unexpected local table or interlace");
  const int min_code_size = static_cast<int>(byte());
  if (min_code_size < 2 || min_code_size > 8) throw std::runtime_error("bad LZW code size");
  std::string data;
  while (uint32_t length = byte()) {
    need(length);
    data.append(bytes.substr(at, length));
    at += length;
  }
  // Both must hold: the trailer is there and nothing follows it.
  if (byte() != ';' || at != bytes.size()) throw std::runtime_error("no trailer at the end");

  const uint32_t clear = 1u << min_code_size, end = clear + 1;
  std::vector<std::vector<uint8_t>> table;
  int code_size = 0;
  auto reset = [&] {
    // The two empty slots stand for the clear and end codes, so that table.size() is the next code
    // to be defined. With a minimum code size of 2, clear is 4, end is 5 and the first new string
    // gets 6.
    table.assign(clear + 2, {});
    for (uint32_t i = 0; i < clear; ++i) table[i] = {static_cast<uint8_t>(i)};
    code_size = min_code_size + 1;
  };
  reset();
  size_t bit = 0;
  auto read_code = [&]() -> uint32_t {
    uint32_t code = 0;
    for (int i = 0; i < code_size; ++i, ++bit) {
      if (bit / 8 >= data.size()) throw std::runtime_error("code stream ends without end code");
      // Codes are packed from the lowest bit up and may cross bytes. With 3-bit codes, the byte
      // 0x8C holds 4, then 1, then the two low bits of a third code.
      code |= ((static_cast<uint8_t>(data[bit / 8]) >> (bit % 8)) & 1u) << i;
    }
    return code;
  };
  if (read_code() != clear) throw std::runtime_error("code stream does not start with clear");
  int previous = -1;
  for (;;) {
    const uint32_t code = read_code();
    if (code == clear) {
      reset();
      previous = -1;
      continue;
    }
    if (code == end) break;
    std::vector<uint8_t> entry;
    if (code < table.size()) {
      entry = table[code];
    } else if (code == table.size() && previous >= 0) {
      // The writer may use a string in the very step that defines it. It is then the previous
      // string plus that string's own first pixel: pixels 1 1 1 after a clear can arrive as codes
      // 1 and 6, where 6 means 1 1.
      entry = table[previous];
      entry.push_back(entry.front());
    } else {
      throw std::runtime_error("LZW code " + std::to_string(code) + " not yet defined");
    }
    // The first code after a clear has no predecessor and defines nothing. At 4096 entries the
    // table stays as it is until the next clear.
    if (previous >= 0 && table.size() < 4096) {
      std::vector<uint8_t> added = table[previous];
      added.push_back(entry.front());
      table.push_back(std::move(added));
    }
    // Must come after the new entry is added, since the next code is read at the new width. From
    // 3-bit codes, the entry numbered 7 brings the size to 8 and the width to 4; 12 bits is the
    // limit.
    if (table.size() == (1u << code_size) && code_size < 12) ++code_size;
    gif.pixels.insert(gif.pixels.end(), entry.begin(), entry.end());
    previous = static_cast<int>(code);
  }
  if (gif.pixels.size() != static_cast<size_t>(gif.width) * gif.height) {
    throw std::runtime_error("pixel count " + std::to_string(gif.pixels.size()) +
                             " does not fill the image");
  }
  return gif;
}

}  // namespace kupec::testing
