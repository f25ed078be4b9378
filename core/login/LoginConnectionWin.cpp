#include "login/LoginConnectionWin.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>  // explicit_bzero, strlen
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <netdb.h>
#include "AccountSids.h"
#include "CWinSocketException.h"
#include "ComputerName.h"
#include "GlobalCatalog.h"
#include "LocalGroups.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SecMech.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "base/LogText.h"
#include "base/UserInterface.h"
#include "dirsync/DirectoryLookup.h"
#include "login/DomainAccounts.h"
#include "login/LoginKinds.h"
#include "platform/Accounts.h"
#include "platform/Boundary.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ForeignStack.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

constexpr const char* kPamService = "corvane";
constexpr const char* kAuthSource = "LoginConnectionWin::mvAuthSimple";
constexpr WORD kCategoryAuthentication = 4;

// "DOMAIN\name" into its two parts; no backslash: no domain.
void splitAccountName(const std::string& text, std::string& domain, std::string& name, bool& hasDomain) {
  const size_t slash = text.find('\\');
  hasDomain = slash != std::string::npos;
  domain = hasDomain ? text.substr(0, slash) : std::string();
  name = hasDomain ? text.substr(slash + 1) : text;
}

// The answers PAM gets from us: the password for the first secret prompt, nothing for
// information and error messages; any other prompt ends the conversation.
// `failDelayUs`: the delay PAM asked for after a failure (noteFailDelay).
struct Conversation {
  const std::string* password;
  int secretPrompts = 0;
  unsigned failDelayUs = 0;
};

// PAM's delay after a failed check (pam_fail_delay, which pam_unix asks for unless its
// stack line says nodelay): given to the application through PAM_FAIL_DELAY instead of
// slept in pam_authenticate on the conversation's thread. The caller waits it as the
// server's own delay after a failure (LoginConnection::mvNoteSystemFailDelay), paused
// without a thread where the conversation may pause.
extern "C" void noteFailDelay(int status, unsigned delayUs, void* data) {
  if (data) static_cast<Conversation*>(data)->failDelayUs = status == PAM_SUCCESS ? 0 : delayUs;
}

void freeResponses(pam_response* responses, int count) {
  if (!responses) return;
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp) {
      ::explicit_bzero(responses[i].resp, ::strlen(responses[i].resp));
      ::free(responses[i].resp);
    }
  }
  ::free(responses);
}

extern "C" int answerPam(int count, const struct pam_message** messages, struct pam_response** out, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !out || !data) return PAM_CONV_ERR;
  auto* conversation = static_cast<Conversation*>(data);
  auto* responses = static_cast<pam_response*>(::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!responses) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        if (conversation->secretPrompts++ > 0) {
          freeResponses(responses, count);
          return PAM_CONV_ERR;
        }
        responses[i].resp = ::strdup(conversation->password->c_str());
        if (!responses[i].resp) {
          freeResponses(responses, count);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_TEXT_INFO:
      case PAM_ERROR_MSG:
        break;
      default:
        freeResponses(responses, count);
        return PAM_CONV_ERR;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

// PAM answers that are a verdict on the account or its password, not a failure of the
// service.
bool isRefusal(int rc) {
  switch (rc) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return true;
    default:
      return false;
  }
}

std::mutex shadowHookLock;
std::function<int()> shadowAccessHook;
std::function<int(const std::string&)> storedPasswordHook;

// 0 or the errno of this process's look at /etc/shadow (the hook's answer when set).
int shadowAccess() {
  std::function<int()> hook;
  {
    std::lock_guard<std::mutex> hold(shadowHookLock);
    hook = shadowAccessHook;
  }
  return hook ? hook() : (::access("/etc/shadow", R_OK) == 0 ? 0 : errno);
}

// What /etc/shadow holds for the account: 0 not readable, 1 a usable password, 2 a
// locked or unusable one.
int storedPassword(const std::string& account) {
  std::function<int(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(shadowHookLock);
    hook = storedPasswordHook;
  }
  if (hook) return hook(account);
  spwd entry{};
  spwd* found = nullptr;
  char buffer[4096];
  if (::getspnam_r(account.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->sp_pwdp) {
    ::explicit_bzero(buffer, sizeof buffer);
    return 0;
  }
  const char* hash = found->sp_pwdp;
  const int state = hash[0] == '\0' || hash[0] == '!' || hash[0] == '*' ? 2 : 1;
  ::explicit_bzero(buffer, sizeof buffer);
  return state;
}

// The name of the account this server runs as.
std::string serverAccount() {
  passwd entry{};
  passwd* self = nullptr;
  char names[1024];
  ::getpwuid_r(::geteuid(), &entry, names, sizeof names, &self);
  return self && self->pw_name ? self->pw_name : std::to_string(::geteuid());
}
std::atomic<bool> shadowWarned{false};

// A refused password of a system account looks like a wrong password also when the
// server's own account cannot check any password: pam_unix reads /etc/shadow for every
// account but the caller's own, and a service account started without the group shadow
// (the unit gives it: SupplementaryGroups=shadow) may not. Said once per process, as a
// warning that names the account and the file, when the file is there and closed to it.
void warnWhenPasswordsAreUnreadable() {
  if (shadowWarned.load()) return;
  constexpr const char* kShadowFile = "/etc/shadow";
  const int err = shadowAccess();
  if (err != EACCES || shadowWarned.exchange(true)) return;
  const std::string account = serverAccount();
  if (UserInterface* ui = gpoGetUserInterface())
    ui->mvLogWarning(E_KESH_LOGIN_FAILED,
                     "The server's account " + account + " may not read " + kShadowFile +
                         ", so system accounts' passwords (PAM, pam_unix) are refused whatever is typed: give the "
                         "account the group shadow (the installed unit does: SupplementaryGroups=shadow; a server "
                         "started by hand needs it too, e.g. setpriv --groups " +
                         account + ",shadow).",
                     kAuthSource, kCategoryAuthentication);
}

void logUnexpected(const std::string& details) {
  if (UserInterface* ui = gpoGetUserInterface())
    ui->mvLogError(E_FAIL, "Login failed unexpectedly.\nDetails: " + details, kAuthSource, kCategoryAuthentication);
}

std::mutex passwordHookLock;
std::function<void(const std::string&)> passwordCheckHook;

void runPasswordCheckHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(passwordHookLock);
    hook = passwordCheckHook;
  }
  if (hook) hook(name);
}

}  // namespace

void gvSetShadowAccessHook(std::function<int()> hook) {
  std::lock_guard<std::mutex> hold(shadowHookLock);
  shadowAccessHook = std::move(hook);
}

void gvSetStoredPasswordHook(std::function<int(const std::string& account)> hook) {
  std::lock_guard<std::mutex> hold(shadowHookLock);
  storedPasswordHook = std::move(hook);
}

std::string gzPamRefusalText(int rc, const std::string& step, int shadowErr, int stored, bool ownAccount) {
  if (step != "authentication") {
    switch (rc) {
      case PAM_ACCT_EXPIRED:
        return "the password was right, but the account has expired (PAM account check)";
      case PAM_NEW_AUTHTOK_REQD:
      case PAM_AUTHTOK_EXPIRED:
        return "the password was right, but it has expired and must be changed first (PAM account check)";
      default:
        return std::string("the password was right, but PAM's account check refused the account (") +
               ::pam_strerror(nullptr, rc) + ")";
    }
  }
  switch (rc) {
    case PAM_AUTH_ERR:
      if (shadowErr == EACCES && !ownAccount)
        return "the password could not be checked: the server's account " + serverAccount() +
               " may not read /etc/shadow (it lacks the group shadow), so PAM (pam_unix) refuses every system "
               "account's password whatever is typed";
      if (stored == 2)
        return "the account's system password is locked or unusable (its /etc/shadow entry holds no password that "
               "can match), so no typed password is accepted";
      return "the password was wrong for that account";
    case PAM_USER_UNKNOWN:
      return "PAM knows no account of that name";
    case PAM_MAXTRIES:
      return "PAM refused: the account has had too many tries";
    case PAM_CRED_INSUFFICIENT:
      return "PAM refused: the server's account may not check this account's password (insufficient credentials)";
    case PAM_PERM_DENIED:
      return "PAM denied the log-in (permission denied by a module of the PAM service)";
    case PAM_AUTHINFO_UNAVAIL:
      return "the password could not be checked: PAM cannot read the account's authentication information "
             "(PAM_AUTHINFO_UNAVAIL)";
    case PAM_ACCT_EXPIRED:
      return "the account has expired (PAM)";
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return "the account's password has expired and must be changed first (PAM)";
    default:
      return std::string("the password could not be checked: PAM authentication failed (") +
             ::pam_strerror(nullptr, rc) + ")";
  }
}

void gvSetPasswordCheckHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(passwordHookLock);
  passwordCheckHook = std::move(hook);
}

void gvReadUserCache(const std::string& vaultName, const std::string& user, std::string& domain) {
  if (!gbIsValidVaultName(vaultName) || user.empty()) return;
  std::string cached;
  if (plat::regGetString(HKEY_LOCAL_MACHINE,
                         settings::gzKeyOf(settings::Root::kServer, settings::kAtUserCache[0], vaultName), user,
                         cached) == ERROR_SUCCESS)
    domain = cached;
}

void gvWriteUserCache(const std::string& vaultName, const std::string& user, const std::string& domain) {
  if (!gbIsValidVaultName(vaultName) || user.empty()) return;
  plat::regSetString(HKEY_LOCAL_MACHINE,
                     settings::gzKeyOf(settings::Root::kServer, settings::kAtUserCache[0], vaultName), user, domain);
}

LoginConnectionWin::LoginConnectionWin() { mbCancel.store(false); }

LoginConnectionWin::~LoginConnectionWin() = default;

void LoginConnectionWin::mvRecvLoginStructWithDomain(int timeoutSeconds) {
  mvRecvLoginStruct(timeoutSeconds);
  mzDomain = record_.mzGetDomain();
}

HRESULT LoginConnectionWin::mhCheckPassword(const std::string& userName, std::string& account, std::string& refusal) {
  refusal.clear();
  std::string password = record_.mzGetPassword();
  auto check = [&]() -> HRESULT {
    Conversation conversation{&password};
    const pam_conv conv{answerPam, &conversation};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(kPamService, userName.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
      plat::wipeSecret(password);
      refusal = std::string("the password could not be checked: the PAM service \"") + kPamService +
                "\" could not be started (" + ::pam_strerror(handle, rc) + ")";
      logUnexpected(std::string("The PAM service \"") + kPamService +
                    "\" could not be started: " + ::pam_strerror(handle, rc));
      if (handle) ::pam_end(handle, rc);
      return E_FAIL;
    }
    // A PAM that cannot take the delay function sleeps its delay here as before.
    using DelayFunction = void (*)(int, unsigned, void*);
    const DelayFunction delay = noteFailDelay;
    ::pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    plat::wipeSecret(password);
    const char* step = "authentication";
    if (rc == PAM_SUCCESS) {
      step = "account check";
      rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    HRESULT result = S_OK;
    if (rc == PAM_SUCCESS) {
      const void* item = nullptr;
      if (::pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item)
        account = static_cast<const char*>(item);
      else
        account = userName;
    } else if (isRefusal(rc)) {
      result = E_KESH_LOGIN_FAILED;
      mvNoteSystemFailDelay(conversation.failDelayUs / 1000);
      warnWhenPasswordsAreUnreadable();
      const int shadowErr = shadowAccess();
      const bool own = userName == serverAccount();
      refusal = gzPamRefusalText(rc, step, shadowErr,
                                 rc == PAM_AUTH_ERR && shadowErr == 0 ? storedPassword(userName) : 0, own);
    } else {
      logUnexpected(std::string("PAM ") + step + " failed: " + ::pam_strerror(handle, rc));
      refusal = gzPamRefusalText(rc, step, 0, 0, false);
      result = E_FAIL;
    }
    ::pam_end(handle, rc);
    return result;
  };
  // PAM and its modules run on a stack of the size they are written for, not on the
  // connection's small one.
  try {
    return plat::onForeignStack(check);
  } catch (const std::system_error& e) {
    plat::wipeSecret(password);
    logUnexpected(std::string("The password check could not be started: ") + e.what());
    return E_FAIL;
  }
}

void LoginConnectionWin::mvAuthSimple(int right) {
  if (right == 0 && vaultName_.empty())
    throw CWinSocketException(E_INVALIDARG, "No vault name specified for authentication.", kAuthSource, 0);

  // The lists first: a missing key answers alike for every password.
  AccountLists lists;
  const HRESULT opened = ghReadAccountLists(vaultName_, right, lists);
  if (FAILED(opened)) {
    mvSetResult(opened);
    return;
  }

  const std::string computer = ComputerName::gzGetName();
  std::string typed = record_.mzGetUserName(), domain, name;
  bool hasDomain = false;
  splitAccountName(typed, domain, name, hasDomain);
  // "name@REALM" names a realm account too.
  if (!hasDomain && name.find('@') != std::string::npos) {
    domain = name.substr(name.rfind('@') + 1);
    name = name.substr(0, name.rfind('@'));
  }
  // A name without a domain of its own takes the log-in's domain; a vault log-in that
  // gives none takes the one its name's last successful log-in used.
  std::string given = mzDomain;
  if (right == 0 && given.empty()) gvReadUserCache(vaultName_, typed, given);
  if (domain.empty() || gbIsThisComputer(domain, computer)) domain = given;
  const bool local = gbIsThisComputer(domain, computer);
  if (name.empty() || (!local && domain.find_first_of("/@\\") != std::string::npos)) {
    mvSetResult(E_KESH_LOGIN_FAILED);
    return;
  }
  // A realm is named by itself or by the NetBIOS name of its domain in the catalog's
  // map ("CORVANE\name" is name@CORVANE.TEST when CORVANE's naming context is
  // dc=corvane,dc=test).
  std::string realm = local ? std::string() : gzRealmOfDomain(domain);
  if (!local && realm.empty()) realm = plat::asciiUpper(domain);

  // One password check per object: a log-in that asks for two rights checks once.
  // Accounts of this computer go through PAM, accounts of a realm through Kerberos.
  const std::string checkedName = local ? name : name + "@" + realm;
  if (!checked_ || checked_->name != checkedName) {
    CheckedPassword check{checkedName, std::string(), E_KESH_LOGIN_FAILED};
    check.local = local;
    uid_t uid = 0;
    check.known = !local || plat::userIdOf(name, uid);
    // The account's turn is taken under the name that is checked, whatever form the
    // client typed it in. A try refused for its turn is not checked.
    if (mbTakeCheckTurn(checkedName)) {
      check.ran = true;
      runPasswordCheckHook(checkedName);
      check.verdict = local ? mhCheckPassword(name, check.account, check.refusal)
                            : mhCheckRealmPassword(checkedName, check.account, check.principal);
      if (check.verdict == S_OK || check.verdict == E_KESH_LOGIN_FAILED)
        mvNoteLoginAttempt(typed, check.verdict);
      else
        mvEndCheckTurn(check.verdict);
      if (check.verdict == S_OK && right == 0) gvWriteUserCache(vaultName_, typed, local ? std::string() : domain);
    }
    checked_ = check;
  }
  const std::string accountName = checked_->account;
  HRESULT result = checked_->verdict;
  if (result == S_OK) {
    LocalAccount account;
    if (!accountName.empty() && gbLookUpLocalAccount(accountName, account)) {
      // An account NSS knows: this computer's rules alone.
      mbIsGuestAccount(account);
      if (!gbIsAccountListed(account, lists, computer)) result = E_KESH_LOGIN_FAILED;
    } else if (!local) {
      // A realm principal that NSS does not know: the directory's account.
      std::string directoryAccount;
      result = mhCheckDirectoryAccount(checked_->principal, lists, directoryAccount, kAuthSource);
    } else {
      result = E_KESH_LOGIN_FAILED;
    }
  }
  if (result == S_OK && right == 0) {
    result = mhGetSqlCredentials();
  } else if (FAILED(result)) {
    result = E_KESH_LOGIN_FAILED;
  }
  mvSetResult(result);
}

namespace {

// Settings of token log-ins (server key): whether a service principal is named to the
// client, whether only Kerberos is offered, the principal's name, and the keytab. Read
// once per process (a change takes effect at the next start); the acceptor's keytab is
// set when they are read.
struct TokenSettings {
  bool kerberos = true;
  bool onlyKerberos = false;
  std::string spn;
  std::string keytab;
};

std::mutex tokenSettingsLock;
std::optional<TokenSettings> tokenSettingsRead;

TokenSettings readTokenSettings() {
  std::lock_guard<std::mutex> hold(tokenSettingsLock);
  if (tokenSettingsRead) return *tokenSettingsRead;
  TokenSettings t;
  if (const std::optional<DWORD> value = settings::goReadMachineDword(settings::kEnableKerberosSupport))
    t.kerberos = *value != 0;
  if (const std::optional<DWORD> value = settings::goReadMachineDword(settings::kUseOnlyKerberos))
    t.onlyKerberos = *value != 0;
  if (std::optional<std::string> spn = settings::goReadMachineString(settings::kDomainUserSPN)) t.spn = std::move(*spn);
  if (std::optional<std::string> keytab = settings::goReadMachineString(settings::kKerberosKeytab))
    t.keytab = std::move(*keytab);
  if (!t.keytab.empty()) gvSetAcceptorKeytab(t.keytab);
  tokenSettingsRead = t;
  return t;
}

// This computer's fully qualified name, or empty.
std::string fullyQualifiedName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string name = host;
  // The name service's modules run on a stack of their size.
  if (plat::onForeignStack([&] { return ::getaddrinfo(host, nullptr, &hints, &found); }) == 0 && found) {
    if (found->ai_canonname) name = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  return name;
}

// "HOST/" and this computer's fully qualified name; empty when the name cannot be read.
std::string hostServiceName() {
  const std::string full = fullyQualifiedName();
  return full.empty() ? std::string() : "HOST/" + full;
}

// The service name the listings give the client: with Kerberos support the one of
// hostServiceName; else with UseDomainUser the fully qualified name alone; else the DNS
// domain, a backslash (only when there is a domain) and the host name. Empty when the
// name cannot be read.
std::string listingServiceName(bool kerberos) {
  if (kerberos) return hostServiceName();
  const std::string full = fullyQualifiedName();
  if (gbUseDomainUser()) return full;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return {};
  std::string label = host;
  label = label.substr(0, label.find('.'));
  const size_t dot = full.find('.');
  return dot == std::string::npos || dot + 1 == full.size() ? label : full.substr(dot + 1) + "\\" + label;
}

constexpr int32_t kMaxTokenBytes = 65535 + 512;
constexpr int kMaxTokenSteps = 16;
// The whole exchange, however slowly a client answers within each word's time-out.
constexpr std::chrono::seconds kTokenExchangeTime{120};
constexpr int kMaxSidBlocks = 1024;
constexpr int32_t kMaxSidBytes = 68;

}  // namespace

void gvForgetTokenSettings() {
  std::lock_guard<std::mutex> hold(tokenSettingsLock);
  tokenSettingsRead.reset();
}

bool gbUseDomainUser() {
  // Any value other than 0 is on (the entry's bound of 1 bounds writes only).
  return settings::goReadMachineDword(settings::kUseDomainUser).value_or(0) != 0;
}

HRESULT LoginConnectionWin::mhCheckRealmPassword(const std::string& principal, std::string& account,
                                                 std::string& peer) {
  const char* source = "LoginConnectionWin::mvAuthSimple";
  const TokenSettings settings = readTokenSettings();
  const std::string spn = !settings.spn.empty() ? settings.spn : hostServiceName();
  std::string password = record_.mzGetPassword();
  if (password.empty()) return E_KESH_LOGIN_FAILED;
  // Both sides of the exchange here: the user's credentials from the realm with the
  // password, toward this server's own principal, accepted with its keytab.
  SecContext client(SecContext::Role::Initiator, "Kerberos", spn, principal, password);
  plat::wipeSecret(password);
  SecContext server(SecContext::Role::Acceptor, "Kerberos");
  std::vector<uint8_t> toServer, toClient;
  for (int step = 0; step < kMaxTokenSteps; ++step) {
    const SecContext::Step c = client.meStep(toClient, toServer);
    if (c == SecContext::Step::Failed) {
      // A wrong password or an unknown principal is a refused log-in like any other;
      // the mechanism's text says which.
      gvLogText(E_KESH_LOGIN_FAILED, "Login denied.", client.mzError(), source, kCatAuthentication);
      return E_KESH_LOGIN_FAILED;
    }
    if (toServer.empty() && c == SecContext::Step::Complete) break;
    const SecContext::Step s = server.meStep(toServer, toClient);
    if (s == SecContext::Step::Failed) {
      logUnexpected("The server could not accept the log-in of '" + principal + "': " + server.mzError());
      return E_FAIL;
    }
    if (s == SecContext::Step::Complete) {
      // The local name may be empty, or name no account of this computer: the caller
      // then asks the directory about the principal.
      account = server.mzLocalName();
      peer = server.mzPeerName();
      return S_OK;
    }
  }
  return E_KESH_LOGIN_FAILED;
}

LoginConnectionWin::TokenOutcome LoginConnectionWin::mvExchangeTokens(const std::string& package, bool firstAttempt,
                                                                      bool nameService, const std::string& spn,
                                                                      const char* source) {
  TokenOutcome outcome;
  if (nameService) {
    if (spn.empty()) {
      // No name to give: the client is told so and both sides start again with NTLM.
      mvSendZero();
      outcome.retryWithNtlm = firstAttempt;
      return outcome;
    }
    mvSendListEntry(spn);
  }
  SecContext context(SecContext::Role::Acceptor, package);
  const auto deadline = std::chrono::steady_clock::now() + kTokenExchangeTime;
  for (int step = 0; step < kMaxTokenSteps; ++step) {
    if (step > 0 && std::chrono::steady_clock::now() > deadline) {
      gvLogText(kSecLogonDenied, "Could not authenticate client.", "The token exchange took too long.", source,
                kCatAuthentication);
      outcome.status = kSecLogonDenied;
      mvSendWord(outcome.status);
      return outcome;
    }
    const int32_t client = miRecvWord();
    if (client == kSecInternalError && firstAttempt) {
      outcome.retryWithNtlm = true;
      return outcome;
    }
    if (client < 0) {
      gvLogText(client, "Could not authenticate client.", "", source, kCatAuthentication);
      outcome.status = client;
      return outcome;
    }
    const int32_t length = miRecvWord();
    if (length < 0 || length > kMaxTokenBytes) {
      gvLogText(kSecInvalidToken, "Could not authenticate client.",
                "The client announced a token of " + std::to_string(length) + " bytes.", source, kCatAuthentication);
      outcome.status = kSecInvalidToken;
      mvSendWord(outcome.status);
      return outcome;
    }
    std::vector<uint8_t> in(static_cast<size_t>(length)), out;
    if (length > 0) mvRecvEncrypted(in.data(), length, 0);
    const SecContext::Step s = context.meStep(in, out);
    outcome.status = s == SecContext::Step::Complete   ? kSecOk
                     : s == SecContext::Step::Continue ? kSecContinueNeeded
                                                       : kSecLogonDenied;
    mvSendWord(outcome.status);
    if (s != SecContext::Step::Continue) break;
    mvSendWord(static_cast<int32_t>(out.size()));
    if (!out.empty()) zvSendEncrypted(out.data(), static_cast<int>(out.size()));
  }
  if (outcome.status == kSecContinueNeeded) {
    // The round limit: an exchange that does not end is refused.
    gvLogText(kSecLogonDenied, "Could not authenticate client.", "The token exchange did not end.", source,
              kCatAuthentication);
    outcome.status = kSecLogonDenied;
    return outcome;
  }
  if (outcome.status >= 0) {
    // The client's group identifiers: read and bounded; the account's own groups come
    // from this computer's account database.
    int i = 0;
    for (;; ++i) {
      const int32_t n = miRecvWord();
      if (n == 0) break;
      if (n < 0 || n > kMaxSidBytes || i >= kMaxSidBlocks)
        throw CWinSocketException(E_INVALIDARG, "A security identifier from the client is too long.", source, 0);
      uint8_t sid[kMaxSidBytes];
      mvRecvEncrypted(sid, n, 0);
    }
  }
  if (outcome.status == kSecOk) {
    outcome.principal = context.mzPeerName();
    outcome.account = context.mzLocalName();
  }
  return outcome;
}

HRESULT LoginConnectionWin::mhCheckAccount(const TokenOutcome& token, int right, std::string& account,
                                           const char* source) {
  account.clear();
  if (token.account.empty() && token.principal.empty()) return E_KESH_LOGIN_FAILED;
  AccountLists lists;
  const HRESULT opened = right == 0 && vaultName_.empty() ? E_INVALIDARG : ghReadAccountLists(vaultName_, right, lists);
  if (FAILED(opened)) return opened;
  LocalAccount local;
  if (!token.account.empty() && gbLookUpLocalAccount(token.account, local)) {
    // An account NSS knows: this computer's rules alone.
    account = token.account;
    mbIsGuestAccount(local);
    return gbIsAccountListed(local, lists, ComputerName::gzGetName()) ? S_OK : E_KESH_LOGIN_FAILED;
  }
  return mhCheckDirectoryAccount(token.principal, lists, account, source);
}

HRESULT LoginConnectionWin::mhCheckDirectoryAccount(const std::string& principal, const AccountLists& lists,
                                                    std::string& account, const char* source) {
  account.clear();
  const HRESULT resolved = ghResolvePrincipal(principal, account);
  if (resolved == kDirectoryNameNotUnique) {
    gvLogText(E_KESH_LOGIN_FAILED, "Login denied.",
              "The principal '" + principal + "' names several accounts of the directory.", source, kCatAuthentication);
    return E_KESH_LOGIN_FAILED;
  }
  if (FAILED(resolved)) {
    gvLogText(resolved, "Login failed unexpectedly.", "The directory could not be asked about '" + principal + "'.",
              source, kCatAuthentication);
    return E_KESH_LOGIN_FAILED;
  }
  if (account.empty()) {
    gvLogText(E_KESH_LOGIN_FAILED, "Login denied.",
              "The principal '" + principal + "' is no account of this computer or of the directory.", source,
              kCatAuthentication);
    return E_KESH_LOGIN_FAILED;
  }
  const HRESULT verdict = ghCheckDirectoryAccount(account, lists);
  if (verdict == E_FAIL)
    logUnexpected("The directory could not be asked whether '" + account + "' is an allowed account.");
  return verdict == S_OK ? S_OK : E_KESH_LOGIN_FAILED;
}

void LoginConnectionWin::mvAuthServerSide(int right) {
  const char* source = "LoginConnectionWin::mvAuthServerSide";
  mvSetResult(E_KESH_LOGIN_FAILED);
  tokenAccount_.clear();
  mvSendWord(8);
  const TokenSettings settings = readTokenSettings();
  const std::string package = mzNegotiatePackage(settings.onlyKerberos);
  if (package.empty())
    throw CWinSocketException(E_KESH_NO_SECPKG_FOUND, "Could not negotiate a security package with the client.", source,
                              0);
  HRESULT check = E_KESH_LOGIN_FAILED;
  std::string account;
  try {
    const std::string spn = !settings.spn.empty() ? settings.spn : hostServiceName();
    TokenOutcome t = mvExchangeTokens(package, true, settings.kerberos, spn, source);
    if (t.retryWithNtlm) t = mvExchangeTokens("NTLM", false, false, {}, source);
    if (t.status == kSecOk) {
      check = mhCheckAccount(t, right, account, source);
      tokenAccount_ = account;
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction(source);
    std::string text = e.mzGetErrorText();
    if (text.size() > 200) text.resize(200);
    gvLogText(e.mhGetCode(), text, "", e.mzGetFunction(), kCatAuthentication);
    check = E_KESH_LOGIN_FAILED;
  }
  if (check == S_OK) {
    checked_ = CheckedPassword{account, account, S_OK};
    mvSetResult(right == 0 ? mhGetSqlCredentials() : S_OK);
  } else {
    mvSetResult(check < 0 && check != E_KESH_LOGIN_FAILED && check != E_INVALIDARG ? check : E_KESH_LOGIN_FAILED);
  }
}

void LoginConnectionWin::mvAuthListingClient(ListingRequest& request, const char* source,
                                             const std::function<HRESULT(ListingRequest&, std::string&)>& listing,
                                             std::string& answer) {
  HRESULT result = E_FAIL;
  HRESULT remembered = 0;  // an access failure of the first attempt's listing
  bool ntlm = false, first = true, listed = false;
  auto accessFailure = [](HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_DS_OPERATIONS_ERROR) || hr == E_ACCESSDENIED;
  };
  mvSendWord(8);
  const TokenSettings settings = readTokenSettings();
  // At most two attempts: the negotiated package, then NTLM.
  for (;;) {
    std::string package = "NTLM";
    if (!ntlm) {
      package = mzNegotiatePackage(settings.onlyKerberos);
      if (package.empty())
        throw CWinSocketException(E_KESH_NO_SECPKG_FOUND, "Could not negotiate a security package with the client.",
                                  source, 0);
    }
    bool again = false;
    try {
      const TokenOutcome t =
          mvExchangeTokens(package, !ntlm, !ntlm, ntlm ? std::string() : listingServiceName(settings.kerberos), source);
      if (t.retryWithNtlm && !ntlm) {
        again = true;
      } else if (t.status < 0) {
        gvLogText(t.status, "Could not perform operation.", "", source, kCatAuthentication);
        result = E_FAIL;
      } else if (t.status == kSecOk) {
        std::string account;
        listed = mhCheckAccount(t, 0, account, source) == S_OK;
        answer.clear();
        const HRESULT value = listing(request, answer);
        if (value < 0 && first) {
          if (accessFailure(value)) remembered = value;
          again = true;
        } else if (value < 0 && remembered != 0) {
          throw CWinSocketException(HRESULT_FROM_WIN32(ERROR_DS_OPERATIONS_ERROR), "", source, 0);
        } else {
          result = value;
        }
      }
    } catch (CWinSocketException& e) {
      e.mvSetFunction(source);
      std::string text = e.mzGetErrorText();
      if (text.size() > 200) text.resize(200);
      gvLogText(e.mhGetCode(), text, "", source, kCatAuthentication);
      result = remembered;
      if (accessFailure(remembered)) throw CWinSocketException(remembered, "", source, 0);
      again = false;
    }
    if (!again || ntlm) break;
    ntlm = true;
    first = false;
  }
  if (result == 1)
    result = E_KESH_LOGIN_FAILED;
  else if (result >= 0)
    result = listed ? mhGetSqlCredentials() : E_KESH_LOGIN_FAILED;
  mvSetResult(result);
}

void LoginConnectionWin::mvAuthSimple() {
  // The record's domain field names the account's domain, as in the control log-in.
  mzDomain = record_.mzGetDomain();
  mvAuthSimple(0);
}

void LoginConnectionWin::mvAuthServerSide() { mvAuthServerSide(0); }

bool LoginConnectionWin::mbAuthenticated() const { return checked_ && checked_->verdict == S_OK; }

std::string LoginConnectionWin::mzRefusedCheckReason() const {
  if (!checked_ || checked_->verdict == S_OK) return {};
  if (!checked_->ran)
    return "the password was not checked: the account failed too many log-ins lately and waits for its next try";
  if (checked_->verdict != E_KESH_LOGIN_FAILED)
    return checked_->local && !checked_->refusal.empty() ? checked_->refusal : "the password could not be checked";
  if (!checked_->local)
    return "the realm did not accept the password (a wrong password, or a principal it does not know)";
  if (!checked_->known) return "this computer has no account of that name";
  return checked_->refusal.empty() ? "the password was wrong for that account" : checked_->refusal;
}

namespace {

std::mutex hookLock;
std::function<void(const std::string&)> userCheckHook;

void runUserCheckHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(hookLock);
    hook = userCheckHook;
  }
  if (hook) hook(name);
}

}  // namespace

void gvSetUserCheckHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(hookLock);
  userCheckHook = std::move(hook);
}

namespace {

// Whether a name NSS does not know is a directory account on the lists
// (ghIsDirectoryNameListed); a directory that cannot be asked is logged and counts as
// "no": the name stays among those the check could not confirm.
bool isListedDirectoryName(const std::string& name, const AccountLists& lists, const char* source,
                           const std::function<void()>& beforeDirectory = {}) {
  const HRESULT listed = ghIsDirectoryNameListed(name, lists, beforeDirectory);
  if (FAILED(listed))
    gvLogText(listed, "The directory could not be asked whether '" + name + "' is an allowed account.", "", source,
              kCategoryAuthentication);
  return listed == S_OK;
}

}  // namespace

bool LoginConnectionWin::gbIsAllowedUser(const std::string& vaultName, const std::string& userName,
                                         const std::function<void()>& beforeDirectory) {
  if (isAdminName(userName)) return true;
  AccountLists lists;
  if (FAILED(ghReadAccountLists(vaultName, 0, lists))) return false;
  return gbIsNameOnAccountLists(userName, lists, ComputerName::gzGetName()) ||
         isListedDirectoryName(userName, lists, "LoginConnectionWin::gbIsAllowedUser", beforeDirectory);
}

std::string gsGetQualifiedAccountName(const std::string& account) {
  const std::string computer = ComputerName::gzGetName();
  std::string domain, name;
  bool hasDomain = false;
  splitAccountName(account, domain, name, hasDomain);
  if (name.empty() || !gbIsThisComputer(domain, computer)) return {};
  LocalAccount user;
  if (gbLookUpLocalAccount(name, user)) return computer + "\\" + user.name;
  std::vector<char> buf(65536);
  ::group gr{};
  ::group* found = nullptr;
  const int rc = plat::onForeignStack([&] { return ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found); });
  if (rc == 0 && found) return computer + "\\" + found->gr_name;
  return {};
}

bool gbIsGuestSid(const std::string& sid) {
  if (!plat::asciiStartsWithNoCase(sid, "S-1-5-21-")) return false;
  const size_t dash = sid.rfind('-');
  return sid.substr(dash) == "-501";
}

bool LoginConnectionWin::mbIsGuestAccount(const LocalAccount& account) {
  if (!gbIsGuestSid(account.sid)) return false;
  if (UserInterface* ui = gpoGetUserInterface())
    ui->mvLogWarning(
        E_KESH_ARCHIVE_LOGIN_FAILED,
        "User login using Guest account. Intended?\nThis can happen in the following cases.\n\n1. The user really "
        "logged in using the Guest account. This is not recommended.\n\n2. This computer allows anonymous login and "
        "the user entered an invalid username and/or password.\n\n3. The user tried to login using a local account "
        "and the security option \"Network access: Sharing and security model for local accounts\" is set to \"Guest "
        "only\". This setting can be changed in \"Local Security Settings\" under \"Local Policies->Security "
        "Options\". The settings are in the folder \"Administrative Tools\" in the control panel.\n\nNote that this "
        "is only an attempt to login as Guest. If the Guest account doesn't have any access, this login will fail.",
        "LoginConnectionWin::mbIsGuestToken", kCategoryAuthentication);
  return true;
}

bool LoginConnectionWin::mvUserExists(const std::string& name, bool includeGroups, int kind) {
  if (name.empty()) return false;
  if (isAdminName(name)) return true;
  AccountLists lists;
  if (FAILED(ghReadAccountLists(vaultName_, kind, lists)))
    throw CWinSocketException(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for Windows users.",
                              "LoginConnectionWin::mvUserExists", 0);
  if (!includeGroups) lists.groups.clear();
  return gbIsNameOnAccountLists(name, lists, ComputerName::gzGetName()) ||
         isListedDirectoryName(name, lists, "LoginConnectionWin::mvUserExists");
}

void LoginConnectionWin::mvUserExists() {
  mvSetResult(1);
  if (mvUserExists(record_.mzGetUserName(), true, 0)) mvSetResult(0);
}

void LoginConnectionWin::mvSendClientStatus(int32_t status) {
  try {
    mvSendWord(status);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("LoginConnectionWin::mvSendClientStatus");
    throw;
  }
}

StatusWords::StatusWords(LoginConnectionWin& connection, int32_t word, std::atomic<bool>& running)
    : connection_(connection), running_(running) {
  running_.store(true);
  thread_ = std::thread([this, word] {
    try {
      do {
        std::this_thread::sleep_for(kStatusInterval);
        connection_.mvSendClientStatus(word);
      } while (running_.load());
    } catch (const CWinSocketException&) {
      // the client is gone or stopped reading: the request's own next send tells
    } catch (...) {
      plat::reportCaughtException("status words of a log-in request");
    }
  });
}

StatusWords::~StatusWords() { mvStop(); }

void StatusWords::mvStop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void LoginConnectionWin::mvUsersExist(std::vector<std::string>& names) {
  const std::string computer = ComputerName::gzGetName();
  if (!mbIncludeGroups) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) {
                                 runUserCheckHook(n);
                                 return mvUserExists(n, false, 0);
                               }),
                names.end());
  } else {
    // The lists once for every name; a key that cannot be opened fails the request
    // before any status goes out.
    AccountLists lists;
    if (FAILED(ghReadAccountLists(vaultName_, 0, lists)))
      throw CWinSocketException(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for Windows users.",
                                "LoginConnectionWin::mvUserExists", 0);
    tbb::concurrent_vector<std::string> passed;
    {
      StatusWords status(*this, E_ZLC_WAIT, mbStatusRunning);
      tbb::task_group_context context;
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, names.size()),
          [&](const tbb::blocked_range<size_t>& range) {
            for (size_t i = range.begin(); i != range.end(); ++i) {
              if (context.is_group_execution_cancelled()) return;
              const std::string& name = names[i];
              runUserCheckHook(name);
              if (isAdminName(name) || gbIsNameOnAccountLists(name, lists, computer) ||
                  isListedDirectoryName(name, lists, "LoginConnectionWin::mvUsersExist"))
                passed.push_back(name);
              // A cancelled request answers no name (cleared below): start no further check.
              if (mbCancel.load()) context.cancel_group_execution();
            }
          },
          context);
      status.mvStop();
    }
    mvSendClientStatus(0);
    if (mbCancel.load()) {
      passed.clear();
      names.clear();
    }
    std::set<std::string, plat::CaselessLess> allowed(passed.begin(), passed.end());
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return allowed.count(n) > 0; }),
                names.end());
  }
  if (!names.empty() && !mbCancel.load()) {
    AccountLists lists;
    if (SUCCEEDED(ghReadAccountLists(vaultName_, 0, lists)))
      for (const std::string& g : lists.groups) names.push_back("*" + g);
  }
}

void gvLocalGroupMembers(const std::string& group, std::vector<std::string>& users, size_t limit) {
  std::vector<std::string> names;
  if (!gbLocalGroupMemberNames(group, names, limit) || names.empty()) return;
  const std::string computer = ComputerName::gzGetName();
  for (const std::string& n : names) users.push_back(computer + "\\" + n);
}

void LoginConnectionWin::mvGetUsers(bool withSecondLine) {
  AccountLists lists;
  if (vaultName_.empty() || FAILED(ghReadAccountLists(vaultName_, 0, lists))) {
    mvSendZero();
    return;
  }
  auto shortName = [](const std::string& entry) {
    const size_t cut = entry.find('\\');
    return cut == std::string::npos ? entry : entry.substr(cut + 1);
  };
  std::vector<std::string> users{settings::kAdministrator.value}, accounts;
  for (const std::string& u : lists.users) users.push_back(shortName(u));
  accounts = users;
  std::vector<std::string> groups = lists.groups;
  for (const std::string& g : lists.localGroups) {
    std::vector<std::string> members;
    gvLocalGroupMembers(shortName(g), members);
    for (const std::string& m : members) {
      accounts.push_back(m);
      users.push_back(shortName(m));
    }
  }
  std::set<std::string, plat::CaselessLess> written;
  for (size_t i = 0; i < users.size(); ++i) {
    if (!written.insert(users[i]).second) continue;
    if (!withSecondLine) {
      mvSendListEntry(users[i]);
      continue;
    }
    const std::string& account = accounts[i];
    std::string second;
    if (account.find('\\') != std::string::npos) {
      bool local = false;
      second = gzGetFullName(account, &local);
      if (second.empty() && !local) second = "\\" + account;
    } else {
      second = "\\" + account;
    }
    mvSendListEntry(users[i], second);
  }
  for (const std::string& g : groups) {
    // A group record: a 16-bit zero, the name, a 16-bit zero.
    const std::vector<uint8_t> name = plat::toUtf16le(plat::utf8ToUtf16(g));
    std::vector<uint8_t> record(2, 0);
    record.insert(record.end(), name.begin(), name.end());
    record.push_back(0);
    record.push_back(0);
    mvSendWord(static_cast<int32_t>(record.size()));
    zvSendEncrypted(record.data(), static_cast<int>(record.size()));
  }
  mvSendZero();
}
