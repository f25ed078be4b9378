// Fuzz target of the server log's repair of a damaged tail: any bytes as an existing log
// file, then one record written. Afterwards the file must be a sequence of whole records
// (each length at least the header and the sum of its text lengths, none past the end)
// that ends with the record just written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ErrLog.h"
#include "platform/Files.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ErrLogTailFuzz: %s\n", what);
  std::abort();
}

uint32_t u32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private folder of the run, removed when the program ends.
  static const struct Folder {
    std::string path;
    Folder() {
      char tmpl[] = "/tmp/errlogfuzz-XXXXXX";
      const char* made = ::mkdtemp(tmpl);
      if (!made) fault("no temporary folder");
      path = made;
    }
    ~Folder() { ::rmdir(path.c_str()); }
  } run;
  const std::string& folder = run.path;
  const std::string path = folder + "/log.vrl";
  if (plat::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size), 0644,
                            plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) != 0)
    fault("cannot write the input");
  {
    ErrLog log(path);
    ErrLogRecordHeader header = ErrLogRecordHeader::mhMake(static_cast<HRESULT>(0x80004005u), kErrLogFailure);
    if (!log.mvWrite(header, "fuzz", "the last record", nullptr)) fault("the write failed");
  }
  std::string bytes;
  if (plat::readFile(path, bytes) != 0) fault("cannot read the log back");
  size_t at = 0;
  size_t last = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kErrLogHeaderSize) fault("a partial header is left");
    const uint32_t length = u32(bytes, at);
    const uint64_t texts = uint64_t{u32(bytes, at + 28) & 0x7fffffffu} + (u32(bytes, at + 32) & 0x7fffffffu) +
                           (u32(bytes, at + 36) & 0x7fffffffu);
    if (length < kErrLogHeaderSize || length != kErrLogHeaderSize + texts) fault("a record does not add up");
    if (length > bytes.size() - at) fault("a record runs past the end");
    last = at;
    at += length;
  }
  const std::u16string message = u"the last record";
  const std::string tail(reinterpret_cast<const char*>(message.data()), message.size() * 2);
  if (bytes.size() < tail.size() || bytes.compare(bytes.size() - tail.size(), tail.size(), tail) != 0)
    fault("the new record is not the last");
  (void)last;
  ::unlink(path.c_str());
  return 0;
}
