/*
 * Deletes the backup copies of one vault's documents that changed since the last recorded run. The
 * previous time is read and this run's time is taken first, then the sixteen archive roots are
 * collected and the database is asked for the changed documents. A group of threads works through
 * that list, sharing one index and two counters, and the new time is written last. Returns and
 * exceptions before the deletions leave the old time in place, except on a first run or after an
 * unreadable time, where only the new time is written.
 */
#include "schedule/FileBackupCleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DateTimeText.h"
#include "Registry.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "querrow/SpArchive.h"

namespace {

constexpr const char* kSource = "CVFileBackupCleanupOp::mvCleanup";

bool logErrors() {
  static const bool on = [] {
    std::optional<DWORD> value = settings::goReadMachineDword(settings::kLogArchiveFileBackupCleanupErrors);
    return value && *value == 1;
  }();
  return on;
}

void logError(const std::string& text, const char* source = kSource) {
  gpoGetUserInterface()->mvLogError(E_ZLC_UNKNOWN_ERROR, text, source, 0);
}

// Deletes the backup copy of one document; true when one was deleted, false when there
// was none; throws nothing.
enum class Outcome { None, Deleted, Failed };
Outcome deleteBackup(const std::string& path, int32_t document) {
  // lstat does not follow links, so a symbolic link of that name is not a regular file and stays.
  // A failed lstat counts as no backup, not as a failure.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Outcome::None;
  if (!S_ISREG(st.st_mode)) return Outcome::None;
  // Adds the owner's write bit and keeps the other permission bits: mode 0444 becomes 0644.
  if (!(st.st_mode & S_IWUSR) && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    if (logErrors())
      logError("Failed to remove Read Only flag from file " + path, "CVFileBackupCleanupOp::mvCleanup::deleteBackup");
    return Outcome::Failed;
  }
  if (::unlink(path.c_str()) != 0) {
    // Kept at once, because the calls that build and log the text may change errno.
    const int err = errno;
    if (logErrors())
      logError("Deleting " + std::to_string(document) + " from " + path + " failed: " + std::strerror(err),
               "CVFileBackupCleanupOp::mvCleanup::deleteBackup");
    return Outcome::Failed;
  }
  return Outcome::Deleted;
}

}  // namespace

FileBackupCleanup gvCleanUpFileBackups(const std::string& vault, const SpMgrPtr& session) {
  FileBackupCleanup result;
  const std::string keyPath = std::string(kVaultsKey) + "\\" + vault;
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ | KEY_SET_VALUE)) return result;
  std::string previous;
  if (settings::glReadString(key.hKey, settings::kLastBackupCleanupTimeUTC, previous) != ERROR_SUCCESS)
    previous.clear();

  // Taken before the database is asked, so a change made during this run falls into the next
  // window. Dropping the milliseconds rounds down, which can only widen that window.
  SYSTEMTIME now;
  GetSystemTime(&now);
  now.wMilliseconds = 0;
  DATE nowDate = 0;
  std::string stamp;
  const bool haveStamp = SystemTimeToVariantTime(&now, &nowDate) && gsFormatDateTime(stamp, nowDate, 121, 0);
  auto record = [&] {
    if (!haveStamp) return;
    result.stamped = key.mbSetString(settings::kLastBackupCleanupTimeUTC.value, stamp);
    if (!result.stamped && logErrors())
      logError(std::string("Failed to set ") + settings::kLastBackupCleanupTimeUTC.value + " in registry");
  };

  // A value that is missing or cannot be read was cleared above and counts as a first run too.
  if (previous.empty()) {  // the vault's first run
    record();
    return result;
  }
  DATE since = 0;
  if (!gbParseDateTime121(previous, since)) {
    logError(std::string("The ") + settings::kLastBackupCleanupTimeUTC.value + " of vault " + vault +
             " is not a time (\"" + previous.substr(0, 64) +
             "\"); it is set to this run's time and no backup copy is deleted now.");
    record();
    return result;
  }

  std::vector<std::string> roots;
  // All sixteen roots are needed because the document number modulo 16 picks one. Leaving here
  // skips record(), so the window stays open.
  for (unsigned n = 0; n < 16; ++n) {
    std::string root;
    Registry table;
    if (!table.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kArchiveTable, 0, vault).c_str(),
                      KEY_READ) ||
        !table.mbQueryString(settings::gzArchiveTableValue(n).c_str(), root) || root.empty())
      return result;
    if (root.back() != '/' && root.back() != '\\') root += '/';
    roots.push_back(root);
  }

  SpArchive* archive = session ? session->mpoGetArchive() : nullptr;
  if (!archive) plat::throwComError(E_KESH_DATABASE_ACCESS, "The vault database has no procedures.");
  Lst<int32_t> named;
  HRESULT hr = archive->mhGetDocsChangedSince(since, named);
  if (FAILED(hr)) plat::throwComError(hr, session->moGetLastError());
  result.asked = true;

  std::vector<int32_t> documents;
  for (LstPosition p = named.GetHeadPosition(); p;) documents.push_back(named.GetNext(p));
  std::atomic<size_t> next{0};
  std::atomic<int> deleted{0}, failed{0};
  auto work = [&] {
    // The atomic next++ hands each index to one thread only, so no document is handled twice.
    for (size_t i; (i = next++) < documents.size();) {
      const int32_t d = documents[i];
      if (d < 0) continue;
      char name[40];
      // Document 291 is 0x123, which gives "00000123/00000000.backup" under roots[3], as 291 % 16
      // is 3.
      std::snprintf(name, sizeof name, "%08x/00000000.backup", static_cast<unsigned>(d));
      switch (deleteBackup(roots[static_cast<unsigned>(d) % 16] + name, d)) {
        case Outcome::Deleted:
          ++deleted;
          break;
        case Outcome::Failed:
          ++failed;
          break;
        case Outcome::None:
          break;
      }
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1. The calling thread works too: 3
  // documents on 8 cores make 3 threads, 2 of them in the pool.
  const size_t threads = std::min<size_t>(documents.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so they must end before the totals are
  // read and the function returns.
  for (std::thread& t : pool) t.join();
  result.deleted = deleted;
  result.failed = failed;
  record();
  return result;
}
