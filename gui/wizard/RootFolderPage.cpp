/*
 * Checks the root folder typed on a wizard page and writes the accepted choice into WizardData. A
 * path of the form //server/share takes the remote branch of mbNext, which looks for an account
 * that reaches the share: the one already in the data, then the one stored for that server, then
 * one asked for through ShareAccountDialog. Any other path is local and goes through creation and
 * the service account's access. mbNext changes some data fields before its last question, so a
 * false result does not mean the data is untouched.
 */
#include "wizard/RootFolderPage.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "FolderAccess.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "ShareConnector.h"
#include "kit/ServiceAccountAccess.h"
#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "wizard/SetupPages.h"
#include "wizard/WizardData.h"

namespace gui::wizard {

namespace {

bool shareAccepts(const std::string& path, const std::string& user, const std::string& password) {
  std::string server, share, detail;
  if (!gbSplitSharePath(path, server, share)) return false;
  return gpoShareConnector()->check(server, share, user, password, detail) == ShareAccess::Granted;
}

// Uses the effective user. An account without a passwd entry gives an empty name, which mbOk
// refuses until one is typed.
std::string currentAccount() {
  if (passwd* p = getpwuid(geteuid())) return p->pw_name;
  return {};
}

// The account kept for that computer (Computers\<server>: Username and the secret that
// PWGuid names) reaches the share. The default account of the Computers key is not
// tried: it was kept for other servers, and its password is not sent to a server a
// typed path names.
bool storedAccountReaches(const std::string& path, const std::string& server) {
  Registry key;
  const std::string keyPath = settings::gzSettingKey(settings::kComputerUsername, 0, server);
  std::string user, guid, password;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) ||
      settings::glReadString(key.hKey, settings::kComputerUsername, user) != ERROR_SUCCESS ||
      settings::glReadString(key.hKey, settings::kComputerPasswordName, guid) != ERROR_SUCCESS || user.empty() ||
      guid.empty())
    return false;
  gvReadPassword(guid, password);
  const bool ok = shareAccepts(path, user, password);
  // The result is taken first so that the password is wiped whether or not the share accepted it.
  plat::wipeSecret(password);
  return ok;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool gbSplitSharePath(const std::string& path, std::string& server, std::string& share) {
  std::string p = path;
  // With backslashes turned round, "\\srv\data\x" becomes "//srv/data/x": the slashes at 5 and 10
  // bound the share, giving "srv" and "data". "//srv/" names no share and is refused.
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() < 3 || p[0] != '/' || p[1] != '/' || p[2] == '/') return false;
  const size_t s = p.find('/', 2);
  if (s == std::string::npos || s + 1 >= p.size()) return false;
  const size_t e = p.find('/', s + 1);
  server = p.substr(2, s - 2);
  share = p.substr(s + 1, e == std::string::npos ? std::string::npos : e - s - 1);
  return !server.empty() && !share.empty();
}

ShareAccountDialog::ShareAccountDialog(std::string remotePath)
    : path(std::move(remotePath)), username(currentAccount()) {}

std::string ShareAccountDialog::mzExplanation() const {
  return "Since \"" + path +
         "\" is a remote path, Velloran needs a username and password to connect.\n\nPlease enter username and "
         "password for a user with access to the path.";
}

bool ShareAccountDialog::mbOk(Prompter& prompter) {
  if (username.empty()) {
    gvTell(prompter, Tone::Warning, "You must enter a username!");
    return false;
  }
  if (!shareAccepts(path, username, password)) {
    gvTell(prompter, Tone::Warning, "Invalid username and/or password!");
    return false;
  }
  return true;
}

void RootFolderPage::mvLoad(const WizardData& data) {
  folder = data.rootFolder;
  serviceAccount = data.serviceAccount.empty() ? gzServiceAccountName() : data.serviceAccount;
}

bool RootFolderPage::mbNext(WizardData& data, Prompter& prompter, const ShareAccountAsker& askShareAccount) {
  if (folder.empty()) {
    gvTell(prompter, Tone::Warning, "You must specify a path!");
    return false;
  }
  std::string server, share;
  const bool remote = gbSplitSharePath(folder, server, share);
  if (remote) {
    data.compName = server;
    // An account already in the data is tried first, without any question. If it fails, both
    // fields are emptied, so a pair that does not fit this share is not left behind when the
    // stored account is used instead.
    if (!data.shareUser.empty() && shareAccepts(folder, data.shareUser, data.sharePassword)) {
      data.createPath = folder;
      data.rootFolder = folder;
      return true;
    }
    data.shareUser.clear();
    data.sharePassword.clear();
    if (!gbAsk(prompter, Tone::Question,
               "You have chosen a remote folder, which will increase network traffic.\n\nDo you wish to continue?"))
      return false;
    if (storedAccountReaches(folder, server)) {
      data.createPath = folder;
      data.rootFolder = folder;
      return true;
    }
    ShareAccountDialog dialog(folder);
    if (!askShareAccount || !askShareAccount(dialog)) return false;
    data.shareUser = dialog.username;
    data.sharePassword = dialog.password;
    data.createPath = folder;
    data.rootFolder = folder;
    return true;
  }

  data.compName = "<local>";
  if (folder[0] != '/') {
    gvTell(prompter, Tone::Warning, "Invalid Folder!");
    return false;
  }
  // Normalising works on the text alone: "/srv/a/../b" becomes "/srv/b" without looking at the
  // disk, so symbolic links are not resolved.
  const std::string path = std::filesystem::path(folder).lexically_normal().string();
  // A missing path equal to createPath passes without the question and is not created here; the
  // access test below then looks at its nearest existing parent.
  if (!exists(path) && path != data.createPath) {
    if (!gbAsk(prompter, Tone::Warning, "The path \"" + folder + "\" does not exist.\nDo you wish to create it?"))
      return false;
    // mkdir makes one level only, so a missing parent ends in the error text. EEXIST is accepted,
    // since the folder may have appeared after the check.
    if (::mkdir(path.c_str(), plat::kPrivateFolderMode) != 0 && errno != EEXIST) {
      gvTell(prompter, Tone::Error, gzFolderNotCreatedText(path, plat::hresultFromErrno(errno)));
      return false;
    }
    // The service's folder, also when root runs the wizard on the service account's root.
    plat::giveToStateRootOwner(path);
  }
  // The nearest existing folder is the one whose access counts now.
  std::string examined = path;
  // With only /srv present, "/srv/a/b" shrinks to "/srv/a" and then "/srv". A slash at 0 gives
  // "/", which ends the walk.
  while (!examined.empty() && !exists(examined)) {
    const size_t slash = examined.find_last_of('/');
    examined = slash == 0 ? std::string("/") : examined.substr(0, slash == std::string::npos ? 0 : slash);
  }
  // Access is examined again only when this folder differs from the last one accepted; otherwise
  // the earlier setSystem stands. realRootPath is set only further down, so a refusal brings the
  // question back on the next try.
  if (examined != data.realRootPath) {
    data.setSystem = false;
    // An account without a name owns what it makes and is given nothing more, as New
    // Root Folder and the apply treat it.
    if (!serviceAccount.empty() && !gbOwnsWithFullAccess(examined, serviceAccount) &&
        !folgard::gbHasFullAccess(examined, serviceAccount)) {
      if (!gbAsk(prompter, Tone::Warning, gzNoFullAccessQuestion(serviceAccount, examined), Answer::Yes)) return false;
      data.setSystem = true;
    }
  }
  data.realRootPath = examined;
  // createPath gets the normalised path, rootFolder the text as typed.
  data.createPath = path;
  data.rootFolder = folder;
  return true;
}

}  // namespace gui::wizard
