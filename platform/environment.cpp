#include "platform/environment.h"

#include <cstring>

extern char** environ;

namespace kupec {

std::string EnvironmentValue(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return {};
  // A direct scan needs no terminated copy of the name.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (std::strncmp(text, name.data(), name.size()) != 0 || text[name.size()] != '=') continue;
    const char* value = text + name.size() + 1;
    return std::string(value, ::strnlen(value, kEnvironmentValueLimit));
  }
  return {};
}

}  // namespace kupec
