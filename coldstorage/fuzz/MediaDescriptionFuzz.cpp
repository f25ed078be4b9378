// Fuzz target of the media-description.xml reader: any bytes as the file. The reader
// never throws; a document it accepts has no document type declaration, and writing
// what it read and reading that back gives the same tag and path.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ColdStorage::MediaDescription read;
  if (!ColdStorage::gbParseMediaDescription(bytes, read)) return 0;
  if (bytes.find("<!DOCTYPE") != std::string_view::npos && bytes.find("<!DOCTYPE") < bytes.find("<media-description"))
    fault("a document type declaration was accepted");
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
