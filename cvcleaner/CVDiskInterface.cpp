/*
 * Lists the document folders of the sixteen roots once and turns ids into archive calls. The first
 * mvSeek runs collect, which fills the sorted ids that mbNextId walks and keeps a stamp of each
 * folder's times. mhDeleteDocument compares that stamp with the folder's present one, so an id
 * must have been listed before its document can be deleted. Results of archive operations go
 * through call, which turns a failed HRESULT into an exception.
 */
#include "CVDiskInterface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace CVCleaner {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A document id from a folder name of exactly eight hexadecimal digits that fits a
// positive 32-bit id; -1 otherwise.
int64_t idOfName(const char* name) {
  int64_t id = 0;
  int n = 0;
  for (; name[n]; ++n) {
    int d = hexDigit(name[n]);
    // A ninth digit ends the scan, so id stays below 2^32 and cannot overflow. "0000001f" gives
    // 31; "80000000" gives 2147483648, which the range test below turns into -1.
    if (d < 0 || n >= 8) return -1;
    id = id * 16 + d;
  }
  return n == 8 && id <= INT32_MAX ? id : -1;
}

}  // namespace

CVDiskInterface::CVDiskInterface(std::string vaultName, IArchive* archive)
    : vault_(std::move(vaultName)), archive_(archive) {}

void CVDiskInterface::loadRoots() {
  if (!roots_.empty()) return;
  CRegKey key;
  gvOpenKeyPathOrThrow(key, HKEY_LOCAL_MACHINE, KEY_READ, settings::gzSettingKey(settings::kArchiveTable, 0, vault_));
  std::vector<std::string> roots;
  for (unsigned n = 0; n < 16; ++n) {
    std::string root = gzQueryString(key, settings::gzArchiveTableValue(n));
    if (root.empty() || (root.back() != '/' && root.back() != '\\')) root += '/';
    roots.push_back(std::move(root));
  }
  // Set only after all sixteen values were read: a throw above leaves roots_ empty, so a later
  // call reads them again.
  roots_ = std::move(roots);
}

std::string CVDiskInterface::mzDocumentPath(int32_t documentId) {
  loadRoots();
  char name[32];
  std::snprintf(name, sizeof name, "%08X.rca", static_cast<unsigned>(documentId));
  // Id 26 is 0000001A in hexadecimal and 26 % 16 is 10, so its path is roots_[10] followed by
  // 0000001A.rca.
  return roots_[static_cast<unsigned>(documentId) % 16] + name;
}

std::string CVDiskInterface::folderOf(int32_t documentId) {
  loadRoots();
  char name[16];
  std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(documentId));
  return roots_[static_cast<unsigned>(documentId) % 16] + name;
}

CVDiskInterface::Stamp CVDiskInterface::stampOf(int32_t documentId) {
  struct stat st {};
  // {-1, -1} stands for a folder that stat cannot reach.
  if (::stat(folderOf(documentId).c_str(), &st) != 0) return {-1, -1};
  return {st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

void CVDiskInterface::collect() {
  loadRoots();
  std::vector<int32_t> ids;
  for (const std::string& root : roots_) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) continue;
    while (struct dirent* e = ::readdir(dir)) {
      int64_t id = idOfName(e->d_name);
      if (id < 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A folder in the wrong root is not a document of this vault's layout.
      if (root != roots_[static_cast<uint64_t>(id) % 16]) continue;
      ids.push_back(static_cast<int32_t>(id));
      stamps_[static_cast<int32_t>(id)] = {st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
                                           st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    ::closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  // Names that differ only in case, such as 0000000a and 0000000A, give the same id.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ids_ = std::move(ids);
  scanned_ = true;
}

void CVDiskInterface::mvSeek(int32_t documentId) {
  if (!scanned_) collect();
  // With ids 3, 7 and 9, seeking 4 sets the cursor to 1, so 7 comes next; seeking 10 sets it to 3,
  // the end.
  cursor_ = static_cast<size_t>(std::lower_bound(ids_.begin(), ids_.end(), documentId) - ids_.begin());
}

bool CVDiskInterface::mbNextId(int32_t& documentId) {
  if (cursor_ >= ids_.size()) return false;
  documentId = ids_[cursor_++];
  return true;
}

void CVDiskInterface::call(HRESULT hr) {
  if (SUCCEEDED(hr)) return;
  // Held in a local so that AbandonOperation runs before the throw.
  plat::ComError error(hr);
  try {
    plat::checkResult(hr);
  } catch (const plat::ComError& e) {
    error = e;
  }
  archive_->AbandonOperation();
  throw error;
}

void CVDiskInterface::mhDeleteDocument(int32_t documentId) {
  const std::string path = mzDocumentPath(documentId);
  auto kept = stamps_.find(documentId);
  if (kept == stamps_.end() || stampOf(documentId) != kept->second)
    plat::throwComError(E_ZLC_INVALID_OPERATION, "The folder of document " + std::to_string(documentId) +
                                                     " changed while the cleaner ran; it is left for the next run.");
  call(archive_->Delete(path));
  call(archive_->CloseOperation());
  // Reached only when both calls succeeded. Without a stamp, a second delete of this id is
  // refused.
  stamps_.erase(documentId);
}

void CVDiskInterface::mhDeleteVersion(int32_t documentId, int32_t version) {
  const std::string path = mzDocumentPath(documentId);
  // Must be worked out before the removal, which can itself change the folder's times. If the
  // folder had already changed, the old stamp stays and a later mhDeleteDocument still refuses it.
  const bool unchanged = stamps_.count(documentId) && stampOf(documentId) == stamps_[documentId];
  call(archive_->DoColdStorage(path, version));
  // The folder changed by this removal alone still counts as unchanged.
  if (unchanged) stamps_[documentId] = stampOf(documentId);
}

void CVDiskInterface::mhCompressDocument(int32_t documentId) { call(archive_->Compress(mzDocumentPath(documentId))); }

}  // namespace CVCleaner
