#include "UsablePath.h"

#include <limits.h>

#include "platform/Text.h"

bool gbMakeUsablePath(const std::string& given, std::string& usable) {
  if (given.empty() || given.size() >= PATH_MAX) return false;
  if (given.find('\0') != std::string::npos) return false;
  std::string path = given;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // "\\host\share" and "//host/share": network paths are reached in a later stage.
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return false;
  if (path[0] != '/') return false;
  usable = std::move(path);
  return true;
}

bool gbIsSafeNameComponent(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool gbParseDocumentId(std::string_view folderName, uint32_t& id) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : folderName) {
    const int v = plat::hexDigitValue(c);
    if (v < 0) break;
    value = value * 16 + static_cast<uint64_t>(v);
    if (value > 0xFFFFFFFFull) return false;
    ++digits;
  }
  if (digits == 0) return false;
  id = static_cast<uint32_t>(value);
  return true;
}
