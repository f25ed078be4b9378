/*
 * Carries one client conversation about users over an encrypting socket, and gives the answers
 * that derived login kinds inherit when they don't override an operation. Data arrives as fixed
 * records, counted blocks or list entries, and the login record travels back whole as the result.
 * Conversations handed from one object to another share the socket and its keys. A password check
 * takes a turn, runs, and ends that turn with its outcome; a noted outcome is later turned into a
 * delay. That order matters, because the turn and the noted outcome are kept in the object between
 * the calls.
 */
#include "login/LoginConnection.h"

#include <string.h>  // explicit_bzero

#include <mutex>
#include <utility>

#include "Blob.h"
#include "Connections.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "SecMech.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultName.h"
#include "login/LoginKinds.h"
#include "login/LoginThrottle.h"
#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

// The account under which guesses of a vault's SQL login take their turns (a user of
// that very name would only share its turns).
const std::string kSqlLoginTurnPrefix = "<SQL login of vault> ";

// Only 0 stands for the default: 0 becomes 60, while 5 stays 5.
int effectiveTimeout(int seconds) { return seconds == 0 ? LoginConnection::kDefaultTimeout : seconds; }

// Runs a wire step; a socket failure gets the step's name in front of its chain.
template <class F>
void wireStep(const char* name, F&& step) {
  // The bare rethrow passes on the same exception object, so nested steps each add their name: a
  // failed write inside mvSendData is marked by zvSendEncrypted first and by mvSendData after it.
  // Other exception types pass through unmarked.
  try {
    step();
  } catch (CWinSocketException& e) {
    e.mvSetFunction(name);
    throw;
  }
}

}  // namespace

LoginConnection::LoginConnection() : socket_(std::make_shared<CryptSocket>()) {}

LoginConnection::LoginConnection(SOCKET handle, const std::string& vaultName)
    : socket_(std::make_shared<CryptSocket>()), vaultName_(vaultName) {
  // With INVALID_SOCKET the new socket object simply stays without a handle.
  if (handle != INVALID_SOCKET) socket_->mvSetHandle(handle);
}

LoginConnection::LoginConnection(std::shared_ptr<CryptSocket> socket, const std::string& vaultName)
    : socket_(std::move(socket)), vaultName_(vaultName) {}

LoginConnection::~LoginConnection() {
  // The handle belongs to the request's connection: only this object's reference to
  // the socket state goes.
  plat::wipeSecret(userListText_);
}

// The record is copied by value, so later changes to it stay in one object, while the socket is
// shared. A taken turn, a noted attempt and a pending system delay are not carried over, so the
// delay must be asked of the object that ran the check.
void LoginConnection::mvCopyFrom(const LoginConnection& other) {
  record_ = other.record_;
  if (&other != this) {
    userListText_ = other.userListText_;
    vaultName_ = other.vaultName_;
    socket_ = other.socket_;
  }
}

void LoginConnection::mvInitSecurityServer() {
  wireStep("LoginConnection::mvInitSecurityServer", [&] { socket_->mvInitServer(); });
}

bool LoginConnection::mbSendServerKey() {
  bool sent = false;
  wireStep("LoginConnection::mvInitSecurityServer", [&] { sent = socket_->mbSendServerKey(); });
  return sent;
}

void LoginConnection::mvReceiveClientKey() {
  wireStep("LoginConnection::mvInitSecurityServer", [&] { socket_->mvReceiveClientKey(); });
}

int32_t LoginConnection::miRecvWord() {
  uint8_t b[4];
  mvRecvEncrypted(b, 4, 0);
  return plat::loadLittleEndian<int32_t>(b);
}

void LoginConnection::mvSendWord(int32_t value) {
  uint8_t b[4];
  plat::storeLittleEndian(b, value);
  zvSendEncrypted(b, 4);
}

std::string LoginConnection::mzNegotiatePackage(bool onlyKerberos) {
  std::string accepted;
  for (const std::string& package : gaSecurityPackages(onlyKerberos)) {
    mvSendListEntry(package);
    // Each offer must be answered before the next is sent: 0 accepts, any other number moves on to
    // the next package.
    if (miRecvWord() == 0) {
      accepted = package;
      break;
    }
  }
  // Sent after an acceptance too, so the offer closes the same way whether or not a package was
  // chosen.
  mvSendZero();
  return accepted;
}

void LoginConnection::zvSendEncrypted(const void* bytes, int count) {
  wireStep("LoginConnection::zvSendEncrypted", [&] { socket_->miWrite(bytes, count, kDefaultTimeout); });
}

void LoginConnection::mvRecvEncrypted(void* buffer, int count, int timeoutSeconds) {
  wireStep("LoginConnection::mvRecvEncrypted",
           [&] { socket_->mvRead(buffer, count, effectiveTimeout(timeoutSeconds)); });
}

void LoginConnection::mvSendData(const Blob& blob) {
  wireStep("LoginConnection::mvSendData", [&] {
    const int32_t length = static_cast<int32_t>(blob.miGetLength());
    zvSendEncrypted(&length, sizeof length);
    // An empty blob is sent as its length 0 alone; mvRecvData likewise reads nothing more after a
    // 0.
    if (length > 0) zvSendEncrypted(blob.mpGetData(), length);
  });
}

void LoginConnection::mvRecvData(Blob& blob) {
  wireStep("LoginConnection::mvSendData", [&] {
    int32_t length = 0;
    mvRecvEncrypted(&length, sizeof length, 0);
    // The length comes from the client, so it is checked before any memory is reserved for it:
    // 1048576 is still accepted, 1048577 and -1 are refused.
    if (length < 0 || length > kMaxLoginDataBlock)
      throw CWinSocketException(E_INVALIDARG, "Invalid data block length received.", "LoginConnection::mvRecvData", 0);
    uint8_t* room = blob.mpReserve(static_cast<uint32_t>(length));
    if (length > 0) mvRecvEncrypted(room, length, 0);
    // The length is set only once the bytes have arrived, so a read that fails leaves this step
    // undone. Position 0 then lets the content be read from its start.
    blob.mvSetLength(static_cast<uint32_t>(length));
    blob.mvSetPosition(0);
  });
}

void LoginConnection::mvSendListEntry(const std::string& text, const std::optional<std::string>& second) {
  std::string entry = second ? text + "\n" + *second : text;
  // The terminating zero is counted, so "ab" gives 6 bytes and "ab" with "cd" gives 12, the line
  // feed included. Even an empty text has a count of 2, which keeps it distinct from the 0 that
  // ends a list.
  std::vector<uint8_t> bytes = plat::toUtf16le(entry, true);
  std::vector<uint8_t> frame(4 + bytes.size());
  plat::storeLittleEndian<int32_t>(frame.data(), static_cast<int32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
  zvSendEncrypted(frame.data(), static_cast<int>(4));
  zvSendEncrypted(frame.data() + 4, static_cast<int>(bytes.size()));
}

void LoginConnection::mvSendZero() {
  const int32_t zero = 0;
  zvSendEncrypted(&zero, sizeof zero);
}

void LoginConnection::mvSendLoginStruct() {
  wireStep("LoginConnection::mvSendLoginStruct",
           [&] { zvSendEncrypted(record_.mpGetData(), static_cast<int>(LoginStruct::kSize)); });
}

void LoginConnection::mvRecvLoginStruct(int timeoutSeconds) {
  wireStep("LoginConnection::mvRecvLoginStruct",
           [&] { mvRecvEncrypted(record_.mpGetData(), static_cast<int>(LoginStruct::kSize), timeoutSeconds); });
}

// The base answers: an empty text or list, or "not implemented" in the record.
void LoginConnection::mvGetUserFullNameServerSide() { mvSendZero(); }
void LoginConnection::mvAuthSimple() { mvSetResult(E_NOTIMPL); }
void LoginConnection::mvAuthServerSide() {
  // No token log-in here: the result says so whatever the client put into the record,
  // and the 0 tells the client that no token exchange follows.
  mvSetResult(E_NOTIMPL);
  mvSendZero();
}
void LoginConnection::mvGetGroupsServerSide(Blob&) { mvSendZero(); }
void LoginConnection::mvGetWinUsersExServerSide(Blob&) { mvSendZero(); }
void LoginConnection::mvGetWinUsersEx2ServerSide(Blob&) { mvSendZero(); }
void LoginConnection::mvGenerateUsersThumbnails(Blob&) { mvSendZero(); }
void LoginConnection::mvGetUserGroupsServerSide(Blob&) { mvSendZero(); }
void LoginConnection::mvGetGroupDomainServerSide(Blob&) { mvSendZero(); }
void LoginConnection::mvGetUsers(bool) { mvSendZero(); }
void LoginConnection::mvAddUser() { mvSetResult(E_NOTIMPL); }
void LoginConnection::mvRemoveUser() { mvSetResult(E_NOTIMPL); }
void LoginConnection::mvUserExists() { mvSetResult(E_NOTIMPL); }
// The list is left as it came; only the record's result tells that nothing was filtered.
void LoginConnection::mvUsersExist(std::vector<std::string>&) { mvSetResult(E_NOTIMPL); }
void LoginConnection::mvGetWindowsUserServerSide(Blob&) { mvSendZero(); }

HRESULT LoginConnection::mhGetSqlCredentials() {
  std::string user, password;
  const HRESULT hr = ghReadSqlCredentials(vaultName_, user, password);
  if (SUCCEEDED(hr)) {
    // The record is touched only after a successful read, so a failure leaves both fields as they
    // were. The local password is wiped either way.
    mvSetSqlUserName(user);
    mvSetSqlPassword(password);
  }
  plat::wipeSecret(password);
  return hr;
}

bool LoginConnection::mhVerifySqlCredentials() {
  std::string clientUser = record_.mzGetDomain();
  std::string clientPassword = record_.mzGetSqlPassword();
  std::string user, password;
  // A guess of the vault's SQL login is a password check too: it takes a turn of the
  // vault's SQL login, without waiting (its callers hold the request lock).
  const bool turn = mbTakeCheckTurn(kSqlLoginTurnPrefix + vaultName_, 0);
  const HRESULT hr = turn ? ghReadSqlCredentials(vaultName_, user, password) : E_KESH_LOGIN_FAILED;
  bool ok = false;
  if (SUCCEEDED(hr)) {
    // The record holds at most 127 units of the password.
    LoginStruct bounded;
    // The vault's password takes the same path through a record field as when mhGetSqlCredentials
    // hands it out, so both sides are bounded alike. With a password of 130 plain letters, the
    // comparison uses the 127 that the field can hold.
    bounded.mvSetText(LoginStruct::Field::SqlPassword, password);
    std::string handedOut = bounded.mzGetSqlPassword();
    ok = clientUser == user && clientPassword == handedOut;
    plat::wipeSecret(handedOut);
  }
  // Ends the turn directly instead of through mvNoteLoginAttempt, so this check leaves no attempt
  // for mdwTakeLoginDelay and does not run the attempt hook.
  if (turn) mvEndCheckTurn(ok ? S_OK : E_KESH_LOGIN_FAILED);
  plat::wipeSecret(password);
  plat::wipeSecret(clientPassword);
  record_.mvClearText(LoginStruct::Field::Domain);
  record_.mvClearText(LoginStruct::Field::SqlPassword);
  return ok;
}

void LoginConnection::mvStorePrivateData(const std::string& name, const std::string& secret) {
  // Only plat::ComError is translated, keeping its result code; other exceptions leave unchanged.
  // The new text names neither the secret nor its name.
  try {
    gvStorePrivateData(name, secret);
  } catch (const plat::ComError& e) {
    throw CWinSocketException(e.Error(), "Could not store private data in the LSA.",
                              "LoginConnection::mvStorePrivateData", 0);
  }
}

namespace {

std::mutex attemptHookLock;
// Shared ownership lets a running call keep its function alive while another thread replaces the
// hook. Read and write this pointer only under attemptHookLock.
std::shared_ptr<std::function<void(const std::string&, HRESULT)>> attemptHook;

}  // namespace

void gvSetLoginAttemptHook(std::function<void(const std::string& userName, HRESULT result)> hook) {
  std::lock_guard<std::mutex> hold(attemptHookLock);
  // An empty function is stored as a null pointer, because mvNoteLoginAttempt tests only the
  // pointer and calling an empty std::function would throw.
  attemptHook = hook ? std::make_shared<std::function<void(const std::string&, HRESULT)>>(std::move(hook)) : nullptr;
}

std::string LoginConnection::mzPeerKey() const {
  return socket_ ? Connections::mzPeerBoundKey(socket_->miGetHandle()) : std::string();
}

bool LoginConnection::mbTakeCheckTurn(const std::string& userName, DWORD longestWaitMs) {
  // Forgets a turn left from an earlier check, so that mvEndCheckTurn cannot end it with this
  // check's outcome.
  turn_.reset();
  const std::string address = Connections::mzPeerBoundKey(socket_->miGetHandle());
  if (address.empty()) return true;  // no peer on the network
  if (aheadTurn_) {
    // The check runs again after the conversation's pause: the turn it took then.
    LoginThrottle::Turn turn = std::move(*aheadTurn_);
    aheadTurn_.reset();
    // The kept turn serves only the same account, compared without regard to letter case, from the
    // same address. Otherwise the code goes on to ask for a new turn.
    if (turn.account == plat::foldCase(userName) && turn.address == address) {
      const uint64_t now = plat::clock().monotonicMs();
      // Waits out whatever is left if the check resumes early: due at 13000 and resumed at 12900,
      // it waits 100 ms more.
      if (aheadDue_ > now) plat::waitForAnyOnClock({}, static_cast<DWORD>(aheadDue_ - now));
      turn_ = std::move(turn);
      return true;
    }
  }
  if (pauseForTurns_) {
    const uint64_t now = plat::clock().monotonicMs();
    LoginThrottle::Turn turn = LoginThrottle::instance().moTakeTurn(userName, address, now, longestWaitMs);
    if (!turn.admitted) return false;
    if (turn.waitMs == 0) {
      turn_ = std::move(turn);
      return true;
    }
    const DWORD wait = turn.waitMs;
    // The due time is stored before the throw, since the repeated check relies on it: taken at
    // 10000 with a wait of 3000, the turn is due at 13000. The caller must repeat the check on
    // this same object, which holds the turn.
    aheadDue_ = now + wait;
    aheadTurn_ = std::move(turn);
    throw TurnAhead{wait};
  }
  std::unique_lock<std::mutex>* lock = releasedWhileWaiting_;
  bool released = false;
  LoginThrottle::Turn turn = LoginThrottle::instance().moAwaitTurn(
      userName, address,
      [&] {
        // Unlocks only a lock that is really held, and records that, so the second callback takes
        // it again only if this call let it go. State guarded by that lock may have changed by the
        // time this returns.
        if (lock && lock->owns_lock()) {
          lock->unlock();
          released = true;
        }
      },
      [&] {
        if (released) lock->lock();
      },
      longestWaitMs);
  if (!turn.admitted) return false;
  turn_ = std::move(turn);
  return true;
}

void LoginConnection::mvEndCheckTurn(HRESULT result) {
  if (!turn_) return;
  LoginThrottle::instance().mvEndTurn(*turn_, result, plat::clock().monotonicMs());
  // Clearing the turn makes a second call do nothing, so one check is not counted twice.
  turn_.reset();
}

void LoginConnection::mvNoteLoginAttempt(const std::string& userName, HRESULT result) {
  lastAttempt_.emplace(userName, result);
  mvEndCheckTurn(result);
  std::shared_ptr<std::function<void(const std::string&, HRESULT)>> hook;
  {
    std::lock_guard<std::mutex> hold(attemptHookLock);
    // Copied under the lock but called after it is released, so a slow hook does not block others
    // and a hook may itself call gvSetLoginAttemptHook.
    hook = attemptHook;
  }
  if (hook) (*hook)(userName, result);
}

DWORD LoginConnection::mdwTakeLoginDelay() {
  // Both the system delay and the noted attempt are consumed here, so a second call without a new
  // check returns 0.
  const DWORD system = std::exchange(systemFailDelayMs_, 0);
  if (!lastAttempt_) return system;
  std::pair<std::string, HRESULT> attempt = std::move(*lastAttempt_);
  lastAttempt_.reset();
  // The attempt is recorded even when the system delay wins. The two delays are not added: 1000
  // from the throttle and 2500 from the system give 2500.
  const DWORD delay = std::max(LoginThrottle::instance().mdwRecord(attempt.first, attempt.second), system);
  // When the wait hook reports that it dealt with the delay, the caller gets 0 and does not wait
  // as well.
  return delay && LoginThrottle::gbRunWaitHook(attempt.first, delay) ? 0 : delay;
}

void LoginConnection::mvThrottleLogin() {
  if (const DWORD delay = mdwTakeLoginDelay()) plat::sleepMs(delay);
}

LoginKind geChooseLoginKind(const std::string& userName, int32_t connectType) {
  if (userName.empty()) return LoginKind::kEmptyName;
  // Tested before the connect type, so "admin" goes to the own users even in a vault set to
  // Windows or directory log-in.
  if (isAdminName(userName)) return LoginKind::kOwnUsers;
  switch (settings::geConnectKind(static_cast<DWORD>(connectType))) {
    case settings::ConnectKind::kOwnAndWindows:
      return LoginKind::kOwnUsersOrWindows;
    case settings::ConnectKind::kOwn:
      return LoginKind::kOwnUsers;
    case settings::ConnectKind::kWindows:
      return LoginKind::kWindows;
    case settings::ConnectKind::kDirectory:
      return LoginKind::kLdap;
    case settings::ConnectKind::kNone:
      break;
  }
  // Reached for kNone, and also for a value that matches no case above.
  return LoginKind::kBase;
}
