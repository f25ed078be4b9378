#include "platform/MountInfo.h"

#include "platform/Files.h"

namespace plat {
namespace {

std::string& mountInfoPath() {
  static std::string path = "/proc/self/mountinfo";
  return path;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The next space-separated field of the line from `pos`, moving `pos` past it and its
// separator; false at the end of the line or on an empty field (two spaces in a row).
bool nextField(std::string_view line, size_t& pos, std::string_view& field) {
  if (pos >= line.size()) return false;
  size_t end = line.find(' ', pos);
  if (end == std::string_view::npos) end = line.size();
  if (end == pos) return false;
  field = line.substr(pos, end - pos);
  pos = end + 1;
  return true;
}

}  // namespace

std::string decodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool parseMountInfoLine(std::string_view line, MountEntry& entry) {
  size_t pos = 0;
  std::string_view field, root, mountPoint;
  // Mount id, parent id, major:minor.
  for (int i = 0; i < 3; ++i)
    if (!nextField(line, pos, field)) return false;
  if (!nextField(line, pos, root) || !nextField(line, pos, mountPoint)) return false;
  if (!nextField(line, pos, field)) return false;  // mount options
  // Optional fields (none or more) up to the separator.
  for (;;) {
    if (!nextField(line, pos, field)) return false;
    if (field == "-") break;
  }
  std::string_view fsType, source;
  if (!nextField(line, pos, fsType) || !nextField(line, pos, source)) return false;
  entry.root = decodeMountField(root);
  entry.mountPoint = decodeMountField(mountPoint);
  entry.fsType = decodeMountField(fsType);
  entry.source = decodeMountField(source);
  return true;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    MountEntry e;
    if (parseMountInfoLine(text.substr(pos, end - pos), e)) entries.push_back(std::move(e));
    pos = end + 1;
  }
  return entries;
}

std::vector<MountEntry> readMountInfo() {
  std::string text;
  if (readFile(mountInfoPath(), text, 16u << 20) != 0) return {};
  return parseMountInfo(text);
}

void setMountInfoPathForTests(const std::string& path) {
  mountInfoPath() = path.empty() ? "/proc/self/mountinfo" : path;
}

}  // namespace plat
