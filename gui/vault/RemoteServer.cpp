/*
 * Wraps one control connection with the rights its log-ins have earned, and takes apart the text
 * lists a server answers with. connect() must succeed first: it creates the client that the other
 * calls need, and without one they answer E_FAIL, or an empty text from lastText(). login()
 * collects granted rights in a mask, which checkRights() reads without asking the server. The list
 * readers at the end keep no state and need no connection.
 */
#include "vault/RemoteServer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ControlClient.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"

namespace gui::vault {

ControlRemoteServer::ControlRemoteServer(cvclient::ClientOptions options) : options_(std::move(options)) {}

ControlRemoteServer::~ControlRemoteServer() {
  if (client_) client_->mhClose();
}

cvclient::ClientOptions ControlRemoteServer::localOptions() {
  cvclient::ClientOptions options;
  // A missing value leaves the default of ClientOptions in place; a stored 0 switches the old
  // cipher off explicitly.
  if (const auto old = settings::goReadMachineDword(settings::kUseOldCrypt)) options.useOldCrypt = *old != 0;
  if (settings::goReadMachineDword(settings::kUseAES128).value_or(0) != 0) options.aesKeyBits = 128;
  return options;
}

HRESULT ControlRemoteServer::connect(const std::string& host, int port) {
  // Rights belong to a connection, so they are dropped before the new client replaces the old one,
  // even if the opening then fails.
  rights_ = 0;
  options_.host = host;
  options_.port = port;
  client_ = std::make_unique<cvclient::ControlClient>(options_);
  const HRESULT hr = client_->mhOpen();
  if (FAILED(hr)) client_.reset();
  return hr;
}

HRESULT ControlRemoteServer::login(const std::string& user, const std::string& password, const std::string& domain) {
  if (!client_) return E_FAIL;
  uint32_t granted = 0;
  HRESULT hr = client_->mhLogin(user, password, domain, false, granted);
  if (SUCCEEDED(hr)) {
    // Rights add up over the log-ins of one connection: a log-in granting attach after one
    // granting create leaves both set.
    rights_ |= granted;
    return hr;
  }
  if (!client_->mbIsOpen()) {
    // A failure of the client's own (a ticket exchange that could not be run) closed
    // the connection: open it again, so that a log-in with a password can follow.
    const HRESULT reopened = client_->mhOpen();
    if (FAILED(reopened)) return reopened;
    // The reopened connection has no log-in yet, so the earlier rights no longer hold. After an
    // empty user name the answer becomes E_KESH_LOGIN_FAILED, which is what lets
    // RemoteServerManager::login() go on to the dialog.
    rights_ = 0;
    if (user.empty()) hr = E_KESH_LOGIN_FAILED;
  }
  return hr;
}

HRESULT ControlRemoteServer::checkRights(int kind) {
  if (!client_) return E_FAIL;
  const uint32_t wanted = kind == kRightsCreate ? cvclient::kCreateRight : cvclient::kAttachRight;
  return (rights_ & wanted) == wanted ? S_OK : S_FALSE;
}

HRESULT ControlRemoteServer::resourceName(std::string& name) {
  if (!client_) return E_FAIL;
  return client_->mhGetServerName(name);
}

HRESULT ControlRemoteServer::replicateVault(const std::string& vault) {
  if (!client_) return E_FAIL;
  return client_->mhUpdateReplicatedUsers(vault);
}

std::string ControlRemoteServer::lastText() const { return client_ ? client_->mzLastText() : std::string(); }

std::vector<std::string> splitEndedList(const std::string& text, char separator) {
  std::string rest = text;
  if (rest.empty() || rest.back() != separator) rest += separator;
  std::vector<std::string> items;
  size_t at = 0;
  // With '/', "a/b" becomes "a/b/": a is taken at 0, b at 2, and at 4 nothing is left. An empty
  // text becomes a lone separator, which is too short to enter the loop.
  while (rest.size() - at > 1) {
    const size_t end = rest.find(separator, at);
    if (end == std::string::npos) break;
    items.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

std::vector<std::string> splitNewlineAnswer(const std::string& text) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      items.push_back(text.substr(at));
      break;
    }
    items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

bool parseArchiveRuns(const std::string& answer, ArchiveRuns& runs, std::string& problem) {
  runs = ArchiveRuns();
  const std::vector<std::string> lines = splitNewlineAnswer(answer);
  std::string previous;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string lower = lines[n];
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    char digits[32];
    std::snprintf(digits, sizeof digits, "%zx", n);
    // Lower-casing byte by byte keeps the length, so the position also fits the original line. For
    // n = 10 the digit is 'a': "/srv/store/A" matches at 11 and the base is "/srv/store/".
    const size_t at = lower.rfind(digits[0]);
    if (at == std::string::npos) {
      problem = "line " + std::to_string(n) + " does not hold its sub-archive's digit";
      return false;
    }
    const std::string base = lines[n].substr(0, at);
    if (n == 0 || base != previous) {
      if (n > 0) runs.last.push_back(static_cast<int>(n) - 1);
      runs.bases.push_back(base);
      runs.first.push_back(static_cast<int>(n));
      previous = base;
    }
  }
  // The loop closes a run only when the next one starts, so the final run is closed here. An empty
  // answer has no runs and still succeeds.
  if (!lines.empty()) runs.last.push_back(static_cast<int>(lines.size()) - 1);
  return true;
}

std::string subArchiveDestination(const std::string& destination, int index) {
  const char separator =
      destination.find('\\') != std::string::npos && destination.find('/') == std::string::npos ? '\\' : '/';
  std::string path = destination;
  if (path.empty() || path.back() != separator) path += separator;
  char digit[32];
  std::snprintf(digit, sizeof digit, "%X", static_cast<unsigned>(index));
  return path + digit;
}

}  // namespace gui::vault
