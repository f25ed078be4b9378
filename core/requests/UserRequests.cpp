// The requests without a file: the log-in, user and notification requests. Each served
// request answers a plain status word 0 first; the user requests then hold a log-in
// conversation (its own key exchange on the control socket, the 1552-byte log-in record
// and data blocks encrypted) with the kind of user store the vault's connect type
// chooses.
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "Blob.h"
#include "CWinSocketException.h"
#include "PeerWait.h"
#include "Registry.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionWin.h"
#include "login/LoginFailureLines.h"
#include "login/LoginKinds.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "requests/RequestConnection.h"
#include "requests/UserRequests.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

// The process-wide lock of user requests (the notification requests take it for the
// registry's changes too): the changes of the own users (an addition writes a new
// secret, switches the user's value to it, hands the users file to the vault's other
// servers and removes the old secret) run one at a time, and the listings
// and checks read the users between them. No socket is read or written under it: a
// request reads the client's bytes (key exchange, record, data blocks) and sends its
// status word before it takes the lock, and what it answers under the lock is held and
// sent once the lock is let go (LockedWork), so a client that stops sending or reading
// holds its own conversation only. A log-in does not take it: its password check reads
// one user's value and secret (an addition switches the value in one write) and its
// other reads are settings; under the lock it would wait for an addition's replication.
// The delay after repeated failed log-ins is never taken under it.
std::mutex& grRequestLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

namespace {

// Work under the request lock whose answer goes out after it: from the start the
// conversation's writes are held (CWinSocket::mvHoldWrites on the log-in socket that the
// kinds share), and mvRelease lets go of the lock and sends them. A request that fails
// meanwhile drops them with its conversation.
class LockedWork {
 public:
  explicit LockedWork(LoginConnection& conversation) : socket_(conversation.mrGetSocket()), lock_(grRequestLock()) {
    socket_.mvHoldWrites();
  }
  ~LockedWork() {
    if (lock_.owns_lock()) lock_.unlock();
    socket_.mvDropHeldWrites();
  }
  LockedWork(const LockedWork&) = delete;
  LockedWork& operator=(const LockedWork&) = delete;

  // Lets go of the lock and sends what was written under it; writes go out at once from
  // then on. Nothing happens a second time.
  void mvRelease() {
    if (lock_.owns_lock()) lock_.unlock();
    if (socket_.mbHoldsWrites()) socket_.mvSendHeldWrites(LoginConnection::kDefaultTimeout);
  }
  // The lock itself, for a wait that lets it go and takes it again (the held writes stay
  // held meanwhile).
  std::unique_lock<std::mutex>* mpGetLock() { return &lock_; }

 private:
  CryptSocket& socket_;
  std::unique_lock<std::mutex> lock_;
};

// Seconds that the connect-type request waits for the client's record
// (settings::kGetConnectTypeTimeoutOverride, read once; its default outside its bounds).
int connectTypeTimeout() {
  static const int seconds =
      static_cast<int>(settings::guiReadMachineDwordOr(settings::kGetConnectTypeTimeoutOverride));
  return seconds;
}

// A set of names without regard to letter case, as the users-exist request builds it.
using Caseless = plat::CaselessLess;

// A kind that may wait on a directory runs without the request lock, which other
// clients' requests wait for.
void releaseForDirectory(const LoginConnection& kind, LockedWork& work) {
  if (kind.runsWithoutRequestLock()) work.mvRelease();
}

}  // namespace

namespace {

// The users-exist checks that a cancel request may stop, by the transfer identifier of
// their request.
std::mutex cancelLock;
std::map<std::string, LoginConnection*> cancellable;

std::string guidKey(const GUID& guid) { return plat::guidToString(guid); }

// Registers a check for the time of its run; a second check under the same identifier
// is not registered (a cancel stops only the first).
class CancelRegistration {
 public:
  CancelRegistration(const GUID& guid, LoginConnection& connection) : key_(guidKey(guid)) {
    std::lock_guard<std::mutex> hold(cancelLock);
    registered_ = cancellable.emplace(key_, &connection).second;
  }
  ~CancelRegistration() {
    if (!registered_) return;
    std::lock_guard<std::mutex> hold(cancelLock);
    cancellable.erase(key_);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  std::string key_;
  bool registered_ = false;
};

}  // namespace

UserRequests::UserRequests(RequestConversation& conversation) : RequestHandler(conversation) {}

HRESULT UserRequests::mhGetConnectType(int32_t& connectType) {
  const std::string& vault = header_.mzGetVault();
  if (gzGetVaultType(vault) == "1") {
    connectType = static_cast<int32_t>(settings::kConnectTypeOwnUsers);
    return 0;
  }
  const HRESULT hr = ghReadConnectType(vault, connectType);
  if (hr == E_ZLC_VAULT_DOESNT_EXIST)
    mvLog(E_ZLC_VAULT_DOESNT_EXIST,
          "A client requested information about vault '" + vault +
              "', but the corresponding registry key was not found in the corvane registry section.",
          routineName(), 0);
  return hr;
}

void UserRequests::mvHandleGetConnectType() {
  inRoutine([&] {
    LoginConnection login(control_.miGetHandle(), header_.mzGetVault());
    LoginStruct& record = login.mrGetLoginStruct();
    control_.mvRead(record.mpGetData(), static_cast<int>(LoginStruct::kSize), connectTypeTimeout());
    int32_t type = 0;
    const HRESULT found = mhGetConnectType(type);
    record.mvSetResult(found);
    if (found >= 0) record.mvSetConnectType(type & kConnectTypeAnswerMask);
    control_.miWrite(record.mpGetData(), static_cast<int>(LoginStruct::kSize), 60);
  });
}

void UserRequests::mvCheckCaller(const LoginConnection& base, int32_t connectType,
                                 std::function<void(bool passed)> then) {
  std::shared_ptr<LoginConnection> kind = callerLoginKind(base, connectType, header_.mzGetVault());
  if (!kind) {
    then(false);
    return;
  }
  auto passed = std::make_shared<bool>(false);
  LoginConnection& checked = *kind;
  conversation_.mrPauses().mvCheckPassword(
      checked, [&checked, passed] { *passed = callerPasswordPasses(checked); },
      [kind, passed, then = std::move(then)] { then(*passed); });
}

namespace {
// The log-in's steps log under the name of its handler.
constexpr const char* kLoginSource = "UserRequests::mvHandleSimpleConnect";
}  // namespace

// The log-in's state across its pauses.
struct UserRequests::SimpleConnect {
  SimpleConnect(SOCKET socket, const std::string& vault) : base(socket, vault) {}
  LoginConnection base;
  std::unique_ptr<LoginConnection> kind;
  std::string user;
  std::string errorText;
  LoginConnection& answer() { return kind ? *kind : base; }
};

void UserRequests::mvHandleSimpleConnect() {
  auto login = std::make_shared<SimpleConnect>(miControlForHandOver(), header_.mzGetVault());
  LoginPauses& pauses = conversation_.mrPauses();
  // The server's key, then the client's key and record: their wait is the client's, and
  // with pauses allowed it holds no thread (the conversation is held until the client's
  // whole key frame has come, within the exchange's bound: a client that trickles it
  // holds no thread either).
  if (pauses.mbAllowed() && inRoutine(kLoginSource, [&] { return login->base.mbSendServerKey(); })) {
    pauses.mvPauseForPeer(static_cast<DWORD>(CryptSocket::kExchangeTimeout) * 1000, CryptSocket::kClientKeyFrame,
                          [this, login] { mvGoOnSimpleConnect(login, true); });
    return;
  }
  mvGoOnSimpleConnect(login, false);
}

void UserRequests::mvGoOnSimpleConnect(const std::shared_ptr<SimpleConnect>& login, bool keySent) {
  const int32_t op = header_.miGetOperation();
  const bool singlePoint = op == Op_SinglePointConnect || op == Op_SinglePointConnect2;
  LoginConnection& base = login->base;
  std::unique_ptr<LoginConnection>& kind = login->kind;
  std::string& user = login->user;
  // True when the password check goes on in a pause (it answers at its end).
  const bool paused = inRoutine(kLoginSource, [&] {
    // No request lock (see grRequestLock): the client's key and record come first, and a
    // client that stalls on them holds its own conversation only.
    if (keySent)
      base.mvReceiveClientKey();
    else
      base.mvInitSecurityServer();
    base.mvRecvLoginStruct();
    user = base.mrGetLoginStruct().mzGetUserName();
    int32_t type = 0;
    if (!singlePoint) mvSendClientStatus(0);
    if (singlePoint) {
      // The token log-in of the client's own account. The status word comes before the
      // record on every path: the client cannot tell an encrypted record from a word.
      if (isAdminName(user)) {
        base.mvSetResult(E_KESH_LOGIN_FAILED);
      } else if (mhGetConnectType(type) < 0 || (type & settings::kConnectSspi) == 0) {
        base.mvSetResult(E_ZLC_INVALID_OPERATION);
      } else {
        kind = gpoChooseLoginKind(type, LoginKindRule::WindowsFirst, header_.mzGetVault(), user);
        kind->mvCopyFrom(base);
        mhStepResult([&] { kind->mvAuthServerSide(); },
                     [&](const plat::ComError& e) {
                       kind->mvSetResult(e.Error());
                       login->errorText = e.Description();
                     });
      }
      mvSendClientStatus(0);
    } else if (user.empty()) {
      base.mvSetResult(E_KESH_LOGIN_FAILED);
    } else if (HRESULT found = mhGetConnectType(type); found < 0 && !isAdminName(user)) {
      base.mvSetResult(found);
    } else {
      // Own users serve "admin" always; every other user the kind of the vault's
      // connect type (the base object, E_NOTIMPL, when none is set).
      if (isAdminName(user))
        kind = ownUsersKind();
      else
        kind = gpoChooseLoginKind(type, LoginKindRule::AllowedWindows, header_.mzGetVault(), user);
      kind->mvCopyFrom(base);
      // A turn that lies ahead, and the delay after failures, pause the conversation
      // rather than hold its thread.
      conversation_.mrPauses().mvCheckPassword(
          *kind,
          [login] {
            inRoutine(kLoginSource, [&] {
              // A password check may wait (the system's delay after a wrong password, a
              // realm's KDC, a directory).
              mhStepResult([&] { login->kind->mvAuthSimple(); },
                           [&](const plat::ComError& e) {
                             login->kind->mvSetResult(e.Error());
                             login->errorText = e.Description();
                           });
            });
          },
          [this, login] { mvAnswerSimpleConnect(login); });
      return true;
    }
    return false;
  });
  if (paused) return;
  // The delay after repeated failures, outside every lock.
  conversation_.mrPauses().mvAfterLoginDelay(login->answer(), [this, login] { mvAnswerSimpleConnect(login); });
}

void UserRequests::mvAnswerSimpleConnect(const std::shared_ptr<SimpleConnect>& login) {
  const int32_t op = header_.miGetOperation();
  const char* source = kLoginSource;
  LoginConnection& answer = login->answer();
  HRESULT result = 0;
  inRoutine(source, [&] {
    answer.mvSendLoginStruct();
    if (op == Op_SimpleConnect2 || op == Op_SinglePointConnect2) {
      Blob extra;
      try {
        int32_t version = 0;
        try {
          version = RequestConnection::mlGetVaultVersion(header_.mzGetVault());
        } catch (const std::exception&) {
          version = 0;
        }
        // This server's id from the vault's kept database session (1 without one).
        int32_t serverId = 1;
        try {
          if (std::shared_ptr<SpArchiveRef> session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(header_.mzGetVault()))
            serverId = session->miGetServerId();
        } catch (const std::exception&) {
          serverId = 1;
        }
        extra << static_cast<uint32_t>(version) << static_cast<uint32_t>(2) << static_cast<uint32_t>(serverId);
      } catch (const std::exception&) {
        extra = Blob();
      }
      answer.mvSendData(extra);
    }
    result = answer.mrGetLoginStruct().mhGetResult();
  });
  const std::string& user = login->user;
  const std::string vault = header_.mzGetVault();
  if (result >= 0) {
    gvNoteClientProven();  // its waits go last when the server makes room
    mvLog(result, "User '" + user + "' logged in to vault '" + vault + "'.", source, 0);
  } else if (result == E_KESH_LOGIN_FAILED) {
    // A flood of wrong log-ins makes a line a minute per vault, with the count of the
    // others and the last one's address (LoginFailureLines).
    std::string summary;
    const std::string peer = answer.mzPeerKey();
    if (LoginFailureLines::instance().mbTake("vault log-in refused: " + vault, peer, summary))
      mvLog(result,
            "User '" + user + "' from " + peer + " failed to log in to vault '" + vault + "'." +
                (summary.empty() ? std::string() : "\n" + summary),
            source, 0);
  } else {
    throw CWinSocketException(result, "User '" + user + "' could not log in.\n" + login->errorText, source, 0);
  }
}

// Steps shared by the listing, add and remove requests: the conversation, the record
// and the status word (before the request lock), then the SQL check and the connect
// type. False when a check failed (the record's result says why; the caller sends the
// record).
void UserRequests::mvReadUserRequest(LoginConnection& base) {
  base.mvInitSecurityServer();
  base.mvRecvLoginStruct();
  mvSendClientStatus(0);
}

bool UserRequests::mbCheckUserRequest(LoginConnection& base, int32_t& connectType) {
  if (!base.mhVerifySqlCredentials()) {
    base.mvSetResult(E_ACCESSDENIED);
    return false;
  }
  if (HRESULT found = mhGetConnectType(connectType); found < 0) {
    base.mvSetResult(found);
    return false;
  }
  return true;
}

void UserRequests::mvHandleGetUsers() {
  inRoutine([&] {
    LoginConnection base(miControlForHandOver(), header_.mzGetVault());
    mvReadUserRequest(base);
    LockedWork work(base);
    int32_t type = 0;
    if (!mbCheckUserRequest(base, type)) {
      base.mvSendLoginStruct();
      work.mvRelease();
      return;
    }
    // Own users first, then system accounts, then the directory; none: an empty list.
    std::unique_ptr<LoginConnection> kind = gpoChooseLoginKind(type, LoginKindRule::OwnFirst, header_.mzGetVault(), {});
    if (!kind->isUserStore()) base.mvSetResult(E_ZLC_INVALID_OPERATION);
    kind->mvCopyFrom(base);
    releaseForDirectory(*kind, work);
    kind->mvSendLoginStruct();
    kind->mvGetUsers(header_.miGetOperation() == Op_GetUsersEx);
    work.mvRelease();
  });
}

void UserRequests::mvHandleAddUser() {
  inRoutine([&] {
    auto base = std::make_shared<LoginConnection>(miControlForHandOver(), header_.mzGetVault());
    mvReadUserRequest(*base);
    auto work = std::make_unique<LockedWork>(*base);
    // The record's SQL fields carry the acting user and its password for this request
    // (the administrator, or the user whose password changes): the vault's SQL login
    // alone never allows a change, as any client can ask for it.
    int32_t type = 0;
    if (HRESULT found = mhGetConnectType(type); found < 0) {
      base->mvSetResult(found);
      base->mvSendLoginStruct();
      work->mvRelease();
      return;
    }
    if (isAdminName(base->mrGetLoginStruct().mzGetUserName())) type = settings::kConnectTypeOwnUsers;
    if ((type & settings::kConnectAddOwnUsers) == 0) {
      // The administrator learns why from the log: the code alone does not name the bit.
      char bits[16], addBit[16], ownUsers[16];
      std::snprintf(bits, sizeof bits, "0x%02X", static_cast<unsigned>(type));
      std::snprintf(addBit, sizeof addBit, "0x%02X", static_cast<unsigned>(settings::kConnectAddOwnUsers));
      std::snprintf(ownUsers, sizeof ownUsers, "%u", static_cast<unsigned>(settings::kConnectTypeOwnUsers));
      mvLog(E_ZLC_INVALID_OPERATION,
            "Adding the own user '" + base->mrGetLoginStruct().mzGetUserName() + "' to vault '" + header_.mzGetVault() +
                "' (or changing its password) was refused: the vault's connect type " + bits + " lacks the bit " +
                addBit + " that allows adding own users (the vault key's " + settings::kConnectType.value +
                ", else the server key's " + settings::kDefaultConnectType.value + "; " + ownUsers +
                " is own users that may be added).",
            routineName(), 0);
      base->mvSetResult(E_ZLC_INVALID_OPERATION);
      base->mvSendLoginStruct();
      work->mvRelease();
      return;
    }
    std::shared_ptr<LoginConnection> kind;
    if ((type & settings::kConnectOwn) != 0 || isAdminName(base->mrGetLoginStruct().mzGetUserName()))
      kind = ownUsersKind();
    else
      kind = std::make_shared<LoginConnection>();
    kind->mvCopyFrom(*base);
    // The proof of the right is a password check like a log-in's: its turn and the delay
    // after repeated failures are waited outside the request lock, paused when they may
    // be. The change runs under the lock: the first time under the one of the checks
    // above, after a pause for its turn under the lock taken again.
    auto first = std::make_shared<std::unique_ptr<LockedWork>>(std::move(work));
    conversation_.mrPauses().mvCheckPassword(
        *kind,
        [base, kind, first] {
          std::unique_ptr<LockedWork> locked = std::move(*first);
          if (!locked) locked = std::make_unique<LockedWork>(*base);
          kind->mvReleaseWhileWaiting(locked->mpGetLock());  // a wait on this thread lets the lock go
          inRoutine([&] {
            mhStepResult([&] { kind->mvAddUser(); }, [&](const plat::ComError& e) { kind->mvSetResult(e.Error()); });
          });
          kind->mvReleaseWhileWaiting(nullptr);
          locked->mvRelease();
        },
        [kind] { inRoutine([&] { kind->mvSendLoginStruct(); }); });
  });
}

void UserRequests::mvHandleRemoveUser() {
  inRoutine([&] {
    LoginConnection base(miControlForHandOver(), header_.mzGetVault());
    mvReadUserRequest(base);
    LockedWork work(base);
    int32_t type = 0;
    bool open = mbCheckUserRequest(base, type);
    if (open && isAdminName(base.mrGetLoginStruct().mzGetUserName())) {
      base.mvSetResult(E_INVALIDARG);
      open = false;
    }
    if (open && (type & settings::kConnectAddOwnUsers) == 0) {
      base.mvSetResult(E_ZLC_INVALID_OPERATION);
      open = false;
    }
    if (open) base.mvRemoveUser();  // no kind removes users
    base.mvSendLoginStruct();
    work.mvRelease();
  });
}

void UserRequests::mvHandleUserExists() {
  inRoutine([&] {
    LoginConnection base(miControlForHandOver(), header_.mzGetVault());
    base.mvInitSecurityServer();
    base.mvRecvLoginStruct();
    mvSendClientStatus(0);
    Blob data;
    base.mvRecvData(data);
    std::set<std::string, Caseless> names;
    try {
      std::string text;
      data >> asBstr(text);
      if (!text.empty())
        for (const std::string& name : plat::splitLines(text)) names.insert(name);
    } catch (const std::exception&) {
      base.mvSetResult(E_ZLC_INVALID_OPERATION);
      base.mvSendLoginStruct();
      return;
    }
    if (!base.mhVerifySqlCredentials()) {
      base.mvSetResult(E_ACCESSDENIED);
      base.mvSendLoginStruct();
      return;
    }
    int32_t type = 0;
    mhGetConnectType(type);
    std::vector<std::string> remaining(names.begin(), names.end());
    std::unique_ptr<LoginConnection> kind;
    const bool windows = (type & settings::kConnectWindows) != 0;
    if (windows) {
      // The system accounts first; with own users too, their filter then runs on what
      // is left. The check of 256 runs in parallel and can be cancelled (258).
      auto win = std::make_unique<LoginConnectionWin>();
      win->mvCopyFrom(base);
      const bool parallel = header_.miGetOperation() == Op_UserExists2;
      win->mbIncludeGroups = parallel;
      win->mbCancel.store(!parallel);
      {
        std::optional<CancelRegistration> registration;
        if (parallel) registration.emplace(*header_.mpGetTransferGuid(), *win);
        win->mvUsersExist(remaining);
      }
      kind = std::move(win);
    }
    if (!windows || (type & settings::kConnectOwn) != 0) {
      std::unique_ptr<LoginConnection> next =
          gpoChooseLoginKind(type & ~settings::kConnectWindows, LoginKindRule::OwnFirst, header_.mzGetVault(), {});
      next->mvCopyFrom(kind ? *kind : base);
      if (kind) next->mvSetResult(kind->mrGetLoginStruct().mhGetResult());
      kind = std::move(next);
      mhStepResult([&] { kind->mvUsersExist(remaining); },
                   [&](const plat::ComError& e) { kind->mvSetResult(e.Error()); });
    }
    kind->mvSendLoginStruct();
    if (kind->mrGetLoginStruct().mhGetResult() >= 0) {
      std::string text;
      for (const std::string& name : remaining) text += name + "\n";
      Blob answer;
      answer << asBstr(text);
      kind->mvSendData(answer);
    }
  });
}

void UserRequests::mvHandleGetUserFullName() {
  inRoutine([&] {
    LoginConnection base(miControlForHandOver(), header_.mzGetVault());
    mvReadUserRequest(base);
    LockedWork work(base);
    int32_t type = 0;
    if (!mbCheckUserRequest(base, type)) {
      base.mvSendLoginStruct();
      work.mvRelease();
      return;
    }
    // Whether the name is an allowed directory account may ask the directory: without
    // the lock.
    std::unique_ptr<LoginConnection> kind =
        gpoChooseLoginKind(type, LoginKindRule::AllowedWindows, header_.mzGetVault(),
                           base.mrGetLoginStruct().mzGetUserName(), [&] { work.mvRelease(); });
    kind->mvCopyFrom(base);
    kind->mvSetResult(kind->isUserStore() ? 0 : E_ZLC_INVALID_OPERATION);
    kind->mvSendLoginStruct();
    // The full name only reads, and may ask the directory: without the lock.
    work.mvRelease();
    kind->mvGetUserFullNameServerSide();
  });
}

void UserRequests::mvHandleUserType() {
  inRoutine([&] {
    LoginConnection base(miControlForHandOver(), header_.mzGetVault());
    base.mvInitSecurityServer();
    base.mvRecvLoginStruct();
    const std::string text = base.mrGetLoginStruct().mzGetUserName();
    if (text.empty()) return;
    LockedWork work(base);
    int32_t type = 0;
    if (HRESULT found = mhGetConnectType(type); found < 0) {
      base.mvSetResult(found);
      base.mvSendLoginStruct();
      work.mvRelease();
      return;
    }
    const int32_t userType = userTypeOf(base, type, header_.mzGetVault(), text, [&] { work.mvRelease(); });
    base.mvSetUserType(userType);
    base.mvSendLoginStruct();
    work.mvRelease();
  });
}

void UserRequests::mvHandleGetSpecificUsers() {
  inRoutine([&] {
    auto base = std::make_shared<LoginConnection>(miControlForHandOver(), header_.mzGetVault());
    mvReadUserRequest(*base);
    // The accounts of a vault only for a caller that logs in to it (a log-in: without
    // the request lock, its waits paused).
    int32_t type = 0;
    auto answer = [this, base](bool passed) {
      inRoutine([&] {
        if (!passed) {
          base->mvSetResult(E_ACCESSDENIED);
          base->mvSendLoginStruct();
          return;
        }
        LockedWork work(*base);
        std::unique_ptr<LoginConnection> kind = loginKindOfUserType(base->mrGetLoginStruct().miGetUserType());
        if (!kind) {
          kind = std::make_unique<LoginConnection>();
          base->mvSetResult(E_ZLC_INVALID_OPERATION);
        }
        kind->mvCopyFrom(*base);
        releaseForDirectory(*kind, work);
        kind->mvSendLoginStruct();
        kind->mvGetUsers(false);
        kind->mvSendLoginStruct();
        work.mvRelease();
      });
    };
    if (mhGetConnectType(type) < 0)
      answer(false);
    else
      mvCheckCaller(*base, type, std::move(answer));
  });
}

void UserRequests::mvHandleGetGroups() {
  inRoutine([&] {
    LoginConnection base(miControlForHandOver(), header_.mzGetVault());
    base.mvInitSecurityServer();
    Blob text;
    base.mvRecvData(text);
    mvSendClientStatus(0);
    LockedWork work(base);
    int32_t type = 0;
    if (HRESULT found = mhGetConnectType(type); found < 0) {
      base.mvSetResult(found);
      base.mvSendLoginStruct();
      work.mvRelease();
      return;
    }
    if ((type & settings::kConnectSspi) == 0) {
      base.mvSetResult(E_ZLC_INVALID_OPERATION);
      base.mvSendLoginStruct();
      work.mvRelease();
      return;
    }
    std::unique_ptr<LoginConnection> kind =
        gpoChooseLoginKind(type, LoginKindRule::WindowsFirst, header_.mzGetVault(), std::string());
    kind->mvCopyFrom(base);
    // The group stream waits for the client and the directory: without the request lock.
    if (kind->listsGroupsWithoutRequestLock()) work.mvRelease();
    kind->mvGetGroupsServerSide(text);
    work.mvRelease();
  });
}

// The system-account listings (Windows users, a user's groups, a group's domain, the
// extended listing, pictures from the directory, one Windows user): one or two text
// blobs and the record in; the record and a text blob out (for pictures and the user
// record only when the result is not negative). The listings with a token exchange
// authenticate the client themselves; pictures and the user record ask for the vault's
// SQL login in the record, as the user lists do.
void UserRequests::mvHandleWindowsListing() {
  const int32_t op = header_.miGetOperation();
  inRoutine([&] {
    auto base = std::make_shared<LoginConnection>(miControlForHandOver(), header_.mzGetVault());
    base->mvInitSecurityServer();
    const int texts =
        (op == Op_GetWinUsersEx2 || op == Op_GenerateUsersThumbnailsFromAD || op == Op_GetWindowsUser) ? 2 : 1;
    auto args = std::make_shared<Blob>();
    for (int i = 0; i < texts; ++i) {
      Blob text;
      base->mvRecvData(text);
      if (text.miGetLength() > 0) args->mvWrite(text.mpGetData(), text.miGetLength());
    }
    args->mvSetPosition(0);
    base->mvRecvLoginStruct();
    mvSendClientStatus(0);
    LockedWork work(*base);
    const bool recordOnly = op == Op_GenerateUsersThumbnailsFromAD || op == Op_GetWindowsUser;
    auto answer = [recordOnly](LoginConnection& conversation, const std::string& text) {
      conversation.mvSendLoginStruct();
      if (recordOnly && conversation.mrGetLoginStruct().mhGetResult() < 0) return;
      Blob blob;
      blob << asBstr(text);
      conversation.mvSendData(blob);
    };
    int32_t type = 0;
    if (mhGetConnectType(type) < 0)
      base->mvSetResult(E_KESH_LOGIN_FAILED);
    else if ((type & settings::kConnectSspi) == 0)
      base->mvSetResult(E_ZLC_INVALID_OPERATION);
    else if ((type & settings::kConnectWindows) == 0)
      base->mvSetResult(E_NOTIMPL);
    else {
      // The listings keep no state of this server and wait for the client and the
      // directory: they run without the request lock.
      work.mvRelease();
      auto list = [op, base, args, answer](bool passed) {
        inRoutine([&] {
          if (!passed) {
            base->mvSetResult(E_ACCESSDENIED);
            answer(*base, std::string());
            return;
          }
          LoginConnectionWin kind;
          kind.mvCopyFrom(*base);
          kind.mvSetResult(0);
          switch (op) {
            case Op_GetWinUsersEx:
              kind.mvGetWinUsersExServerSide(*args);
              break;
            case Op_GetUserGroups:
              kind.mvGetUserGroupsServerSide(*args);
              break;
            case Op_GetGroupDomain:
              kind.mvGetGroupDomainServerSide(*args);
              break;
            case Op_GetWinUsersEx2:
              kind.mvGetWinUsersEx2ServerSide(*args);
              break;
            case Op_GenerateUsersThumbnailsFromAD:
              kind.mvGenerateUsersThumbnails(*args);
              break;
            default:
              kind.mvGetWindowsUserServerSide(*args);
              break;
          }
          answer(kind, kind.mzAnswer);
        });
      };
      // The records without a token exchange: for a caller that logs in (its waits paused).
      if (recordOnly)
        mvCheckCaller(*base, type, std::move(list));
      else
        list(true);
      return;
    }
    answer(*base, std::string());
    work.mvRelease();
  });
}

// Stops the users-exist check registered under this request's transfer identifier, if
// one runs; nothing is read or written besides the status word.
void UserRequests::mvHandleCancelOperation() {
  std::lock_guard<std::mutex> hold(cancelLock);
  auto found = cancellable.find(guidKey(*header_.mpGetTransferGuid()));
  if (found != cancellable.end()) found->second->mbCancel.store(true);
}

// The vault's SQL login only for a caller that logs in to the vault first: the key
// exchange and the caller's record (its name and password) come before the handler's
// status word, and a caller that does not log in is answered E_ACCESSDENIED with nothing
// else. The record that goes back holds the SQL login and not the caller's password.
void UserRequests::mvHandleGetSqlCredentials() {
  inRoutine([&] {
    auto base = std::make_shared<LoginConnection>(miControlForHandOver(), header_.mzGetVault());
    base->mvInitSecurityServer();
    base->mvRecvLoginStruct();
    // A log-in takes no lock (see the user lists); neither does this request. Its waits
    // are paused.
    int32_t type = 0;
    auto answer = [this, base](bool passed) {
      inRoutine([&] {
        if (!passed) {
          mvSendClientStatus(E_ACCESSDENIED);
          return;
        }
        const HRESULT found = base->mhGetSqlCredentials();
        mvSendClientStatus(found);
        if (found < 0) return;
        base->mvClearCallerPassword();
        base->mvSendLoginStruct();
      });
    };
    if (mhGetConnectType(type) < 0)
      answer(false);
    else
      mvCheckCaller(*base, type, std::move(answer));
  });
}
