// Fuzz target: the cart file reader, and what the shop does with the lines
// it reads: the listing of the cart pages and the removal of ticked entries.
// A cart file is outside input too: every visitor under a host name writes
// it, and an administrator may edit it by hand.
//
// Input: the cart file's bytes, optionally followed by "\n--fields--\n" and
// a removal form's body.
// What must hold for any file:
// - the lines read are the file split at CR LF, CR and LF, none holding a
//   line end, as a plain reading of those rules gives them;
// - the listing either lists every row with the true total, or fails with
//   the error a row-by-row reading gives first (a missing line, a price that
//   is no integer);
// - the removal keeps exactly the lines that deleting line 3 * (v - c)
//   three times per ticked field leaves, or raises the error that the first
//   impossible deletion raises;
// - a rewrite of the lines reads back as the same lines.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "shop/cart_listing.h"
#include "shop/cart_removal.h"
#include "store/cart_store.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/cart_text.h"
#include "web/form_fields.h"

namespace kupec {
namespace {

using fuzz::Printable;

constexpr std::string_view kFieldsMarker = "\n--fields--\n";
// The reference removal is quadratic; larger inputs skip it.
constexpr size_t kReferenceLimit = 3000;

TCartName cart_name("", "");  // set once the scratch directory is made
std::string cart_path;

// An outcome: the result, or the class and message of the error raised.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <typename T, typename F>
Outcome<T> Run(F f) {
  Outcome<T> outcome;
  try {
    outcome.value = f();
  } catch (const Exception& error) {
    outcome.error = std::string(error.ClassName()) + ": " + error.Message();
  }
  return outcome;
}

// Row by row, as the listing reads: product, quantity, price; the total.
Outcome<int64_t> ReferenceTotal(const std::vector<std::string>& lines) {
  return Run<int64_t>([&] {
    TStringList list;
    for (const std::string& line : lines) list.Add(line);
    const int32_t rows = (list.Count() - 1) / 3 + 1;
    int64_t total = 0;
    for (int32_t row = 0; row < rows; ++row) {
      list.Get(3 * row);
      list.Get(3 * row + 1);
      total += StrToInt(list.Get(3 * row + 2));
    }
    return total;
  });
}

// The removal as its rules read, one shifting deletion at a time.
Outcome<std::vector<std::string>> ReferenceRemoval(const std::vector<std::string>& lines,
                                                   const TStringList& fields) {
  return Run<std::vector<std::string>>([&] {
    TStringList list;
    for (const std::string& line : lines) list.Add(line);
    for (int c = 0; c + 1 < fields.Count(); ++c) {
      const std::string& field = fields.Get(c);
      if (field.size() < 8 || field.compare(5, 3, "yes") != 0) continue;
      const int32_t v = StrToInt("$" + field.substr(0, 4));
      for (int deletion = 0; deletion < 3; ++deletion) list.Delete(3 * (v - c));
    }
    return list.Items();
  });
}

void CheckCart(std::string_view bytes, std::optional<std::string_view> body) {
  {
    std::ofstream file(cart_path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const TStringList loaded = LoadCart(cart_name);
  const std::vector<std::string>& lines = loaded.Items();
  FUZZ_CHECK(lines == testing::CartTextLines(bytes), Printable(bytes));

  // The listing, in both page styles.
  const Outcome<int64_t> expected_total = ReferenceTotal(lines);
  for (CartRowStyle style : {CartRowStyle::kSummary, CartRowStyle::kWithCheckbox}) {
    std::string page;
    const Outcome<int64_t> total =
        Run<int64_t>([&] { return AppendCartRows(page, loaded, style); });
    FUZZ_CHECK(total == expected_total, Printable(bytes) + " gave " + total.error);
  }

  if (body && lines.size() <= kReferenceLimit) {
    TStringList fields;
    try {
      SplitFormFields(*body, fields);
    } catch (const EConvertError&) {
      return;  // the request would end before the removal
    }
    const auto removed =
        Run<std::vector<std::string>>([&] { return RemoveTickedEntries(lines, fields); });
    FUZZ_CHECK(removed == ReferenceRemoval(lines, fields),
               Printable(bytes) + " with " + Printable(*body) + " gave " + removed.error);
  }

  // A rewrite keeps the lines, now each ended by CR LF.
  {
    TLockedCart cart = OpenCartForUpdate(cart_name);
    SaveCart(cart, lines);
  }
  FUZZ_CHECK(LoadCart(cart_name).Items() == lines, Printable(bytes));
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kupec-fuzz-cart-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  static std::string directory = pattern;
  kupec::cart_name = kupec::TCartName(directory, "cart");
  kupec::cart_path = kupec::cart_name.Path();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t marker = input.find(kupec::kFieldsMarker);
  if (marker == std::string_view::npos) {
    kupec::CheckCart(input, std::nullopt);
  } else {
    kupec::CheckCart(input.substr(0, marker), input.substr(marker + kupec::kFieldsMarker.size()));
  }
  return 0;
}
