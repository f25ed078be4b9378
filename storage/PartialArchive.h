// What the single-file archive classes (SimpleArchive, ThumbnailArchive,
// ArchiveFileBackup) share: an IArchive whose every method answers E_NOTIMPL until a
// class gives it a body, and the helpers of their storages.
#pragma once

#include <cstdint>
#include <string>

#include "FileStorage.h"
#include "IArchive.h"
#include "platform/Com.h"

template <class Iface>
class NotImplArchive : public Iface {
 public:
  HRESULT AddFile(const std::string&, int64_t, const std::string&, DATE, int64_t*) override { return E_NOTIMPL; }
  HRESULT PutFile(const std::string&, int32_t, int32_t, DATE) override { return E_NOTIMPL; }
  HRESULT GetFile(const std::string&, int32_t, int64_t, int64_t*) override { return E_NOTIMPL; }
  HRESULT RollbackTo(const std::string&, int32_t) override { return E_NOTIMPL; }
  HRESULT Delete(const std::string&) override { return E_NOTIMPL; }
  HRESULT Read(int64_t*) override { return E_NOTIMPL; }
  HRESULT Write(int64_t*) override { return E_NOTIMPL; }
  HRESULT GetReadHandle(int64_t*) override { return E_NOTIMPL; }
  HRESULT CloseOperation() override { return E_NOTIMPL; }
  HRESULT AbandonOperation() override { return E_NOTIMPL; }
  HRESULT ReplaceArchive(const std::string&, int64_t*) override { return E_NOTIMPL; }
  HRESULT UpdateArchive(const std::string&, const std::string&, int64_t*) override { return E_NOTIMPL; }
  HRESULT GetHeadRevision(const std::string&, int32_t*) override { return E_NOTIMPL; }
  HRESULT RenameArchive(const std::string&, const std::string&) override { return E_NOTIMPL; }
  HRESULT UpdateVersion(int32_t, int64_t, DATE, int64_t*) override { return E_NOTIMPL; }
  HRESULT StoreVersion() override { return E_NOTIMPL; }
  HRESULT PutFileCopyTopVer(const std::string&, int32_t, int32_t, DATE) override { return E_NOTIMPL; }
  HRESULT CreateRef(int32_t, int64_t, int32_t, int64_t, DATE) override { return E_NOTIMPL; }
  HRESULT DoColdStorage(const std::string&, int32_t) override { return E_NOTIMPL; }
  HRESULT Compress(const std::string&) override { return E_NOTIMPL; }
  HRESULT ReadFile(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetPhysicalFile(std::string&, const std::string&, int32_t, int64_t, int64_t*) override {
    return E_NOTIMPL;
  }
};

// The object model answers the class's own interface for NotImplArchive<I>.
template <class I>
struct InterfaceId<NotImplArchive<I>> {
  static constexpr GUID value = InterfaceId<I>::value;
};

namespace PartialArchive {

// Runs a method body; every failure becomes its HRESULT.
template <class F>
HRESULT Guarded(F&& body) noexcept;

// The usable form of a storage's path (the path conversion). Throws E_ACCESSDENIED
// (no text) when the path is not usable and E_INVALIDARG when it holds ".." or NUL.
std::string UsableBasePath(const std::string& given);

// The size of the storage's open file (opened first when needed), 64 bits.
int64_t StorageSize(FileStorage& storage);

// "Copy out": the storage's open file in blocks of 4096 bytes into the caller's
// descriptor, which is closed and set to -1 at the end and on failure. Failed reads,
// failed or short writes: E_ZLC_IO_ERROR.
void CopyOut(FileStorage& storage, int64_t* plOSFHandle);

// Reads from the storage's open file (opened first when needed).
HRESULT ReadSome(FileStorage* storage, void* buffer, ULONG length, ULONG* read);

HRESULT FromCurrentException() noexcept;

}  // namespace PartialArchive

template <class F>
HRESULT PartialArchive::Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return FromCurrentException();
  }
}
