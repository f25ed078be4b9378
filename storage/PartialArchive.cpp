/*
 * Path checks and stream helpers for archives that hold one storage each. Failures leave as thrown
 * result codes, except from ReadSome, which returns them. StorageSize, CopyOut and ReadSome call
 * Open themselves before they touch the file.
 */
#include "PartialArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "FileOps.h"
#include "StorageErrors.h"
#include "UsablePath.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace PartialArchive {

std::string UsableBasePath(const std::string& given) {
  if (given.find('\0') != std::string::npos) plat::throwComError(E_INVALIDARG);
  std::string usable;
  if (!gbMakeUsablePath(given, usable)) plat::throwComError(E_ACCESSDENIED);
  // Compares whole segments of the converted path: "a/../b" is refused at start 2, end 4, while
  // "a..b" is one segment of four characters and passes.
  size_t start = 0;
  while (start <= usable.size()) {
    size_t end = usable.find('/', start);
    if (end == std::string::npos) end = usable.size();
    if (end - start == 2 && usable.compare(start, 2, "..") == 0) plat::throwComError(E_INVALIDARG);
    start = end + 1;
  }
  if (usable.back() == '/') plat::throwComError(E_INVALIDARG);
  return usable;
}

int64_t StorageSize(FileStorage& storage) {
  int fd = storage.Open();
  struct stat st {};
  if (::fstat(fd, &st) != 0) plat::throwComError(E_ZLC_IO_ERROR);
  return static_cast<int64_t>(st.st_size);
}

void CopyOut(FileStorage& storage, int64_t* plOSFHandle) {
  int out = static_cast<int>(*plOSFHandle);
  *plOSFHandle = -1;
  // The guard turns a throw into a code, so the descriptor is closed on failure too, and the code
  // is thrown again afterwards. The caller's variable already holds -1.
  HRESULT hr = guarded([&] {
    storage.Open();
    std::vector<unsigned char> block(4096);
    for (;;) {
      uint32_t n = storage.Read(block.data(), static_cast<uint32_t>(block.size()));
      if (n == 0) break;
      if (StorageFileOps::WriteAll(out, block.data(), n) != 0) plat::throwComError(E_ZLC_IO_ERROR);
    }
    return S_OK;
  });
  if (out >= 0) ::close(out);
  if (FAILED(hr)) plat::throwComError(hr);
}

HRESULT ReadSome(FileStorage* storage, void* buffer, ULONG length, ULONG* read) {
  return guarded([&] {
    if (!storage) return E_ZLC_INVALID_OPERATION;
    if (!buffer || !read) return E_POINTER;
    storage->Open();
    *read = storage->Read(buffer, length);
    return S_OK;
  });
}

}  // namespace PartialArchive
