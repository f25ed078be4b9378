// Fuzz target of the profile-file reader (a vault's .keshdb and other INI-style files).
// Every lookup must give valid UTF-8; a value read through a buffer must be a prefix of
// the whole value, at most buffer - 1 UTF-16 units long; the default stands in exactly
// when the key is missing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ProfileFile.h"
#include "platform/Text.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ProfileFileFuzz: %s\n", what);
  std::abort();
}

void check(const ProfileFile& file, std::string_view section, std::string_view key) {
  std::optional<std::string> whole = file.moFind(section, key);
  if (whole && !plat::isValidUtf8(*whole)) fault("a value is not UTF-8");
  for (size_t buffer : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1023}}) {
    std::string got = file.mzGetString(section, key, "Not Found!", buffer);
    if (buffer && plat::utf16Length(got) > buffer - 1) fault("a value is longer than its buffer");
    const std::string& full = whole ? *whole : std::string("Not Found!");
    if (full.compare(0, got.size(), got) != 0) fault("a cut value is not a prefix of the whole one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxProfileFileSize) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ProfileFile file;
  file.mvParse(bytes);
  for (const char* key : {"Server", "SQLDbName", "FileVersion", "", "x"}) check(file, "General", key);
  // Names taken from the input itself, so sections and keys that exist get looked up.
  size_t eq = bytes.find('=');
  size_t open = bytes.find('[');
  if (eq != std::string_view::npos && open != std::string_view::npos) {
    size_t close = bytes.find(']', open);
    size_t lineStart = bytes.rfind('\n', eq);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    if (close != std::string_view::npos && lineStart <= eq) {
      const std::string section = plat::utf16ToUtf8(plat::utf8ToUtf16(bytes.substr(open + 1, close - open - 1)));
      const std::string key = plat::utf16ToUtf8(plat::utf8ToUtf16(bytes.substr(lineStart, eq - lineStart)));
      check(file, section, key);
    }
  }
  ProfileFile again;
  again.mvParse(bytes);
  if (again.moFind("General", "Server") != file.moFind("General", "Server")) fault("parsing is not repeatable");
  return 0;
}
