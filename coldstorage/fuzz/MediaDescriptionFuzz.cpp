// Fuzz target of the media-description.xml reader: any bytes as the file. The reader
// never throws; a document it accepts has no document type declaration in its prolog,
// and writing what it read and reading that back gives the same tag and path.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ColdStorage.h"
#include "platform/Files.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "MediaDescriptionFuzz: %s\n", what);
  std::abort();
}

// Whether "<!DOCTYPE" begins in the prolog (before the root element's "<media-description")
// as markup of its own: text inside a processing instruction ("<?...?>") or a comment
// ("<!--...-->") is not a declaration. Only bytes that read as ASCII text are judged: with
// a UTF-16 byte-order mark or NUL bytes the reader decodes them as UTF-16 or UTF-32, and
// the bytes "<!DOCTYPE" mean something else there.
bool prologDeclaresType(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return false;
  const size_t root = bytes.find("<media-description");
  for (size_t at = 0; at < bytes.size() && at < root;) {
    if (bytes.compare(at, 2, "<?") == 0) {
      const size_t end = bytes.find("?>", at + 2);
      if (end == std::string_view::npos) return false;
      at = end + 2;
    } else if (bytes.compare(at, 4, "<!--") == 0) {
      const size_t end = bytes.find("-->", at + 4);
      if (end == std::string_view::npos) return false;
      at = end + 3;
    } else if (bytes.compare(at, 9, "<!DOCTYPE") == 0) {
      return true;
    } else {
      ++at;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ColdStorage::MediaDescription read;
  if (!ColdStorage::gbParseMediaDescription(bytes, read)) return 0;
  if (prologDeclaresType(bytes)) fault("a document type declaration was accepted");
  if (read.mediaTag.find('\0') != std::string::npos || read.mediaPath.find('\0') != std::string::npos) return 0;
  static const std::string path = "/tmp/MediaDescriptionFuzz-" + std::to_string(::getpid()) + ".xml";
  ColdStorage::gvWriteMediaDescription(path, read);
  std::string again;
  const int err = plat::readFile(path, again);
  ::unlink(path.c_str());
  if (err != 0) fault("the written description cannot be read");
  ColdStorage::MediaDescription back;
  if (!ColdStorage::gbParseMediaDescription(again, back)) fault("a written description is refused");
  if (back.mediaTag != read.mediaTag || back.mediaPath != read.mediaPath) fault("the description changed");
  return 0;
}
