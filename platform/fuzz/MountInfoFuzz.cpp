// Fuzz target of the mount-table reader: the input is a /proc/self/mountinfo text.
//
// Checked: the whole text gives exactly the entries its lines give one by one; a
// decoded field is never longer than its escaped form, and a field without a backslash
// decodes to itself; parsing the same line twice gives the same entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/MountInfo.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "MountInfoFuzz: %s\n", what);
  std::abort();
}

bool same(const plat::MountEntry& a, const plat::MountEntry& b) {
  return a.root == b.root && a.mountPoint == b.mountPoint && a.fsType == b.fsType && a.source == b.source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = plat::parseMountInfo(text);
  size_t index = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    plat::MountEntry a, b;
    if (!plat::parseMountInfoLine(line, a)) continue;
    if (!plat::parseMountInfoLine(line, b) || !same(a, b)) fault("a line parses differently twice");
    if (index >= entries.size() || !same(entries[index], a)) fault("the text and its lines disagree");
    ++index;
    if (a.mountPoint.size() > line.size() || a.source.size() > line.size()) fault("a decoded field grew");
  }
  if (index != entries.size()) fault("the text gave more entries than its lines");
  std::string decoded = plat::decodeMountField(text);
  if (decoded.size() > text.size()) fault("decoding grew the text");
  if (text.find('\\') == std::string_view::npos && decoded != text) fault("a field without escapes changed");
  return 0;
}
