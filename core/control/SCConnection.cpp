// The control connection: opening, the command loop, the rights check, the framing of
// arguments and replies, the log-in and the audit. The commands themselves run in their
// handlers (ControlHandlers.h).
#include "control/SCConnection.h"

#include <cstdio>
#include <mutex>
#include <sstream>

#include "CHeader.h"
#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "FrameHelpers.h"
#include "Operations.h"
#include "PeerWait.h"
#include "base/LineBudget.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "control/ControlHandlers.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionWin.h"
#include "login/LoginFailureLines.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

constexpr int kWordTimeout = 60;

// What an audited command acts on, read from the start of its arguments (their read
// position is put back): the vault or folder, the work's id, the vault id, whether a
// check passes over missing folders. Never a password or a value.
std::string auditSubject(int32_t code, ControlAuditSubject subject, Blob& args) {
  struct Rewind {
    Blob& blob;
    uint32_t at;
    ~Rewind() { blob.mvSetPosition(at); }
  } rewind{args, args.miGetPosition()};
  std::ostringstream text;
  try {
    switch (subject) {
      case ControlAuditSubject::None:
        break;
      case ControlAuditSubject::WorkId:
        text << " " << controlargs::gDecode<controlargs::WorkId>(args).id;
        break;
      case ControlAuditSubject::VaultId:
        text << " " << plat::guidToString(controlargs::gDecode<controlargs::UpgradeVault>(args).vault, true, true);
        break;
      case ControlAuditSubject::VaultCount:
        text << " for " << args.miGetRemaining() / 16 << " vault(s)";
        break;
      case ControlAuditSubject::CheckJob: {
        const auto job = controlargs::gDecode<controlargs::CheckJob>(args);
        text << " '" << job.vault << "' (table " << code - Op_SCArchiveTable1 + 1
             << (job.skipMissing > 0 ? ", skipping missing folders)" : ")");
        break;
      }
      case ControlAuditSubject::FirstText:
      case ControlAuditSubject::TextAndKeys: {
        const std::string first = controlargs::gaDecodeTexts(args, 1).front();
        text << " '" << first << "'";
        if (subject == ControlAuditSubject::TextAndKeys) {
          std::string keys = controlargs::gaDecodeTexts(args, 1).front();
          for (char& c : keys)
            if (c == '\n') c = ',';
          text << " (" << keys << ")";
        }
        break;
      }
    }
  } catch (const std::exception&) {
    text << " (arguments unreadable)";
  }
  return text.str();
}

// The bytes of large arguments that the control connections hold at once: in all, and
// per account and per peer address, each of those a bounded share of the whole
// (kAccountShare, kAddressShare of it), so that one account or one host holding
// arguments on many connections leaves room for everybody else.
class ArgumentBudget {
 public:
  static constexpr size_t kAccountShareDivisor = 4;
  static constexpr size_t kAddressShareDivisor = 2;

  // Takes n bytes for the account and address; false (nothing taken) when the total
  // or either share would be exceeded. `why` then names the limit.
  bool mbTake(size_t n, const std::string& account, const std::string& address, std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t accountHeld = find(byAccount_, account), addressHeld = find(byAddress_, address);
    std::ostringstream text;
    if (held_ + n > limit_)
      text << "the control connections already hold " << held_ << " of " << limit_ << " bytes of arguments.";
    else if (accountHeld + n > limit_ / kAccountShareDivisor)
      text << "the connections of the account already hold " << accountHeld << " of the "
           << limit_ / kAccountShareDivisor << " bytes of arguments one account may hold.";
    else if (addressHeld + n > limit_ / kAddressShareDivisor)
      text << "the connections from this address already hold " << addressHeld << " of the "
           << limit_ / kAddressShareDivisor << " bytes of arguments one address may hold.";
    why = text.str();
    if (!why.empty()) return false;
    held_ += n;
    byAccount_[account] += n;
    byAddress_[address] += n;
    return true;
  }
  void mvGive(size_t n, const std::string& account, const std::string& address) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ -= n;
    give(byAccount_, account, n);
    give(byAddress_, address, n);
  }
  size_t muiHeld() {
    std::lock_guard<std::mutex> hold(lock_);
    return held_;
  }
  void mvSetLimit(size_t limit) {
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = limit;
  }

 private:
  static size_t find(const std::map<std::string, size_t>& held, const std::string& key) {
    auto it = held.find(key);
    return it == held.end() ? 0 : it->second;
  }
  static void give(std::map<std::string, size_t>& held, const std::string& key, size_t n) {
    auto it = held.find(key);
    if (it == held.end()) return;
    it->second -= n;
    if (it->second == 0) held.erase(it);
  }

  std::mutex lock_;
  size_t held_ = 0;
  size_t limit_ = SCConnection::kArgumentBudget;
  std::map<std::string, size_t> byAccount_;
  std::map<std::string, size_t> byAddress_;
};

ArgumentBudget& argumentBudget() {
  // Never destroyed: connection threads may still give back while the process ends.
  static ArgumentBudget* budget = new ArgumentBudget();
  return *budget;
}

// One command's share of the budget, given back when the command is done.
struct ArgumentShare {
  size_t bytes = 0;
  std::string account;
  std::string address;
  ArgumentShare() = default;
  ArgumentShare(const ArgumentShare&) = delete;
  ArgumentShare& operator=(const ArgumentShare&) = delete;
  ~ArgumentShare() {
    if (bytes > 0) argumentBudget().mvGive(bytes, account, address);
  }
};

}  // namespace

size_t SCConnection::guiArgumentBytesHeld() { return argumentBudget().muiHeld(); }

void SCConnection::gvSetArgumentBudgetForTests(size_t bytes) {
  argumentBudget().mvSetLimit(bytes == 0 ? kArgumentBudget : bytes);
}

SCConnection::SCConnection(SOCKET handle, LoginPauses* pauses)
    : handle_(handle), pauses_(pauses), socket_(std::make_shared<CryptSocket>()) {
  socket_->mvSetHandle(handle);
}

SCConnection::~SCConnection() {
  mvRemoveBridges();
  control_.reset();
  if (comEntered_) CoUninitialize();
}

std::string SCConnection::mzPeerText() {
  if (!socket_->mbIsOpen()) return "<not connected>";
  sockaddr_storage peer{};
  try {
    socket_->mvGetPeerAddr(peer);
  } catch (const CWinSocketException&) {
    return "<not connected>";
  }
  return CWinSocket::mzAddressText(peer);
}

void SCConnection::mvSendResult(int32_t result) {
  frames::writeInt32(*socket_, result, kWordTimeout, "SCConnection::mvSendResult");
}

HRESULT SCConnection::mhRecvArguments(Blob& blob, size_t& held, const std::string& account,
                                      const std::string& address) {
  const char* routine = "SCConnection::mhRecvArguments";
  int32_t n = frames::readInt32(*socket_, kWordTimeout, routine);
  if (n < 0 || n > kMaxArgument)
    throw CWinSocketException(E_INVALIDARG, "The argument block of a control command is too long.", routine, 0);
  blob.mvClear();
  HRESULT refused = S_OK;
  std::string why;
  if (n > kSmallArgument) {
    // A log-in that gave no right runs nothing that takes a large argument.
    if (!loggedIn_) {
      refused = E_KESH_NOT_LOGGED_IN;
      why = "before a log-in an argument holds at most " + std::to_string(kSmallArgument) + " bytes.";
    } else if ((rights_ & (kAttachRight | kCreateRight)) == 0) {
      refused = E_KESH_PERMISSION_DENIED;
      why = "after a log-in that gave no right an argument holds at most " + std::to_string(kSmallArgument) + " bytes.";
    } else if (!argumentBudget().mbTake(static_cast<size_t>(n), account, address, why)) {
      refused = E_OUTOFMEMORY;
    } else {
      held = static_cast<size_t>(n);
    }
  }
  if (refused != S_OK) {
    // Said before the bytes are read off: a peer may take its time sending them.
    if (logErrors_) {
      std::ostringstream text;
      text << "The argument of " << n << " bytes of a control command";
      if (loggedIn_) text << " of '" << account_ << "'";
      text << " from " << address << " was refused: " << why;
      ui()->mvLogWarning(refused, text.str(), routine, kCatServerControl);
    }
    try {
      socket_->mvSkipMessage(n, kWordTimeout);
    } catch (CWinSocketException& e) {
      e.mvSetFunction(routine);
      throw;
    }
    return refused;
  }
  if (n > 0) {
    BYTE* room = blob.mpReserve(static_cast<uint32_t>(n));
    frames::readBytes(*socket_, room, n, kWordTimeout, routine);
  }
  blob.mvSetLength(static_cast<uint32_t>(n));
  blob.mvSetPosition(0);
  return S_OK;
}

void SCConnection::mvSendBlob(const Blob& blob) {
  const char* routine = "SCConnection::mvSendBlob";
  const int32_t n = static_cast<int32_t>(blob.miGetLength());
  frames::writeInt32(*socket_, n, kWordTimeout, routine);
  if (n > 0) frames::writeBytes(*socket_, blob.mpGetData(), n, kWordTimeout, routine);
}

bool SCConnection::mbOpen() {
  const char* source = "SCConnection::mvRun";
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(hr)) {
    comEntered_ = true;
    control_.reset();
    hr = CoCreateInstance(CLSID_ZLControl, control_, CLSCTX_ALL);
  }
  if (FAILED(hr)) {
    try {
      mvSendResult(E_ZLC_UNKNOWN_ERROR);
    } catch (const CWinSocketException&) {
    }
    if (logErrors_) ui()->mvLogError(hr, "Failed to create ZLControl object.", source, kCatServerControl);
    return false;
  }
  mvSendResult(0);  // plain: no keys yet
  socket_->mvInitServer();
  mvSendResult(0);  // the first encrypted word
  return true;
}

void SCConnection::mvRun() {
  try {
    if (!mbOpen()) return;
  } catch (const CWinSocketException& e) {
    mvLogSocketFailure(e);
    return;
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unknown error.", "SCConnection::mvRun", kCatServerControl);
    return;
  }
  mvServe({});
}

void SCConnection::mvServe(const std::function<void()>& first) {
  const char* source = "SCConnection::mvRun";
  ServerSignals& server = serverSignals();
  // A command that paused goes on after its pause, on whichever thread runs it then.
  auto paused = [this] {
    if (!pauses_ || !pauses_->mbPaused()) return false;
    const DWORD ms = pauses_->mdwPauseMs();
    LoginPauses::Rest rest = pauses_->mfTakeRest();
    pauses_->mvPause(ms, [this, rest = std::move(rest)] { mvGoOn(rest); });
    if (comEntered_) CoUninitialize();  // this thread's: entered again where it goes on
    comEntered_ = false;
    return true;
  };
  try {
    if (first) {
      first();
      if (paused()) return;
    }
    for (;;) {
      HRESULT waiting = S_FALSE;
      while (waiting == S_FALSE) {
        waiting = socket_->mhIsDataAvailable(1);
        if (server.isStopping()) return;
      }
      if (waiting != S_OK) return;  // the peer closed the connection
      CHeader header;
      header.mvReceiveHeader(*socket_, 0);
      const int32_t code = header.miGetOperation();
      if (ui()->mbLevelPasses(32)) {
        std::ostringstream text;
        text << "Got control command.\n" << header << "\nConnected to:\t" << mzPeerText();
        ui()->mvLogInformation(text.str(), source, 0, kCatServerControl, 32);
      }
      mvHandle(code);
      if (paused()) return;
      if (code == Op_SCClose) {
        if (ui()->mbLevelPasses(32)) {
          std::ostringstream text;
          text << "Closing control connection.\n" << header;
          ui()->mvLogInformation(text.str(), source, 0, kCatServerControl, 32);
        }
        return;
      }
    }
  } catch (const CWinSocketException& e) {
    mvLogSocketFailure(e);
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unknown error.", source, kCatServerControl);
  }
}

void SCConnection::mvLogSocketFailure(const CWinSocketException& e) {
  std::string note;
  if (!logErrors_ || !gbTakeSocketFailureLine(e.mhGetCode(), note)) return;
  ui()->mvLogError(e.mhGetCode(), e.mzGetErrorText() + (note.empty() ? std::string() : "\n" + note),
                   "SCConnection::mvRun", kCatServerControl);
}

void SCConnection::mvGoOn(const std::function<void()>& rest) {
  if (!comEntered_ && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) comEntered_ = true;
  mvServe(rest);
}

void SCConnection::mvHandle(int32_t code) {
  const char* source = "SCConnection::mvHandle";
  const ControlCommand* row = ControlCommandTable::find(code);
  replyOnFailure_ = false;
  if (const int32_t needed = row ? row->rights : 0; needed != 0) {
    const bool refused = !loggedIn_ || (rights_ & needed) != needed;
    if (refused) {
      // A logged-in account refused a command leaves a line (as its log-in did); a
      // connection without a log-in is refused silently, so that anybody cannot fill
      // the log.
      if (loggedIn_) mvAuditRefusal(code, needed);
      mvSendResult(loggedIn_ ? E_KESH_PERMISSION_DENIED : E_KESH_NOT_LOGGED_IN);
      return;
    }
  }
  mvSendResult(0);
  Blob args;
  ArgumentShare share;
  share.account = plat::foldCase(account_);
  share.address = mzPeerText();
  if (HRESULT taken = mhRecvArguments(args, share.bytes, share.account, share.address); taken != S_OK) {
    mvSendResult(taken);
    return;
  }
  Blob reply;
  HRESULT result;
  const char* audited = row ? row->audit : nullptr;
  const std::string subject = audited ? auditSubject(code, row->subject, args) : std::string();
  try {
    result = ControlHandlers::ghDispatch(*this, code, args, reply);
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    result = e.Error();
    if (logErrors_ && !e.Description().empty()) ui()->mvLogError(result, e.Description(), source, kCatServerControl);
    if (audited) mvAudit(audited + subject, result);
    mvSendResult(result);
    return;
  } catch (const std::exception& e) {
    if (logErrors_) ui()->mvLogError(E_ZLC_UNKNOWN_ERROR, e.what(), source, kCatServerControl);
    if (audited) mvAudit(audited + subject, E_ZLC_UNKNOWN_ERROR);
    mvSendResult(E_ZLC_UNKNOWN_ERROR);
    return;
  }
  if (pauses_ && pauses_->mbPaused()) return;  // the command answers after its pause
  mvAnswer(result, reply, audited, subject);
}

void SCConnection::mvAnswer(HRESULT result, const Blob& reply, const char* audited, const std::string& subject) {
  if (audited) mvAudit(audited + subject, result);
  if (result != E_ZLC_SOCKET_CANT_SEND) mvSendResult(result);
  if (result >= 0 || (replyOnFailure_ && result != E_ZLC_SOCKET_CANT_SEND)) mvSendBlob(reply);
}

void SCConnection::mvAudit(const std::string& what, HRESULT result) {
  std::ostringstream text;
  text << what << " by '" << (account_.empty() ? std::string("<not logged in>") : account_) << "' from "
       << mzPeerText();
  if (result == S_OK || result > S_FALSE) {
    text << ": done.";
    ui()->mvLogInformation(text.str(), "SCConnection::mvAudit", result, kCatServerControl, 0);
  } else if (result == S_FALSE) {
    // The commands' answer for work that ended but did not all succeed (a removal that
    // could not delete every folder): not "done".
    text << ": done in part (0x00000001): not all of it could be done.";
    ui()->mvLogWarning(result, text.str(), "SCConnection::mvAudit", kCatServerControl);
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    text << ": failed with " << code << ".";
    ui()->mvLogWarning(result, text.str(), "SCConnection::mvAudit", kCatServerControl);
  }
}

namespace {
const char* rightsText(int32_t rights) {
  return (rights & SCConnection::kCreateRight)   ? "attach, create"
         : (rights & SCConnection::kAttachRight) ? "attach"
                                                 : "none";
}
}  // namespace

void SCConnection::mvAuditRefusal(int32_t code, int32_t needed) {
  const char* name = gzGetOperationName(code);
  std::ostringstream text;
  char hr[16];
  std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(E_KESH_PERMISSION_DENIED));
  text << "Control command " << (name ? name : "?") << " (" << code << ") of '" << account_ << "' from " << mzPeerText()
       << " refused with " << hr << ": it needs the "
       << ((needed & kCreateRight) ? "create right (CanCreate)" : "attach right (CanAttachTo or CanCreate)")
       << "; the connection's rights: " << rightsText(rights_) << ".";
  ui()->mvLogWarning(E_KESH_PERMISSION_DENIED, text.str(), "SCConnection::mvAudit", kCatServerControl);
}

// A log-in's state across its pauses.
struct SCConnection::LogIn {
  explicit LogIn(const std::shared_ptr<CryptSocket>& socket) {
    LoginConnection base(socket, std::string());
    win.mvCopyFrom(base);
  }
  LoginConnectionWin win;
  bool ignoreRights = false;
  bool token = false;
  bool attachChecked = false;
  // The account as given (or the ticket's mark), and the cause of a refusal as far as
  // the checks tell it (for the log line).
  std::string who, why;
  HRESULT error = 0;    // a check that could not run
  HRESULT failure = 0;  // the conversation failed (a socket's code)
  int32_t granted = 0;
  HRESULT result = 0;
  bool answerLater = false;  // the log-in paused: mvEndLogIn answers the command
};

HRESULT SCConnection::mhLogin(int32_t code, Blob& reply) {
  auto login = std::make_shared<LogIn>(socket_);
  login->ignoreRights = code == Op_SCLoginIgnoreRights;
  try {
    login->win.mvRecvLoginStructWithDomain();
  } catch (const CWinSocketException& e) {
    login->failure = e.mhGetCode();
  }
  if (login->failure != 0) {
    mvEndLogIn(*login);
  } else {
    const LoginStruct& record = login->win.mrGetLoginStruct();
    login->token = record.mzGetUserName().empty();
    login->who = login->token ? std::string("<Kerberos ticket>") : record.mzGetUserName();
    if (!login->token && !record.mzGetDomain().empty()) login->who = record.mzGetDomain() + "\\" + login->who;
    // The delay after repeated failures is taken after both checks.
    LoginPauses waitHere;  // without the conversation's pauses: every wait on this thread
    LoginPauses& pauses = pauses_ ? *pauses_ : waitHere;
    pauses.mvCheckPassword(
        login->win, [this, login] { mvCheckLogIn(*login); }, [this, login] { mvEndLogIn(*login); });
    if (pauses.mbPaused()) {
      login->answerLater = true;
      return S_OK;
    }
  }
  reply << static_cast<uint32_t>(rights_);
  return login->result;
}

void SCConnection::mvCheckLogIn(LogIn& login) {
  if (login.failure != 0) return;
  LoginConnectionWin& win = login.win;
  auto check = [&](int right) {
    if (login.token)
      win.mvAuthServerSide(right);
    else
      win.mvAuthSimple(right);
    return win.mrGetLoginStruct().mhGetResult();
  };
  try {
    // A check whose turn lies ahead throws before it checks (LoginConnection::TurnAhead)
    // and runs again here after the pause; the attach right's check is not made twice.
    if (!login.attachChecked) {
      const HRESULT attach = check(2);
      login.attachChecked = true;
      if (login.token && !win.mzTokenAccount().empty()) login.who = win.mzTokenAccount() + " (Kerberos ticket)";
      if (attach >= 0)
        login.granted |= kAttachRight;
      else if (attach != E_KESH_LOGIN_FAILED)
        login.error = attach;
      if (login.token) mvSendResult(0);
    }
    const HRESULT create = check(1);
    if (create >= 0)
      login.granted |= kAttachRight | kCreateRight;
    else if (create != E_KESH_LOGIN_FAILED && login.error == 0)
      login.error = create;
  } catch (const CWinSocketException& e) {
    login.failure = e.mhGetCode();
  }
}

void SCConnection::mvEndLogIn(LogIn& login) {
  LoginConnectionWin& win = login.win;
  HRESULT result = login.failure;
  if (result == 0) {
    rights_ |= login.granted;
    if (login.error != 0) {
      login.why = "the account could not be checked";
      result = login.error;
    } else if (!win.mbAuthenticated()) {
      // Only an account that proved itself counts as logged in; a log-in that ignores
      // the rights still needs that.
      const std::string reason = win.mzRefusedCheckReason();
      login.why = login.token      ? "the Kerberos ticket was not accepted"
                  : reason.empty() ? "the password was not accepted"
                                   : "the password was not accepted: " + reason;
      result = E_KESH_LOGIN_FAILED;
    } else if (!login.ignoreRights && login.granted == 0) {
      // A log-in that the rights lists refuse grants nothing: the connection stays as it
      // was.
      login.why =
          "the password was right, but the account is on neither CanCreate nor CanAttachTo, by name or through a "
          "group";
      result = E_KESH_LOGIN_FAILED;
    } else {
      loggedIn_ = true;
      gvNoteClientProven();  // the session's waits go last when the server makes room
    }
  }
  // Every log-in that succeeds is in the event log with its account and peer; a refused
  // one says so with its code and cause (the password never), summarised per cause
  // (LoginFailureLines): a flood of wrong passwords writes a line a minute per cause,
  // with the count left out and the last address.
  std::ostringstream text;
  const std::string peer = mzPeerText();
  text << "Control connection log-in of '" << login.who << "' from " << peer;
  if (result >= 0) {
    account_ = login.who;
    text << ": rights " << rightsText(rights_) << ".";
    ui()->mvLogInformation(text.str(), "SCConnection::mhLogin", result, kCatAuthentication, 0);
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    std::string summary;
    if (LoginFailureLines::instance().mbTake(std::string("control log-in ") + code + " " + login.why, peer, summary)) {
      text << " refused with " << code << (login.why.empty() ? std::string(".") : ": " + login.why + ".");
      if (!summary.empty()) text << "\n" << summary;
      ui()->mvLogWarning(result, text.str(), "SCConnection::mhLogin", kCatAuthentication);
    }
  }
  login.result = result;
  if (login.answerLater) {
    Blob reply;
    reply << static_cast<uint32_t>(rights_);
    mvAnswer(result, reply, nullptr, std::string());
  }
}

void SCConnection::mvRemoveBridges() {
  if (bridge_) DbServerBridges::instance().mvWithdraw(bridge_);
}
