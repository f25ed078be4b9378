#include "ProfileFile.h"

#include "platform/Files.h"
#include "platform/Text.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The bytes as UTF-8 text.
std::string decoded(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return plat::fromUtf16le(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (plat::isValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  if (plat::fromCodePage("windows-1252", bytes, text)) return text;
  return plat::utf16ToUtf8(plat::utf8ToUtf16(bytes));  // replacement characters
}

// The first `units` UTF-16 units of a text, without half a surrogate pair.
std::string cutToUnits(const std::string& text, size_t units) {
  if (plat::utf16Length(text) <= units) return text;
  std::u16string wide = plat::utf8ToUtf16(text);
  wide.resize(units);
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return plat::utf16ToUtf8(wide);
}

}  // namespace

int ProfileFile::mhLoad(const std::string& path) {
  std::string bytes;
  int err = plat::readFile(path, bytes, kMaxProfileFileSize);
  if (err != 0) return err;
  mvParse(bytes);
  return 0;
}

void ProfileFile::mvParse(std::string_view bytes) {
  sections_.clear();
  const std::string text = decoded(bytes);
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trimmed(std::string_view(text).substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      sections_.push_back(Section{std::string(trimmed(name)), {}});
      current = &sections_.back();
      continue;
    }
    size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;
    std::string_view value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    current->keys.emplace_back(std::string(trimmed(line.substr(0, eq))), std::string(value));
  }
}

std::optional<std::string> ProfileFile::moFind(std::string_view section, std::string_view key) const {
  for (const Section& s : sections_) {
    if (!plat::iequals(s.name, section)) continue;
    for (const auto& [name, value] : s.keys)
      if (plat::iequals(name, key)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string ProfileFile::mzGetString(std::string_view section, std::string_view key, std::string_view defaultText,
                                     size_t bufferChars) const {
  if (bufferChars == 0) return {};
  std::optional<std::string> value = moFind(section, key);
  if (!value) {
    while (!defaultText.empty() && defaultText.back() == ' ') defaultText.remove_suffix(1);
    value = std::string(defaultText);
  }
  return cutToUnits(*value, bufferChars - 1);
}
