// Fuzz target of the append mark's reader (IndexAppendMark::mbDecode, what the recovery
// and the roll-back run on the bytes of "index.xml.append.tmp") and of the search for
// the closing text at the end of an index file (gbFindIndexClosing). A mark that reads
// must be one the writer makes: its text encodes back to the same bytes, with a tail
// of bounded length that ends with the closing text and begins with it or with an
// element (the element an in-place write replaced), and appended bytes (a put's) that
// begin with an element and end with the closing text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "IndexAppend.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "IndexAppendMarkFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  IndexAppendMark mark;
  if (IndexAppendMark::mbDecode(bytes, mark)) {
    size_t closing = 0;
    if (mark.tail.size() > kMaxIndexTailBytes || !gbFindIndexClosing(mark.tail, closing) ||
        (closing != 0 && mark.tail[0] != '<'))
      fault("tail of a read mark");
    IndexAppendMark again;
    if (!IndexAppendMark::mbDecode(mark.mzEncode(), again) || again.cut != mark.cut || again.inode != mark.inode ||
        again.tail != mark.tail || again.appended != mark.appended)
      fault("a read mark does not survive its writer");
    if (!mark.appended.empty()) {
      // The appended bytes of a put: an element first, the closing text last, and every
      // byte after the first line is the tail's or theirs.
      if (mark.appended[0] != '<' || !gbFindIndexClosing(mark.appended, closing))
        fault("appended bytes of a read mark");
      if (bytes.size() != bytes.find('\n') + 1 + mark.tail.size() + mark.appended.size())
        fault("a mark with appended bytes ignores some of its bytes");
    }
  }
  const std::string_view end = bytes.substr(bytes.size() > kMaxIndexTailBytes ? bytes.size() - kMaxIndexTailBytes : 0);
  size_t at = 0;
  if (gbFindIndexClosing(end, at)) {
    if (at + 8 > end.size() || end.substr(at, 8) != "</index>") fault("closing text not at the offset given");
    for (size_t i = at + 8; i < end.size(); ++i)
      if (end[i] != ' ' && end[i] != '\t' && end[i] != '\r' && end[i] != '\n') fault("more than blanks after it");
  }
  return 0;
}
