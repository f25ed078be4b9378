// The COM class `Archive` of CorvaneModule: the IArchive family over the archive
// store of a document folder (ArchiveStore).
//
// An object serves one chain of calls: a method that opens a store starts an
// operation, further methods work on it, CloseOperation makes it final and
// AbandonOperation (or releasing the object) undoes it. Descriptors:
//   - AddFile, UpdateVersion: the returned descriptor belongs to the store; the caller
//     writes into it and never closes it.
//   - ReplaceArchive: the returned descriptor of replace.bin belongs to the object.
//   - Read, Write: the object takes the caller's descriptor, closes it (also on
//     failure) and sets it to -1; Write refused after AddFile leaves it with the caller.
//   - GetReadHandle: the descriptor belongs to the store.
//   - DoCSRestore: hCSFile stays with the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ArchiveStore.h"
#include "IArchive.h"
#include "platform/Com.h"

class Archive : public plat::ComObject<Archive, IArchive2, IArchVerInfo2> {
 public:
  Archive();
  ~Archive() override;

  // Also answers the base interfaces IArchive, IArchVerInfo and IArchVerInfo1.
  HRESULT QueryInterface(REFIID iid, void** out) override;

  // IArchive
  HRESULT AddFile(const std::string& bsLocalPath, int64_t lFileSize, const std::string& bsFileName, DATE oFileDate,
                  int64_t* plArcFile) override;
  HRESULT PutFile(const std::string& bsLocalPath, int32_t lRevision, int32_t bFixRevisionMismatch,
                  DATE oFileDate) override;
  HRESULT GetFile(const std::string& bsLocalPath, int32_t lRevision, int64_t llVersionUID,
                  int64_t* pllFileSize) override;
  HRESULT RollbackTo(const std::string& bsLocalPath, int32_t lRevision) override;
  HRESULT Delete(const std::string& bsLocalPath) override;
  HRESULT Read(int64_t* plOSFHandle) override;
  HRESULT Write(int64_t* plOSFHandle) override;
  HRESULT GetReadHandle(int64_t* plOSFHandle) override;
  HRESULT CloseOperation() override;
  HRESULT AbandonOperation() override;
  HRESULT ReplaceArchive(const std::string& bsLocalPath, int64_t* plArcFile) override;
  HRESULT UpdateArchive(const std::string& bsLocalPath, const std::string& bsFileName, int64_t* plArcFile) override;
  HRESULT GetHeadRevision(const std::string& bsLocalPath, int32_t* plHeadRev) override;
  HRESULT RenameArchive(const std::string& bsLocalPath, const std::string& bsNewName) override;
  HRESULT UpdateVersion(int32_t lVersionID, int64_t llVersionUID, DATE oFileDate, int64_t* plArcFile) override;
  HRESULT StoreVersion() override;
  HRESULT PutFileCopyTopVer(const std::string& bsLocalPath, int32_t lVersionNo, int32_t bFixVersionMismatch,
                            DATE oFileDate) override;
  HRESULT CreateRef(int32_t lNewVersionID, int64_t llNewVerUID, int32_t lTargetVersionID, int64_t llTargetVerUID,
                    DATE oFileDate) override;
  HRESULT DoColdStorage(const std::string& bsLocalPath, int32_t lVersionID) override;
  HRESULT Compress(const std::string& bsLocalPath) override;
  HRESULT ReadFile(void* lpvBuffer, ULONG dwNumberOfBytesToRead, ULONG* lpdwNumberOfBytesRead) override;
  HRESULT GetPhysicalFile(std::string& pbsFilePath, const std::string& bsLocalPath, int32_t lRevision,
                          int64_t llVersionUID, int64_t* pllFileSize) override;
  // IArchive2
  HRESULT ReplaceVersion(const std::string& bsArchiveLocalPath, int32_t VersionNo, int64_t lNewVersionUID,
                         bool bDisableCorvane) override;
  HRESULT DoCSRestore(const std::string& bsLocalPath, int32_t lVersionID, int64_t hCSFile,
                      IArchiveOpExtCb* piCb) override;
  HRESULT GetTargetArchivePath(std::string& poOutPath) override;
  // IArchVerInfo, IArchVerInfo1, IArchVerInfo2
  HRESULT HasVersion(const std::string& bsLocalPath, int32_t lVersion, int64_t llVerUID) override;
  HRESULT SetLatestVersionUIDIfNotSet(const std::string& bsLocalPath, int64_t llVersionUID) override;
  HRESULT IsVersionInColdStorage(const std::string& bsLocalPath, int32_t lVersion, bool* pbIsColdStorage) override;
  HRESULT SetVersionUID(const std::string& bsLocalPath, int32_t lVersion, int64_t llVersionUID) override;

  // Splits a document path into its usable root (ends with "/") and document
  // identifier: the last component's leading hexadecimal digits. Throws E_ACCESSDENIED
  // "Could not get valid path." when the path is not usable (network path, relative,
  // too long) and E_INVALIDARG when it cannot name a document ("..", NUL, no leading
  // hexadecimal digit, an identifier over 32 bits).
  static void mvSplitDocumentPath(const std::string& path, std::string& root, uint32_t& documentId);

 protected:
  // Every store is made here (tests put a different store behind it).
  virtual std::unique_ptr<IArchiveStore> mpoCreateArchiveStore(const std::string& root, uint32_t documentId,
                                                               bool create, const std::string& fileName);

 private:
  // True when the document's folder does not exist (nothing to open or recover there).
  static bool folderMissing(const std::string& path);
  // Turns a document path into a store: into the object's open store (target null,
  // the store open before is destroyed first) or into *target.
  void mvOpenStore(const std::string& path, bool create, const std::string& fileName,
                   std::unique_ptr<IArchiveStore>* target = nullptr);
  void mvApplyReplaceFile();
  void mvCloseReplaceFile();
  IArchiveStore& mroOpenStore();

  std::unique_ptr<IArchiveStore> store_;
  // The open store was ended by the method that opened it.
  bool storeEnded_ = false;
  bool handleGiven_ = false;
  std::string replacePath_;
  int replaceFd_ = -1;
  bool replacePending_ = false;
  // A Write that failed undid the operation; CloseOperation reports this code.
  HRESULT writeFailed_ = S_OK;
  // The store being made is a new document built beside its place (UpdateArchive).
  bool buildAside_ = false;
};
