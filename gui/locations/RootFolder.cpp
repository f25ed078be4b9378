/*
 * Creates an archive root folder and records it in the registry. mbCreate drives the work: it
 * checks name and path, derives the computer from the path, lets prepareFolder settle the folder
 * and its access, then writes the keys and registers vaults already lying there inside one
 * registry transaction. prepareFolder must come first, because it also normalises the path that is
 * then stored. The folders made on the way are kept in made_, so that a failure at a later step
 * can take them back.
 */
#include "locations/RootFolder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ConvertPath.h"
#include "FolderAccess.h"
#include "ProfileFile.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "kit/ServiceAccountAccess.h"
#include "locations/ArchiveLocation.h"
#include "locations/Credential.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace gui::locations {

namespace {

const std::string kBaseName = "New Archive Folder";

// Names are compared without regard to case wherever a list is searched, so "Archive" and
// "archive" count as one entry both when a name is proposed and when it is appended.
bool listHolds(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return plat::icompare(e, name) == 0; });
}

// A key that cannot be opened and a list that cannot be read both give an empty list, so callers
// see no difference between "no entries" and "not readable".
std::vector<std::string> readList(const std::string& keyPath, const settings::Setting& value) {
  Registry key;
  std::vector<std::string> list;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) &&
      settings::glReadList(key.hKey, value, list) != ERROR_SUCCESS)
    list.clear();
  return list;
}

// An entry that is already listed, in whatever case, counts as success and nothing is written.
// Callers can therefore append a host for every new folder without making duplicates.
bool appendToList(const std::string& keyPath, const settings::Setting& value, const std::string& entry) {
  Registry key;
  if (!key.mbCreate(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) return false;
  std::vector<std::string> list;
  if (settings::glReadList(key.hKey, value, list) != ERROR_SUCCESS) list.clear();
  if (listHolds(list, entry)) return true;
  list.push_back(entry);
  return settings::glWriteList(key.hKey, value, list) == ERROR_SUCCESS;
}

// stat follows symbolic links, so a link whose target is missing counts as not existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The username setting serves here only to find the computer's key; the list of its root folders
// lies in that key and each root folder's own key lies below it.
std::string computersKeyOf(const std::string& computer) {
  return settings::gzSettingKey(settings::kComputerUsername, 0, computer);
}

NewFolderRoute& newFolderRoute() {
  static NewFolderRoute route;
  return route;
}

QString reasonOf(HRESULT hr) { return QString::fromStdString(gzSystemReason(hr)); }

}  // namespace

void gvSetNewFolderRoute(NewFolderRoute route) { newFolderRoute() = std::move(route); }

// With "new archive folder" and "New Archive Folder (2)" taken, the plain name and n = 2 are
// refused and "New Archive Folder (3)" is returned. The loop ends because a finite list must leave
// some number free.
std::string gzProposeRootFolderName(const std::vector<std::string>& taken) {
  if (!listHolds(taken, kBaseName)) return kBaseName;
  for (int n = 2;; ++n) {
    const std::string candidate = kBaseName + " (" + std::to_string(n) + ")";
    if (!listHolds(taken, candidate)) return candidate;
  }
}

std::string gzProposeRootFolderName(const std::string& computer) {
  return gzProposeRootFolderName(readList(computersKeyOf(computer), settings::kFolders));
}

// The suffix must match in case and have something before it, so a file named just ".keshdb" is
// passed over. With a.keshdb and b.keshdb present, a.keshdb alone decides, even if b.keshdb would
// give another answer. A folder that cannot be opened, or a file that does not load, gives false.
bool gbHoldsVaultDatabase(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() > 7 && n.compare(n.size() - 7, 7, ".keshdb") == 0 && !isDirectory(folder + "/" + n))
      files.push_back(n);
  }
  ::closedir(dir);
  if (files.empty()) return false;
  std::sort(files.begin(), files.end());  // readdir's order is no order: the first by name
  ProfileFile profile;
  if (profile.mhLoad(folder + "/" + files.front()) != 0) return false;
  const std::string version = profile.mzGetString("General", "FileVersion", "", 1024);
  if (version.empty() || version != "34.2") return true;
  return !profile.mzGetString("General", "Server", "", 1024).empty();
}

bool gbRegisterExistingVaults(const std::string& computer, const std::string& name, const std::string& folder,
                              VaultRegistration& result) {
  // A folder on a share is listed where it is mounted; the keys keep the path as given.
  std::string listed = folder;
  if (gbIsNetworkPath(folder)) {
    std::string usable;
    // A share that cannot be connected is no failure: there is nothing to list, so nothing is
    // registered and the call still succeeds.
    if (!ConvertPath(folder).mhConnectPath(usable, "", "")) return true;
    listed = usable;
  }
  std::vector<std::string> found;
  if (DIR* dir = ::opendir(listed.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (isDirectory(listed + "/" + n) && gbHoldsVaultDatabase(listed + "/" + n)) found.push_back(n);
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const std::string& vault : found) {
    // A folder whose name is not a valid vault name is left out silently; it does not appear in
    // result.skipped either.
    if (!gbIsValidVaultName(vault)) continue;
    const std::string vaultKey = settings::gzSettingKey(settings::kVaultFolder, 0, vault);
    Registry existing;
    if (existing.mbOpen(HKEY_LOCAL_MACHINE, vaultKey.c_str(), KEY_READ)) {
      result.skipped.push_back(vault);
      continue;
    }
    Registry key;
    if (!key.mbCreate(HKEY_LOCAL_MACHINE, vaultKey.c_str(), KEY_READ | KEY_SET_VALUE) ||
        settings::glWriteString(key.hKey, settings::kVaultFolder, folder + "/" + vault + "/" + vault + ".keshdb") !=
            ERROR_SUCCESS)
      return false;
    result.registered.push_back(vault);
    names.push_back(vault);
  }
  // The list entries follow once every vault key is written. names holds just this call's vaults,
  // since result is appended to and may carry earlier ones.
  for (const std::string& vault : names)
    if (!appendToList(computersKeyOf(computer) + "\\" + name, settings::kFolderVaults, vault)) return false;
  return true;
}

// The computer passed in matters for the proposed name; mbCreate replaces it with the one the path
// points to.
RootFolderPresenter::RootFolderPresenter(Prompter& prompter, std::string computer)
    : prompter_(prompter), computer_(std::move(computer)), serviceAccount_(gzServiceAccountName()) {
  if (computer_.empty()) computer_ = "<local>";
  name = gzProposeRootFolderName(computer_);
}

bool RootFolderPresenter::mbCreate() {
  if (name.empty() && path.empty()) {
    prompter_.error(QStringLiteral("You must specify a name and a path!"));
    return false;
  }
  if (name.empty()) {
    prompter_.error(QStringLiteral("You must specify a name!"));
    return false;
  }
  if (path.empty()) {
    prompter_.error(QStringLiteral("You must specify a path!"));
    return false;
  }
  if (!gbIsValidVaultName(name)) {
    prompter_.error(
        QStringLiteral("The name \"%1\" cannot be the name of a folder.").arg(QString::fromStdString(name)));
    return false;
  }
  // Set before the name check and the registration, since both build their keys from computer_.
  // "//nas/p" gives "nas", "/srv/a" gives "<local>".
  computer_ = gbIsNetworkPath(path) ? gzHostOfPath(path) : std::string("<local>");
  if (listHolds(readList(computersKeyOf(computer_), settings::kFolders), name)) {
    prompter_.inform(QStringLiteral("The name \"%1\" is already taken. Please specify a different name.")
                         .arg(QString::fromStdString(name)));
    return false;
  }
  made_.clear();
  if (!prepareFolder()) {
    undoFolder();
    return false;
  }
  // The folder's registration and its vaults' in one registry transaction (through the
  // privileged road where the registry is the service account's): all or none. A failed
  // one takes back the folders this call made, with the access given there.
  vaults_ = {};
  {
    plat::RegistryTransaction transaction;
    bool ok = transaction.result() == ERROR_SUCCESS && registerFolder();
    if (ok) {
      gbRegisterExistingVaults(computer_, name, path, vaults_);
      ok = transaction.commit() == ERROR_SUCCESS;
    }
    if (!ok) {
      transaction.rollback();
      vaults_ = {};
      undoFolder();
      prompter_.error(QStringLiteral("Failed accessing registry"));
      return false;
    }
  }
  return true;
}

// rmdir refuses a directory that still holds something, so the reverse order is needed: with
// "/srv/a" and "/srv/a/b" recorded, b must go first. For the same reason a folder that has since
// been filled stays.
void RootFolderPresenter::undoFolder() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  made_.clear();
}

bool RootFolderPresenter::prepareFolder() {
  if (gbIsNetworkPath(path)) {
    if (prompter_.ask({Tone::Question,
                       {},
                       QStringLiteral("You have chosen a remote folder, which will increase network traffic.\n\nDo "
                                      "you wish to continue?"),
                       {Answer::Yes, Answer::No},
                       Answer::No}) != Answer::Yes)
      return false;
    // The account is asked for only while the host is unlisted. Without an asker the step ends as
    // if the dialog had been cancelled.
    if (!listHolds(readList(kComputersKey, settings::kFolders), computer_)) {
      CredentialForm form(CredentialForm::Mode::CheckAndStore, path);
      if (!askCredential_ || !askCredential_(form)) return false;
      if (!appendToList(kComputersKey, settings::kFolders, computer_)) {
        prompter_.error(QStringLiteral("Failed accessing registry"));
        return false;
      }
    }
    return true;
  }
  // mbCreate has already refused an empty path, so front() has a character to read.
  if (path.front() != '/') {
    prompter_.inform(QStringLiteral("Invalid Folder!"));
    return false;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const QString shown = QString::fromStdString(path);
  // One copy serves both the creation and the access step below; an empty route tests false and
  // leaves both to this process.
  const NewFolderRoute route = newFolderRoute();
  if (!exists(path)) {
    // The administrator typed this path to use it: making it is the expected answer.
    if (!prompter_.confirm(QStringLiteral("The folder \"%1\" does not exist. Do you wish to create it?").arg(shown),
                           Answer::Yes))
      return false;
    HRESULT hr = S_OK;
    std::string made;
    size_t pos = 0;
    // For "/srv/a/b" the passes try "/srv", "/srv/a" and, once find gives npos, the whole path.
    // The continue goes back to the loop condition, so an existing last level ends the loop too.
    while (pos != std::string::npos && SUCCEEDED(hr)) {
      pos = path.find('/', pos + 1);
      made = path.substr(0, pos);
      if (exists(made)) continue;
      // Only levels made here enter made_. EEXIST means someone else made the level in the
      // meantime: that is accepted, but undoFolder will not remove it.
      if (::mkdir(made.c_str(), plat::kPrivateFolderMode) == 0)
        made_.push_back(made);
      else if (errno != EEXIST)
        hr = plat::hresultFromErrno(errno);
    }
    if (FAILED(hr) && route) {
      // Where this account may not make it (the service's own folders): made and given
      // the service account's access by that account, through the road.
      undoFolder();
      hr = route(path);
    }
    if (FAILED(hr)) {
      prompter_.error(QString::fromStdString(gzFolderNotCreatedText(path, hr)));
      return false;
    }
  }
  // Reached for an existing path as well as a new one, so a plain file at that path is caught
  // here.
  if (!isDirectory(path)) {
    prompter_.inform(exists(path) ? QStringLiteral("\"%1\" is not a folder.").arg(shown)
                                  : QStringLiteral("Invalid Folder!"));
    return false;
  }
  // With no service account known there is nobody to give access to, and the step is skipped.
  if (!serviceAccount_.empty() && !folgard::gbHasFullAccess(path, serviceAccount_)) {
    if (prompter_.ask({Tone::Warning,
                       {},
                       QString::fromStdString(gzNoFullAccessQuestion(serviceAccount_, path)),
                       {Answer::Yes, Answer::No},
                       Answer::Yes}) != Answer::Yes)
      return false;
    // The folder's owner may give access itself; a folder of the service account's gets
    // it from that account (the road).
    HRESULT hr = HRESULT_FROM_WIN32(guiGrantFullAccess(path, serviceAccount_));
    // The route is tried only after this account's own attempt has failed, and hr then holds the
    // route's result, so the message gives the reason of the last attempt.
    if (FAILED(hr) && route) hr = route(path);
    if (FAILED(hr)) {
      prompter_.error(QStringLiteral("Failed to add access for the service account!\n%1").arg(reasonOf(hr)));
      return false;
    }
  }
  return true;
}

// The writes stop at the first failure, and those already done are left for the caller's rollback.
// The host's entry usually exists already, which appendToList takes as success.
bool RootFolderPresenter::registerFolder() {
  Registry folderKey;
  const std::string keyPath = computersKeyOf(computer_) + "\\" + name;
  if (!appendToList(kComputersKey, settings::kFolders, computer_) ||
      !appendToList(computersKeyOf(computer_), settings::kFolders, name) ||
      !folderKey.mbCreate(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ | KEY_SET_VALUE) ||
      settings::glWriteString(folderKey.hKey, settings::kFolderPath, path) != ERROR_SUCCESS)
    return false;
  return true;
}

}  // namespace gui::locations
