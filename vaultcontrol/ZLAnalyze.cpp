/*
 * Checks a vault in two calls: Analyze opens its database and scans the archive folders into three
 * sets of entries, and FixErrors goes through those sets afterwards. The sets and completed_ carry
 * the state between the calls, so FixErrors needs an Analyze that ran to its end. Folder paths
 * come from the registry under the name in vault_, which Analyze must therefore set before the
 * first scan. Both calls turn exceptions into result codes and ask the callback between steps
 * whether to stop.
 */
#include "ZLAnalyze.h"

#include <unistd.h>

#include <filesystem>

#include "ErrorTexts.h"
#include "SettingsCatalogue.h"
#include "ZLControl.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"

namespace {

// The steps reported are 0, 1 for the open database and digit + 2 for each folder, so they run
// from 0 to 17.
constexpr int32_t kSteps = 18;

// The id of a leftover file name "%08x.<suffix>" with lower-case digits; -1 for any
// other name or an id that does not fit a positive 32-bit number.
int64_t leftoverId(const std::string& name, const std::string& suffix) {
  // The length is tested first, so name[8] and the eight digits below exist. With the suffix "rcl"
  // a name has 12 characters.
  if (name.size() != 9 + suffix.size() || name[8] != '.' || name.compare(9, std::string::npos, suffix) != 0) return -1;
  int64_t id = 0;
  for (int i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
    id = id * 16 + plat::hexDigitValue(c);
  }
  // Eight digits can reach 0xffffffff, which is why the sum is 64 bits wide: "0000001f" gives 31,
  // "80000000" gives -1.
  return id <= 0x7fffffff ? id : -1;
}

}  // namespace

// Without a callback this never turns true. Once it has, Abort is not asked again.
bool CZLAnalyze::mbStop() {
  if (stopped_) return true;
  if (callback_ && static_cast<int32_t>(callback_->Abort()) < 1) stopped_ = true;
  return stopped_;
}

void CZLAnalyze::mvProgress(int32_t step, int32_t max) {
  if (callback_) callback_->Progress(step, max);
}

HRESULT CZLAnalyze::mhDigitFolder(int digit, std::string& folder) {
  CRegKey table;
  if (table.Open(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kArchiveTable, 0, vault_),
                 KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  std::string path;
  if (plat::regGetString(table, "", settings::gzArchiveTableValue(static_cast<unsigned>(digit)), path) !=
          ERROR_SUCCESS ||
      plat::utf16Length(path) > 259)
    return E_ZLC_CANT_READ_REGISTRY;
  if (path.empty() || path.back() != '/') path += '/';
  folder = path;
  return S_OK;
}

HRESULT CZLAnalyze::mhFileName(const Entry& entry, const char* suffix, std::string& name) {
  // The folder is kept for each entry, so naming the same entry again does not read the registry.
  auto found = folders_.find(entry);
  if (found == folders_.end()) {
    std::string folder;
    // Id 31 lies in the folder of digit 15; images and plugins are looked up under digit 0
    // whatever their id.
    HRESULT hr = mhDigitFolder(entry.second == kKindDocument ? entry.first % 16 : 0, folder);
    if (FAILED(hr)) return hr;
    if (entry.second == kKindImages) folder += "Images/";
    if (entry.second == kKindPlugins) folder += "Plugins/";
    found = folders_.emplace(entry, folder).first;
  }
  char file[16];
  // Eight digits, the dot and the terminator take 10 of the 16 bytes.
  std::snprintf(file, sizeof file, "%08x.", static_cast<unsigned>(entry.first));
  name = found->second + file + suffix;
  return S_OK;
}

void CZLAnalyze::mvScan(const std::string& folder, int32_t kind, int digit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened or read further ends the scan without an error; what was found
  // until then stays in the sets.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // is_regular_file follows a link to its target, so links need the second test.
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    const std::string name = it->path().filename().string();
    for (auto [suffix, set] :
         {std::pair<const char*, std::set<Entry>*>{"rcl", &locks_}, {"rpl", &replications_}, {"rca", &mismatches_}}) {
      int64_t id = leftoverId(name, suffix);
      // "0000001f.rcl" in the folder of digit 3 is skipped: mhFileName would look for it under
      // digit 15 and name a different path.
      if (id < 0 || (kind == kKindDocument && id % 16 != digit)) continue;
      set->emplace(static_cast<int32_t>(id), kind);
    }
  }
}

HRESULT CZLAnalyze::Analyze(const std::string& bsVaultName, IZLAnalyzeCallback* poCallback) {
  try {
    callback_ = poCallback;
    plat::ComPtr<CZLControl> control = plat::ComPtr<CZLControl>::attach(new CZLControl);
    std::string serverName;
    HRESULT hr = control->GetServerName(serverName);
    if (FAILED(hr)) return hr;
    vault_ = zlcontrol::argumentText(bsVaultName);
    if (mbStop()) return E_KESH_CANCELLED_BY_USER;
    mvProgress(0, kSteps);

    std::string server, database, user, password;
    hr = control->GetSqlInfo(vault_, server, database, user, password);
    if (FAILED(hr)) return hr;
    // The vault is known now (GetSqlInfo found its key); a SQLite database lies in the
    // folder of its settings file.
    std::string settings;
    std::string folder;
    if (SUCCEEDED(zlcontrol::Settings::mhGetSettingsFilePath(vault_, settings)))
      folder = std::filesystem::path(settings).parent_path().string();

    // The pointer was obtained from the old session, so it is cleared before that session is
    // replaced.
    archive_ = nullptr;
    session_ = SpMgrPtr();
    session_ = SpMgrPtr::make();
    session_->mvSetLocalFolder(folder);
    hr = session_->mhCreate(1, server, database, user, password, vault_, "", -1);
    password.assign(password.size(), '\0');
    if (FAILED(hr))
      return ghFailWithDescription(
          hr, "Cannot open the database of vault \"" + vault_ + "\": " + session_->moGetLastError());
    archive_ = session_->mpoGetArchive();
    if (!archive_) return E_KESH_DATABASE_ACCESS;
    if (mbStop()) return E_KESH_CANCELLED_BY_USER;
    mvProgress(1, kSteps);

    hr = archive_->mhGetCorvaneID(serverName, serverId_);
    if (FAILED(hr)) return hr;

    for (int digit = 0; digit < 16; ++digit) {
      std::string digitFolder;
      hr = mhDigitFolder(digit, digitFolder);
      if (FAILED(hr)) return hr;
      mvScan(digitFolder, kKindDocument, digit);
      if (digit == 0) {
        mvScan(digitFolder + "Images/", kKindImages, 0);
        mvScan(digitFolder + "Plugins/", kKindPlugins, 0);
      }
      mvProgress(digit + 2, kSteps);
    }
    // Set only after all sixteen folders; FixErrors gives E_FAIL until a run has come this far.
    completed_ = true;
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

// The set is emptied only after its last entry, so a cancelled or failed run leaves all its
// entries in place, including those whose files are gone.
HRESULT CZLAnalyze::mhDeleteAll(std::set<Entry>& entries, const char* suffix, int32_t total, int32_t& step) {
  for (const Entry& entry : entries) {
    if (mbStop()) return E_KESH_CANCELLED_BY_USER;
    std::string name;
    HRESULT hr = mhFileName(entry, suffix, name);
    if (FAILED(hr)) return hr;
    std::error_code ec;
    // remove also gives false, without an error, for a file that no longer exists, so that counts
    // as a failure too.
    if (!std::filesystem::remove(name, ec) || ec) ++deleteFails_;
    mvProgress(++step, total);
  }
  entries.clear();
  return S_OK;
}

HRESULT CZLAnalyze::FixErrors() {
  try {
    if (mbStop()) return E_KESH_CANCELLED_BY_USER;
    // Taken before the sets are emptied, and step runs on through all three: with 3 locks, 2
    // replications and 1 mismatch, the locks report 1 to 3 of 6, the replications 4 and 5, the
    // mismatch 6.
    const int32_t total = static_cast<int32_t>(locks_.size() + mismatches_.size() + replications_.size());
    deleteFails_ = 0;
    versionFails_ = 0;
    mvProgress(0, total);
    if (!completed_) return E_FAIL;
    int32_t step = 0;
    HRESULT hr = mhDeleteAll(locks_, "rcl", total, step);
    if (FAILED(hr)) return hr;
    hr = mhDeleteAll(replications_, "rpl", total, step);
    if (FAILED(hr)) return hr;
    // Mismatches are named and counted but their files stay.
    for (const Entry& entry : mismatches_) {
      if (mbStop()) return E_KESH_CANCELLED_BY_USER;
      std::string name;
      // Only the naming can fail here, for instance when the registry gives no folder; that ends
      // the call with the set still filled.
      hr = mhFileName(entry, "rca", name);
      if (FAILED(hr)) return hr;
      mvProgress(++step, total);
    }
    mismatches_.clear();
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

// The first three counts are the present sizes of the sets, so after a complete FixErrors they are
// 0 and the failure count tells what remained.
HRESULT CZLAnalyze::get_Result(ZLAnalyzeResult* poVal) {
  if (!poVal) return E_POINTER;
  *poVal = ZLAnalyzeResult{static_cast<int32_t>(locks_.size()), static_cast<int32_t>(replications_.size()),
                           static_cast<int32_t>(mismatches_.size()), deleteFails_, versionFails_};
  return S_OK;
}
