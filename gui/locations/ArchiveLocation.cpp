/*
 * Turns a vault's sixteen archive paths into a short list of folders and lets the user change the
 * account of those on a network share. The presenter loads the paths through the control, groups
 * them and selects the first group; edits then go into the selected location and mark it changed.
 * Saving takes the changed locations in order, tries each account against its share and only then
 * stores it. Accounts are stored per host, so locations on one host share one user name and
 * password. The password is kept in the secret store under a fresh GUID, and the registry holds
 * just that name.
 */
#include "locations/ArchiveLocation.h"

#include <cctype>
#include <exception>

#include "LsaPasswordStore.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "ShareConnector.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace gui::locations {

namespace {

constexpr int kArchiveCount = 16;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string withoutTrailingSeparator(std::string path) {
  if (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  return path;
}

// The parts of a network path: host and share.
bool splitNetworkPath(const std::string& path, std::string& host, std::string& share) {
  // For "//nas/vault/x" the host ends at index 5 and the share runs from 6 to 10, giving "nas" and
  // "vault". "//nas" alone still succeeds, with an empty share.
  if (!gbIsNetworkPath(path)) return false;
  size_t hostEnd = 2;
  while (hostEnd < path.size() && !isSeparator(path[hostEnd])) ++hostEnd;
  host = path.substr(2, hostEnd - 2);
  share.clear();
  if (hostEnd < path.size()) {
    size_t shareEnd = hostEnd + 1;
    while (shareEnd < path.size() && !isSeparator(path[shareEnd])) ++shareEnd;
    share = path.substr(hostEnd + 1, shareEnd - hostEnd - 1);
  }
  return !host.empty();
}

class SmbAccountCheck final : public IAccountCheck {
 public:
  Verdict check(const std::string& host, const std::string& share, const std::string& user,
                const std::string& password) override {
    std::string detail;
    switch (gpoShareConnector()->check(host, share, user, password, detail)) {
      case ShareAccess::Granted:
        return Verdict::Accepted;
      case ShareAccess::WrongPassword:
      case ShareAccess::AccessDenied:
        return Verdict::Refused;
      case ShareAccess::NoSuchShare:
      case ShareAccess::Unreachable:
      case ShareAccess::Failed:
        break;
    }
    // Not the account's fault (a name no name service knows, no such share, no answer):
    // the caller says what is, never "wrong password".
    return Verdict::Unreachable;
  }
};

}  // namespace

// Cuts the line before the last occurrence of the archive's hex digit, in either case: index 10
// looks for "a" or "A", so "/v/A" gives "/v/". The digit need not end the line;
// gvGroupArchivePaths checks that itself.
std::string gzFolderOfArchiveLine(const std::string& line, int index) {
  if (index < 0 || index >= kArchiveCount) return {};
  const char lower = "0123456789abcdef"[index];
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(lower)));
  const size_t at = line.find_last_of(std::string{lower, upper});
  return at == std::string::npos ? std::string() : line.substr(0, at);
}

// The result is never empty: all sixteen archives are counted, and those with a missing or
// unusable line fall into a location with an empty path. Equal folders are merged even when they
// are not neighbours, so first to last can span archives of another folder; count tells how many
// really belong.
std::vector<ArchiveLocation> gvGroupArchivePaths(const std::string& archivePaths) {
  std::vector<ArchiveLocation> locations;
  size_t start = 0;
  for (int i = 0; i < kArchiveCount; ++i) {
    std::string line;
    if (start < archivePaths.size()) {
      size_t end = archivePaths.find('\n', start);
      if (end == std::string::npos) end = archivePaths.size();
      line = archivePaths.substr(start, end - start);
      // A run of newlines counts as one break, so an empty line between two paths does not shift
      // the archive numbers.
      start = end;
      while (start < archivePaths.size() && archivePaths[start] == '\n') ++start;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "<vault folder>/<digit>" with an optional trailing separator; the folder keeps no
    // trailing separator.
    std::string trimmed = withoutTrailingSeparator(line);
    std::string folder;
    if (!trimmed.empty()) {
      const std::string cut = gzFolderOfArchiveLine(trimmed, i);
      // The digit must be the last character and stand alone after a separator. At index 3 "/v/3"
      // gives "/v", while "/v/a3" gives no folder.
      if (!cut.empty() && cut.size() + 1 == trimmed.size() && isSeparator(cut.back()))
        folder = withoutTrailingSeparator(cut);
    }
    ArchiveLocation* found = nullptr;
    for (ArchiveLocation& l : locations)
      if (l.path == folder) found = &l;
    if (!found) {
      ArchiveLocation fresh;
      fresh.path = folder;
      fresh.first = i;
      fresh.last = i;
      fresh.count = 0;
      locations.push_back(fresh);
      // The pointer is taken after push_back, which may move the elements.
      found = &locations.back();
    }
    found->last = i;
    ++found->count;
  }
  return locations;
}

// Two separators of either kind, then something else: "//" and "///x" are not network paths.
bool gbIsNetworkPath(const std::string& path) {
  return path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

std::string gzHostOfPath(const std::string& path) {
  std::string host, share;
  return splitNetworkPath(path, host, share) ? host : std::string();
}

std::string gzShareOfPath(const std::string& path) {
  std::string host, share;
  return splitNetworkPath(path, host, share) ? share : std::string();
}

std::shared_ptr<IAccountCheck> gpoSmbAccountCheck() { return std::make_shared<SmbAccountCheck>(); }

// An empty result means that no name could be read, whether the key is absent or cannot be opened.
std::string gzStoredUsername(const std::string& host) {
  if (host.empty()) return {};
  Registry key;
  std::string user;
  const std::string path = settings::gzSettingKey(settings::kComputerUsername, 0, host);
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) ||
      settings::glReadString(key.hKey, settings::kComputerUsername, user) != ERROR_SUCCESS)
    return {};
  return user;
}

bool gbStoreHostAccount(const std::string& host, const std::string& user, const std::string& password) {
  // A backslash would split the host into further levels of the registry path.
  if (host.empty() || host.find('\\') != std::string::npos) return false;
  const std::string guid = plat::guidToString(plat::newGuid(), false, false);
  try {
    // The secret is written first, under a name nothing refers to yet, so the registry never
    // points to a password that is not there.
    gvStorePrivateData(guid, password);
  } catch (const std::exception&) {
    return false;
  }
  const std::string path = settings::gzSettingKey(settings::kComputerUsername, 0, host);
  std::string old;
  bool stored = false;
  {
    // The key, the user name and the password's name are one change: all or none, in
    // one run of the privileged road.
    plat::RegistryTransaction transaction;
    Registry key;
    if (transaction.result() == ERROR_SUCCESS &&
        key.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) {
      // The previous secret's name is read before it is overwritten; it is needed to remove that
      // secret once the commit has succeeded.
      settings::glReadString(key.hKey, settings::kComputerPasswordName, old);
      stored = settings::glWriteString(key.hKey, settings::kComputerUsername, user) == ERROR_SUCCESS &&
               settings::glWriteString(key.hKey, settings::kComputerPasswordName, guid) == ERROR_SUCCESS;
      key.mvClose();
      stored = stored && transaction.commit() == ERROR_SUCCESS;
    }
  }
  // Without the commit the old account still stands, so only the new secret goes.
  if (!stored) {
    plat::secretRemove(guid);
    return false;
  }
  if (plat::isSecretName(old) && plat::icompare(old, guid) != 0) plat::secretRemove(old);
  return true;
}

ArchiveLocationPresenter::ArchiveLocationPresenter(std::string vaultName, Prompter& prompter,
                                                   plat::ComPtr<IZLControl> control,
                                                   std::shared_ptr<IAccountCheck> check)
    : vault_(std::move(vaultName)), prompter_(prompter), control_(std::move(control)), check_(std::move(check)) {}

bool ArchiveLocationPresenter::mbLoad() {
  for (ArchiveLocation& l : locations_) plat::wipeSecret(l.password);
  locations_.clear();
  current_ = -1;
  std::string paths;
  // A missing control takes the same failure path as a call that fails.
  HRESULT hr = control_ ? control_->GetArchivePaths(vault_, paths) : E_POINTER;
  if (FAILED(hr)) {
    prompter_.inform(QStringLiteral("Failed to load archive paths!\n\n0x%1")
                         .arg(static_cast<uint32_t>(hr), 8, 16, QLatin1Char('0')));
    return false;
  }
  locations_ = gvGroupArchivePaths(paths);
  mvSelect(0);
  return true;
}

// An index out of range keeps the current selection. For a network path the password field gets
// the mask, even if a new password was typed earlier; that one stays in the location until it is
// saved.
void ArchiveLocationPresenter::mvSelect(int index) {
  if (index < 0 || index >= miCount()) return;
  current_ = index;
  ArchiveLocation& l = locations_[static_cast<size_t>(index)];
  if (!gbIsNetworkPath(l.path)) {
    shownUser_.clear();
    shownPassword_.clear();
    return;
  }
  // Once edited, the location keeps its own name; reading the stored one again would lose the edit
  // when the user comes back to it.
  if (!l.changed) l.username = gzStoredUsername(gzHostOfPath(l.path));
  shownUser_ = l.username.empty() && !l.changed ? std::string("No user specified!") : l.username;
  shownPassword_ = kPasswordMask;
}

std::string ArchiveLocationPresenter::mzPath() const {
  return current_ < 0 ? std::string() : locations_[static_cast<size_t>(current_)].path;
}

// With nothing selected the path is empty and this is false, which keeps the edit methods from
// indexing with -1.
bool ArchiveLocationPresenter::mbAccountEnabled() const { return gbIsNetworkPath(mzPath()); }

std::string ArchiveLocationPresenter::mzShownUsername() const { return shownUser_; }
std::string ArchiveLocationPresenter::mzShownPassword() const { return shownPassword_; }

void ArchiveLocationPresenter::mvEditUsername(const std::string& text) {
  // Text equal to what is shown is no edit, so a field that reports the placeholder being set does
  // not mark the location changed.
  if (!mbAccountEnabled() || text == shownUser_) return;
  ArchiveLocation& l = locations_[static_cast<size_t>(current_)];
  l.username = text;
  l.changed = true;
  shownUser_ = text;
  if (onModified) onModified();
}

void ArchiveLocationPresenter::mvEditPassword(const std::string& text) {
  // The same comparison keeps the mask from being taken as a new password.
  if (!mbAccountEnabled() || text == shownPassword_) return;
  ArchiveLocation& l = locations_[static_cast<size_t>(current_)];
  plat::wipeSecret(l.password);
  l.password = text;
  l.changed = true;
  shownPassword_ = text;
  if (onModified) onModified();
}

bool ArchiveLocationPresenter::mbSaveCredentials() {
  for (ArchiveLocation& l : locations_) {
    if (!l.changed) continue;
    std::string host, share;
    // The order matters: the account is stored only after the share accepted it.
    bool ok = splitNetworkPath(l.path, host, share) && !l.username.empty() && check_ &&
              check_->check(host, share, l.username, l.password) == IAccountCheck::Verdict::Accepted &&
              gbStoreHostAccount(host, l.username, l.password);
    if (!ok) {
      prompter_.error(QStringLiteral("Bad username and/or password entered."));
      // Locations saved before this one stay saved and are no longer marked, so the next attempt
      // resumes here.
      return false;
    }
    plat::wipeSecret(l.password);
    l.changed = false;
  }
  if (current_ >= 0 && mbAccountEnabled()) shownPassword_ = kPasswordMask;
  return true;
}

}  // namespace gui::locations
