// The shop's fixed catalog: 23 items of spaceship equipment, each in up to
// four variants (marks). Constant data; nothing changes it at run time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kupec {

constexpr int kCatalogSize = 23;
constexpr int kMaxVariants = 4;

struct CatalogItem {
  std::string_view name;        // shown on the pages, posted by the forms, stored in the cart
  std::string_view image_base;  // stem of the image file names: stem + variant number + ".gif"
  int32_t variant_count;        // 0 to 4
  std::array<int32_t, kMaxVariants> prices;  // unit price of variants 1..4, whole crowns
};

// Suffix of variant j is VariantSuffixes[j - 1].
constexpr std::array<std::string_view, kMaxVariants> VariantSuffixes = {"", "Mk II", "Mk III",
                                                                        "Mk IV"};

// Indexed 1..23; entry 0 is unused so indexes read as they do on the pages.
constexpr std::array<CatalogItem, kCatalogSize + 1> kCatalog = {{
    {"", "", 0, {0, 0, 0, 0}},
    {"Afterburner Enhancer", "afterburner", 3, {4000, 8000, 16000, 0}},
    {"Repair Droid", "auto_repair", 2, {8000, 16000, 0, 0}},
    {"Gun Coolant", "coolant", 4, {6000, 12000, 24000, 48000}},
    {"Shield regenerators", "shield_regenerator", 3, {7000, 14000, 25000, 0}},
    {"Warp Shield", "warp_shield", 1, {25000, 0, 0, 0}},
    {"BSE", "bse", 2, {12000, 18000, 0, 0}},
    {"Nuke'em Bomb", "nuke'em", 1, {4000, 0, 0, 0}},
    {"Signal Filter", "signal_filter", 1, {6000, 0, 0, 0}},
    {"Mines", "mines", 3, {150, 200, 350, 0}},
    {"Decoys", "decoys", 2, {400, 800, 0, 0}},
    {"Stream Laser", "stream_laser", 2, {600, 7000, 0, 0}},
    {"Volt Laser", "volt_laser", 1, {3000, 0, 0, 0}},
    {"Flux Beam", "flux_beam", 2, {5000, 8000, 0, 0}},
    {"Mass Ion Cannon", "mass_ion_cannon", 1, {10000, 0, 0, 0}},
    {"Kraven Mk II", "none", 0, {0, 0, 0, 0}},
    {"Snipe Missile", "snipe_missile", 1, {100, 0, 0, 0}},
    {"Brute Missile", "brute_missile", 2, {150, 200, 0, 0}},
    {"Python Missile", "python_missile", 1, {225, 0, 0, 0}},
    {"Disrupter Missile", "disrupter_missile", 1, {250, 0, 0, 0}},
    {"Banshee Missile", "banshee_missile", 1, {205, 0, 0, 0}},
    {"Proximity Missile", "proxomity_missile", 1, {210, 0, 0, 0}},
    {"Stingray Torpedo", "stingray_torpedo", 1, {500, 0, 0, 0}},
    {"Hellraiser Torpedo", "hellraiser_torpedo", 1, {1000, 0, 0, 0}},
}};

// The catalog index the catalog page chose in this process (0 before it ran).
extern int32_t CurrentItem;

// The three-letter prefix that identifies an item in forms and carts.
constexpr std::string_view ItemPrefix(std::string_view text) {
  return text.substr(0, 3);
}

}  // namespace kupec
