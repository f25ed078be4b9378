/*
 * Matches a text against the fixed words from both ends, so what is left between them is the
 * folder, whatever characters it holds.
 */
#include "UnknownFolderText.h"

namespace {

// The fixed words of kUnknownFolderText around its two directives.
struct Pieces {
  std::string_view head, middle, tail;
};

Pieces pieces() {
  const std::string_view format = kUnknownFolderText;
  const size_t id = format.find("%08x");
  const size_t path = format.find("%s");
  // With %08x at 15 the middle starts at 19, past the directive's four characters.
  return {format.substr(0, id), format.substr(id + 4, path - id - 4), format.substr(path + 2)};
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

bool gbParseUnknownFolderText(std::string_view text, UnknownFolderRecord& record) {
  // Split on the first call only; the views point into the constant text.
  static const Pieces p = pieces();
  constexpr size_t kIdDigits = 8;
  // The 1 is the shortest path; checking the length first keeps head and tail from overlapping and
  // the subtraction for rest from wrapping below zero.
  if (text.size() < p.head.size() + kIdDigits + p.middle.size() + 1 + p.tail.size()) return false;
  if (text.substr(0, p.head.size()) != p.head || text.substr(text.size() - p.tail.size()) != p.tail) return false;
  const std::string_view id = text.substr(p.head.size(), kIdDigits);
  if (!isHex(id)) return false;
  const std::string_view rest =
      text.substr(p.head.size() + kIdDigits, text.size() - p.head.size() - kIdDigits - p.tail.size());
  if (rest.substr(0, p.middle.size()) != p.middle) return false;
  const std::string_view folder = rest.substr(p.middle.size());
  if (folder.empty()) return false;
  record.id.assign(id);
  record.folder.assign(folder);
  return true;
}
