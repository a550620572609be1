// The removal's replay of "delete line 3d three times" against the cart's
// lines, checked against a plain list that deletes one line at a time.
#include "shop/cart_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/exceptions.h"
#include "platform/integer_text.h"

namespace kupec {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // kind and message; empty when the removal went through
};

// The removal done the slow, obvious way on a line list.
Outcome ModelRemoval(const std::vector<std::string>& lines,
                     const std::vector<std::string>& fields) {
  TStringList list;
  for (const std::string& line : lines) list.Add(line);
  try {
    for (size_t c = 0; c + 1 < fields.size(); ++c) {
      const std::string& field = fields[c];
      if (field.size() < 8 || field.substr(5, 3) != "yes") continue;
      const int32_t v = StrToInt("$" + field.substr(0, 4));
      const int32_t d = v - static_cast<int32_t>(c);
      for (int i = 0; i < 3; ++i) list.Delete(3 * d);
    }
  } catch (const Exception& error) {
    return {{}, std::string(error.ClassName()) + ": " + error.Message()};
  }
  return {list.Items(), ""};
}

Outcome FastRemoval(const std::vector<std::string>& lines, const std::vector<std::string>& fields) {
  TStringList posted;
  for (const std::string& field : fields) posted.Add(field);
  try {
    return {RemoveTickedEntries(lines, posted), ""};
  } catch (const Exception& error) {
    return {{}, std::string(error.ClassName()) + ": " + error.Message()};
  }
}

std::string Hex4(int value) {
  const char digits[] = "0123456789ABCDEF";
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i, value /= 16) text[static_cast<size_t>(i)] = digits[value % 16];
  return text;
}

TEST(CartRemoval, AgreesWithTheLineByLineDeletionOnRandomRequests) {
  std::mt19937 random(20240611);
  int failures_seen = 0;
  for (int round = 0; round < 3000; ++round) {
    const int line_count = static_cast<int>(random() % 20);
    std::vector<std::string> lines;
    for (int i = 0; i < line_count; ++i) lines.push_back("line " + std::to_string(i));
    std::vector<std::string> fields;
    const int field_count = static_cast<int>(random() % 6);
    for (int i = 0; i < field_count; ++i) {
      switch (random() % 6) {
        case 0:
          fields.push_back("vyhod=Vyhodit");
          break;
        case 1:
          fields.push_back(Hex4(static_cast<int>(random() % 4) + i) + "=yes");  // a ticked box
          break;
        case 2:
          fields.push_back(Hex4(static_cast<int>(random() % 8)) + "=yes");
          break;
        case 3:
          fields.push_back("zz" + Hex4(1).substr(2) + "=yes");  // no hexadecimal
          break;
        case 4:
          fields.push_back("0001=no");
          break;
        default:
          fields.push_back("00001=yes");
          break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(fields));
    const Outcome model = ModelRemoval(lines, fields);
    const Outcome fast = FastRemoval(lines, fields);
    EXPECT_EQ(fast.error, model.error);
    EXPECT_EQ(fast.lines, model.lines);
    if (!model.error.empty()) ++failures_seen;
  }
  // The mix reaches both outcomes.
  EXPECT_GT(failures_seen, 100);
  EXPECT_LT(failures_seen, 2900);
}

TEST(CartRemoval, HandlesHostileSizesInNearLinearTime) {
  // 300000 entries; the box of entry k posted at position k asks each time
  // for the entry then at index 0. Deleting from the front of a plain list
  // would move 900000 lines 60000 times over.
  std::vector<std::string> lines;
  lines.reserve(900000);
  for (int entry = 0; entry < 300000; ++entry) {
    lines.push_back("Mines");
    lines.push_back("1");
    lines.push_back(std::to_string(entry));
  }
  TStringList fields;
  for (int k = 0; k < 60000; ++k) fields.Add(Hex4(k) + "=yes");
  fields.Add("vyhod=x");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> remaining = RemoveTickedEntries(lines, fields);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(remaining.size(), 3u * 240000);
  EXPECT_EQ(remaining[2], "60000");
  EXPECT_EQ(remaining.back(), "299999");
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
}  // namespace kupec
