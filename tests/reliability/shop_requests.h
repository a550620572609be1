// Requests to the real shop program and what its answers and cart files say,
// for the load and fault tests. The program runs as a web server runs it
// (tests/support/program_run.h); the helpers here build the shop's own
// requests, start many at once, and read pages and carts back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cart_text.h"
#include "tests/support/program_run.h"

namespace kupec::reliability {

using testing::ProgramResult;
using testing::ProgramRun;
using testing::RunProgram;
using testing::ScratchSite;
using testing::Transport;

inline constexpr std::string_view kHost = "shared.test";

struct ShopRequest {
  std::string method = "POST";
  std::string path_info;
  std::string body;
  std::string host = std::string(kHost);
  // Further variables, or replacements of those above (CONTENT_LENGTH too).
  std::vector<std::pair<std::string, std::string>> variables;
};

inline ShopRequest PostRequest(std::string_view path_info, std::string body) {
  ShopRequest request;
  request.path_info = path_info;
  request.body = std::move(body);
  return request;
}

inline ShopRequest AddRequest(std::string_view product, std::string_view quantity) {
  std::string body = "zbozi=";
  for (char c : product) body += c == ' ' ? '+' : c;
  body.append("&pocet=").append(quantity).append("&kosik=Vhodit+do+kosiku");
  return PostRequest("/VhoditDoKosiku", body);
}
inline ShopRequest ViewRequest() {
  return PostRequest("/InformaceOKosiku", "posun=x");
}
// Ticks the entries given (entry indexes in rising order).
inline ShopRequest RemovalRequest(const std::vector<int>& entries) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string body;
  for (int entry : entries) {
    for (int shift = 12; shift >= 0; shift -= 4) body += kHex[(entry >> shift) & 15];
    body += "=yes&";
  }
  body += "vyhod=Vyhodit+z+ko%9A%EDku";
  return PostRequest("/VymazKosik", body);
}
inline ShopRequest PaymentRequest() {
  return PostRequest("/PlatitSETem", "zaplat=Zaplatit");
}

inline ProgramRun ProgramRunFor(const std::string& site, const ShopRequest& request,
                                Transport transport = Transport::kCGI) {
  ProgramRun run;
  run.program = KUPEC_CGI_PROGRAM;
  run.transport = transport;
  run.working_directory = site;
  run.environment = {
      {"REQUEST_METHOD", request.method}, {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"PATH_INFO", request.path_info},   {"HTTP_HOST", request.host},
      {"URL", "/cgi-bin/KupecCGI.exe"},   {"CONTENT_LENGTH", std::to_string(request.body.size())}};
  for (const auto& variable : request.variables) {
    auto same = [&](const auto& set) { return set.first == variable.first; };
    auto found = std::find_if(run.environment.begin(), run.environment.end(), same);
    if (found != run.environment.end()) {
      found->second = variable.second;
    } else {
      run.environment.push_back(variable);
    }
  }
  run.input = request.body;
  return run;
}

inline ProgramResult Send(const std::string& site, const ShopRequest& request,
                          Transport transport = Transport::kCGI) {
  return RunProgram(ProgramRunFor(site, request, transport));
}

// One answer, split into what the tests look at.
struct Answer {
  int status = 0;  // 200 or 500; 0 when the output is no response
  std::string headers;
  std::string page;
  std::string exception;  // the 500 page's exception class
  std::string message;    // the 500 status line's message
  int exit_code = -1;
  std::chrono::microseconds took{0};
};

inline Answer ParseAnswer(const ProgramResult& result) {
  Answer answer;
  answer.exit_code = result.exit_code;
  const std::string& out = result.output;
  const size_t block_end = out.find("\r\n\r\n");
  if (block_end == std::string::npos) return answer;
  answer.headers = out.substr(0, block_end + 2);
  answer.page = out.substr(block_end + 4);
  if (out.starts_with("Status: 200 OK\r\n")) answer.status = 200;
  if (out.starts_with("Status: 500 ")) {
    answer.status = 500;
    answer.message = out.substr(12, out.find("\r\n") - 12);
    const size_t at = answer.page.find("Exception: ");
    if (at != std::string::npos) {
      const size_t start = at + 11;
      answer.exception = answer.page.substr(start, answer.page.find("<br>", start) - start);
    }
  }
  return answer;
}

inline Answer Ask(const std::string& site, const ShopRequest& request,
                  Transport transport = Transport::kCGI) {
  const auto start = std::chrono::steady_clock::now();
  Answer answer = ParseAnswer(Send(site, request, transport));
  answer.took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return answer;
}

// Sends every request at the same moment, each from a thread of its own,
// and returns the answers in request order.
inline std::vector<Answer> AllAtOnce(const std::string& site,
                                     const std::vector<ShopRequest>& requests) {
  std::vector<Answer> answers(requests.size());
  std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> threads;
  threads.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Ask(site, requests[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return answers;
}

// A cart file's entries, three lines each (CR LF, CR or LF end a line).
struct Entry {
  std::string product, quantity, price;
  bool operator==(const Entry&) const = default;
  auto operator<=>(const Entry&) const = default;
};

// Entries of a complete cart file; nullopt when the file is torn (a line
// count that is no multiple of three, a last line without its line end).
inline std::optional<std::vector<Entry>> CompleteEntries(std::string_view bytes) {
  if (!bytes.empty() && !bytes.ends_with("\r\n")) return std::nullopt;
  const std::vector<std::string> lines = testing::CartTextLines(bytes);
  if (lines.size() % 3 != 0) return std::nullopt;
  std::vector<Entry> entries;
  for (size_t i = 0; i < lines.size(); i += 3)
    entries.push_back({lines[i], lines[i + 1], lines[i + 2]});
  return entries;
}

inline std::string CartBytes(const std::vector<Entry>& entries) {
  std::string bytes;
  for (const Entry& e : entries)
    bytes += e.product + "\r\n" + e.quantity + "\r\n" + e.price + "\r\n";
  return bytes;
}

inline std::vector<Entry> With(std::vector<Entry> entries, const Entry& added) {
  entries.push_back(added);
  return entries;
}

// Mines cost 150 a piece: the quantity makes each entry unique.
inline Entry MinesEntry(int quantity) {
  return {"Mines", std::to_string(quantity), std::to_string(150 * quantity)};
}

// The rows a cart page or summary page lists: product, quantity, price.
inline std::vector<Entry> ListedEntries(std::string_view page) {
  std::vector<Entry> rows;
  constexpr std::string_view kProduct = "<font color=#ffff00>";
  constexpr std::string_view kQuantity = "<font color=#f0f0f0>";
  constexpr std::string_view kPrice = "<font color=#ff00aa>";
  size_t at = 0;
  for (;;) {
    const size_t p = page.find(kProduct, at);
    if (p == std::string_view::npos) break;
    const size_t p_end = page.find("</font>", p);
    const size_t q = page.find(kQuantity, p_end);
    const size_t q_end = page.find("<font>", q);
    const size_t r = page.find(kPrice, q_end);
    const size_t r_end = page.find(" K\xE8", r);
    if (r_end == std::string_view::npos) break;
    rows.push_back({std::string(page.substr(p + kProduct.size(), p_end - p - kProduct.size())),
                    std::string(page.substr(q + kQuantity.size(), q_end - q - kQuantity.size())),
                    std::string(page.substr(r + kPrice.size(), r_end - r - kPrice.size()))});
    at = r_end;
  }
  return rows;
}

// The total the page shows, or nullopt.
inline std::optional<int64_t> ShownTotal(std::string_view page) {
  constexpr std::string_view kCell =
      "<b>Cena celkem</b></font></td><td align=right><font color=#00ffff><b>";
  const size_t at = page.find(kCell);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string number(
      page.substr(at + kCell.size(), page.find(" K\xE8", at) - at - kCell.size()));
  return std::strtoll(number.c_str(), nullptr, 10);
}

inline bool IsEmptyCartPage(std::string_view page) {
  return page.find("ko\x9A\xEDk je pr\xE1zdn\xFD") != std::string_view::npos;
}

// Every file and directory below root with the bytes of each file (a link is
// listed with its target), to show that nothing else was touched.
inline std::map<std::string, std::string> TreeOf(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = fs::relative(path, root).string();
    if (it->is_symlink()) {
      tree[name] = "link to " + fs::read_symlink(path).string();
    } else if (it->is_directory()) {
      tree[name] = "directory";
    } else if (!it->is_regular_file()) {
      tree[name] = "other";  // a pipe is never opened: that could wait forever
    } else {
      std::string bytes;
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
          bytes.append(buffer, n);
        std::fclose(file);
      }
      tree[name] = "file " + bytes;
    }
  }
  return tree;
}

}  // namespace kupec::reliability
