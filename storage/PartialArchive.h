// What the single-file archive classes (SimpleArchive, ThumbnailArchive,
// ArchiveFileBackup) share: an IArchive whose every method answers E_NOTIMPL until a
// class gives it a body, the helpers of their storages, and the object bases that
// hold a storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "FileStorage.h"
#include "IArchive.h"
#include "StorageErrors.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"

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
  HRESULT GetPhysicalFile(std::string&, const std::string&, int32_t, int64_t, int64_t*) override { return E_NOTIMPL; }
};

// The object model answers the class's own interface for NotImplArchive<I>.
template <class I>
struct InterfaceId<NotImplArchive<I>> {
  static constexpr GUID value = InterfaceId<I>::value;
};

namespace PartialArchive {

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

}  // namespace PartialArchive

// The object of a single-file archive class over its storage type: answers IArchive
// besides its own interface, holds the storage of the current operation and reads
// from it.
template <class Derived, class Iface, class Storage>
class StorageArchive : public plat::ComObject<Derived, NotImplArchive<Iface>> {
 public:
  // Also answers IArchive.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out && iid == IID_OF(IArchive)) {
      *out = static_cast<IArchive*>(this);
      this->AddRef();
      return S_OK;
    }
    return plat::ComObject<Derived, NotImplArchive<Iface>>::QueryInterface(iid, out);
  }

  HRESULT ReadFile(void* lpvBuffer, ULONG dwNumberOfBytesToRead, ULONG* lpdwNumberOfBytesRead) override {
    return PartialArchive::ReadSome(storage_.get(), lpvBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
  }

 protected:
  // A new storage for the usable form of the path; the previous storage goes first
  // (it may hold the same base path in the gate). A path that is not usable throws
  // and leaves the previous storage in place.
  template <class... Extra>
  void makeStorage(const std::string& path, int32_t mode, Extra&&... extra) {
    std::string base = PartialArchive::UsableBasePath(path);
    storage_.reset();
    storage_ = std::make_unique<Storage>(base, mode, std::forward<Extra>(extra)...);
  }

  std::unique_ptr<Storage> storage_;
};

// A single-file archive that also copies out, hands out a read descriptor, and ends
// its operation at CloseOperation (commit) or AbandonOperation.
template <class Derived, class Iface, class Storage>
class ReadableStorageArchive : public StorageArchive<Derived, Iface, Storage> {
 public:
  HRESULT Read(int64_t* plOSFHandle) override {
    return guarded([&] {
      if (!plOSFHandle) return E_POINTER;
      if (!this->storage_) return E_ZLC_INVALID_OPERATION;
      PartialArchive::CopyOut(*this->storage_, plOSFHandle);
      return S_OK;
    });
  }

  HRESULT GetReadHandle(int64_t* plOSFHandle) override {
    return guarded([&] {
      if (!this->storage_) return E_ZLC_INVALID_OPERATION;
      if (!plOSFHandle) return E_INVALIDARG;
      *plOSFHandle = this->storage_->Open();
      return S_OK;
    });
  }

  HRESULT CloseOperation() override {
    return guarded([&] {
      if (!this->storage_) return S_OK;
      // A failed commit keeps the storage: the caller may close again (after setting
      // what the commit needs, such as a generation to write) or abandon.
      this->storage_->Commit();
      this->storage_.reset();
      return S_OK;
    });
  }

  HRESULT AbandonOperation() override {
    this->storage_.reset();
    return S_OK;
  }
};
