// Fuzz target of the index.xml reader (VersionIndex::mhParse, what mhLoad runs on a
// file's bytes). A failure must be a ComError with one of the documented codes. An index
// that was read must survive its writer: the text that mzToXml makes of it reads back as
// the same index as far as the file can tell (when the writer takes it at all; it refuses texts XML cannot carry and
// dates without a calendar form). The version file names and the queries run on every
// entry, as the archive store does with what it read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VersionIndex.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "VersionIndexFuzz: %s\n", what);
  std::abort();
}

bool documentedLoadError(HRESULT hr) {
  return hr == E_ZLC_IO_ERROR || hr == E_POINTER || hr == DISP_E_TYPEMISMATCH || hr == E_OUTOFMEMORY;
}

void exercise(const VersionIndex& index) {
  const int32_t head = index.mlGetHeadVersion();
  (void)index.mzGetExtension();
  for (const auto& [id, entry] : index.moGetVersions()) {
    (void)index.mlResolveRef(id);
    (void)index.mbIsZipped(id);
    (void)index.mbCanCompress(id, head);
    std::vector<int32_t> referrers;
    index.mvGetReferrers(id, referrers);
    try {
      (void)index.mzGetVersionFileName("/vault/00000001", id);
    } catch (const plat::ComError& e) {
      if (e.Error() != E_INVALIDARG && e.Error() != E_KESH_PATH_TOO_LONG) fault("unexpected failure of a file name");
    }
  }
}

// Equal as far as the file can tell: the size of a version is written only with its
// compression element (it is the plain size of compressed data), so a size read for a
// version without one does not come back.
bool sameOnFile(const VersionIndex& a, const VersionIndex& b) {
  if (a.mzGetFileName() != b.mzGetFileName() || a.mlGetFormatMajor() != b.mlGetFormatMajor() ||
      a.mlGetFormatMinor() != b.mlGetFormatMinor() || a.moGetVersions().size() != b.moGetVersions().size())
    return false;
  for (const auto& [id, x] : a.moGetVersions()) {
    auto found = b.moGetVersions().find(id);
    if (found == b.moGetVersions().end()) return false;
    VersionEntry y = found->second;
    if (x.compression == kCompressionNone && x.postfix.empty()) y.size = x.size;
    if (!(x == y)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VersionIndex index;
  try {
    index.mhParse(std::string(reinterpret_cast<const char*>(data), size), "index.xml");
  } catch (const plat::ComError& e) {
    if (!documentedLoadError(e.Error())) fault("unexpected failure code of the reader");
    return 0;
  }
  exercise(index);

  std::string xml;
  try {
    xml = index.mzToXml(index.mlGetFormatMajor(), index.mlGetFormatMinor());
  } catch (const plat::ComError& e) {
    if (e.Error() != E_INVALIDARG) fault("unexpected failure code of the writer");
    return 0;
  }
  VersionIndex back;
  try {
    back.mhParse(xml, "index.xml");
  } catch (const plat::ComError&) {
    std::fprintf(stderr, "written:\n%s\n", xml.c_str());
    fault("a written index is not read back");
  }
  if (!sameOnFile(index, back)) {
    std::fprintf(stderr, "written:\n%s\n", xml.c_str());
    fault("a written index reads back different");
  }
  return 0;
}
