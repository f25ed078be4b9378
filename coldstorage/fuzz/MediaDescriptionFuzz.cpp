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
// as markup of its own. Only markup is judged: the text inside a processing instruction
// ("<?...?>", the XML declaration too), a comment ("<!--...-->"), a CDATA section
// ("<![CDATA[...]]>") and an attribute value of a tag ("<a b='...'>") is character data
// or the instruction's own, and no declaration; the root is the first tag of that name met
// as markup. Only bytes that read as ASCII text are judged: with a UTF-16 byte-order mark
// or NUL bytes the reader decodes them as UTF-16 or UTF-32, and the bytes "<!DOCTYPE"
// mean something else there. An unclosed construct ends the judging (the reader refuses
// such a document).
bool prologDeclaresType(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return false;
  // Skips from `at` past the first `close` after `open`; npos when it is not closed.
  const auto past = [&](size_t at, std::string_view open, std::string_view close) {
    const size_t end = bytes.find(close, at + open.size());
    return end == std::string_view::npos ? end : end + close.size();
  };
  const auto startsAt = [&](size_t at, std::string_view what) { return bytes.substr(at).starts_with(what); };
  constexpr std::string_view kRoot = "<media-description";
  size_t at = 0;
  while (at < bytes.size()) {
    if (startsAt(at, "<?")) {
      at = past(at, "<?", "?>");
    } else if (startsAt(at, "<!--")) {
      at = past(at, "<!--", "-->");
    } else if (startsAt(at, "<![CDATA[")) {
      at = past(at, "<![CDATA[", "]]>");
    } else if (startsAt(at, "<!DOCTYPE")) {
      return true;
    } else if (bytes[at] == '<') {
      // A start or end tag: its attribute values are quoted with ' or " and may hold '>'.
      if (startsAt(at, kRoot) &&
          (at + kRoot.size() == bytes.size() ||
           std::string_view(" \t\r\n/>").find(bytes[at + kRoot.size()]) != std::string_view::npos))
        return false;
      ++at;
      while (at < bytes.size() && bytes[at] != '>') {
        if (bytes[at] == '"' || bytes[at] == '\'') {
          const size_t end = bytes.find(bytes[at], at + 1);
          if (end == std::string_view::npos) return false;
          at = end;
        }
        ++at;
      }
      if (at < bytes.size()) ++at;
    } else {
      ++at;
    }
    if (at == std::string_view::npos) return false;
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
