// The archive of one vault as the cleaner and the compressor see it: the document ids
// of the folders in its sixteen archive roots (HKEY_LOCAL_MACHINE, the vault's key,
// "ArchiveTable", values ArchiveTable0 to ArchiveTablef), and the archive operations by
// id on the document path "<root><ID as %08X>.rca".
//
// A document id comes only from a folder whose name is exactly eight hexadecimal
// digits; the list is made once, at the first mvSeek. The folder's change time is kept
// with it: mhDeleteDocument refuses (E_ZLC_INVALID_OPERATION) a folder that changed
// since, other than by this object's own removals, so a document in use is never
// half removed. Root failures: E_ZLC_CANT_OPEN_REGISTRY without the key,
// E_ZLC_CANT_READ_REGISTRY for a missing value or one that is not a string. A root that
// cannot be listed gives no ids.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CVCleaner.h"
#include "platform/Com.h"

namespace CVCleaner {

class CVDiskInterface : public IDisk {
 public:
  CVDiskInterface(std::string vaultName, IArchive* archive);
  void mhDeleteDocument(int32_t documentId) override;
  void mhDeleteVersion(int32_t documentId, int32_t version) override;
  void mhCompressDocument(int32_t documentId) override;
  void mvSeek(int32_t documentId) override;
  bool mbNextId(int32_t& documentId) override;

  // The document path handed to the archive.
  std::string mzDocumentPath(int32_t documentId);

 private:
  using Stamp = std::pair<long long, long long>;  // change and modification time, ns
  void loadRoots();
  void collect();
  std::string folderOf(int32_t documentId);
  Stamp stampOf(int32_t documentId);
  void call(HRESULT hr);

  std::string vault_;
  plat::ComPtr<IArchive> archive_;
  std::vector<std::string> roots_;
  bool scanned_ = false;
  std::vector<int32_t> ids_;
  size_t cursor_ = 0;
  std::map<int32_t, Stamp> stamps_;
};

}  // namespace CVCleaner
