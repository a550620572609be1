// A fresh scratch working directory holding an empty Hosts/, the directory
// the cart paths are relative to, with ways to read and plant cart files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kupec::testing {

class CartDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_directory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "kupec-carts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    std::filesystem::create_directory(scratch_ / "Hosts");
    std::filesystem::current_path(scratch_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_directory_);
    std::filesystem::remove_all(scratch_);
  }

  // The cart file's bytes; exists tells whether there is one.
  static std::string ReadCart(const std::string& host = "shop.test", bool* exists = nullptr) {
    const std::filesystem::path path = std::filesystem::path("Hosts") / host;
    if (exists != nullptr) *exists = std::filesystem::is_regular_file(path);
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  static void WriteCart(const std::string& bytes, const std::string& host = "shop.test") {
    std::ofstream file(std::filesystem::path("Hosts") / host, std::ios::binary | std::ios::trunc);
    file << bytes;
  }
  static bool CartFileExists(const std::string& host = "shop.test") {
    return std::filesystem::exists(std::filesystem::path("Hosts") / host);
  }
  // Every name in Hosts/: no side file or stray cart may stay behind.
  static std::vector<std::string> HostsEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("Hosts")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path scratch_;

 private:
  std::filesystem::path previous_directory_;
};

}  // namespace kupec::testing
