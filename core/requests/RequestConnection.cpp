// The conversation's life cycle: what requests keep between requests, the step dispatch,
// the dispatch of the requests without a file and their pauses, and the connection's log
// routines.
#include "requests/RequestConnection.h"

#include "base/Routine.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "CWinSocketException.h"
#include "CryptSocket.h"
#include "IZLControl.h"
#include "Operations.h"
#include "PeerWait.h"
#include "SettingsCatalogue.h"
#include "base/ArchiveObjects.h"
#include "base/LineBudget.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "control/SCConnection.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "requests/FileDataSteps.h"
#include "requests/FileRequest.h"
#include "requests/NotificationRequests.h"
#include "requests/SingleStepRequests.h"
#include "requests/UserRequests.h"
#include "requests/WaitHandler.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchivePath.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

}  // namespace

namespace {
std::atomic<int> useEncryption{-1};  // -1: not read yet
}

bool gbUseEncryption() {
  int known = useEncryption.load();
  if (known < 0) {
    const DWORD value =
        settings::goReadMachineDword(settings::kUseEncryption).value_or(settings::kUseEncryption.defaultValue);
    known = value != 0 ? 1 : 0;
    int expected = -1;
    if (!useEncryption.compare_exchange_strong(expected, known)) known = expected;
  }
  return known == 1;
}

void gvForgetUseEncryption() { useEncryption.store(-1); }

namespace {

// The vault facts that the conversations share.
struct VaultFacts {
  std::mutex lock;
  std::map<std::string, int32_t> versions;                       // by vault name as the request gave it
  std::function<std::string(const std::string&)> versionSource;  // tests
};

VaultFacts& vaultFacts() {
  // Never destroyed: detached connection threads may still use it while the process ends.
  static VaultFacts* const facts = new VaultFacts();
  return *facts;
}

void dropVaultFacts() {
  VaultFacts& facts = vaultFacts();
  {
    std::lock_guard<std::mutex> hold(facts.lock);
    facts.versions.clear();
  }
  grSharedArchivePaths().mvForgetAll();
}

void dropKeptSettings() {
  gvForgetUseEncryption();
  CryptSettings::gvReload();
  dropVaultFacts();
  // The archive classes' class objects (base/ArchiveObjects.h) go with the settings.
  gvDropKeptClassObjects();
}

}  // namespace

void gvStartRequestCaches() {
  static std::once_flag once;
  std::call_once(once, [] {
    serverSignals().addListener([](unsigned code, uint64_t) {
      if (code == kServerEventSettingsChanged)
        dropKeptSettings();
      else if (code == VE_Installed || code == VE_Removed || code == kServerEventArchivesMoved)
        dropVaultFacts();
    });
  });
  dropKeptSettings();
}

void RequestConnection::gvSetVaultVersionSource(std::function<std::string(const std::string&)> source) {
  VaultFacts& facts = vaultFacts();
  std::lock_guard<std::mutex> hold(facts.lock);
  facts.versionSource = std::move(source);
  facts.versions.clear();
}

RequestConnection::RequestConnection()
    : file_(std::make_unique<FileRequest>(*this)),
      dataSteps_(std::make_unique<FileDataSteps>(*this, *file_)),
      singleSteps_(std::make_unique<SingleStepRequests>(*this, *file_)),
      users_(std::make_unique<UserRequests>(*this)),
      notifications_(std::make_unique<NotificationRequests>(*this)) {}

RequestConnection::~RequestConnection() {
  // The archive object first (it undoes whatever was not committed), then the upload
  // channel's ends.
  file_.reset();
  dataSteps_.reset();
}

const std::string& RequestConnection::mzGetLocalPath() const { return file_->mzGetLocalPath(); }

void RequestConnection::mvLetGoOfArchives() { file_->mvLetGoOfArchives(); }

bool RequestConnection::mbPrepareRequest() { return file_->mbPrepareRequest(); }

// ---- log routines ----

void RequestConnection::mvLog(HRESULT code, const std::string& text, const std::string& source, uint32_t level) {
  ui()->mvLog(this, code, text, source, level);
}

void RequestConnection::mvLogSocketError(const CWinSocketException& caught, const RoutineSite& where) {
  CWinSocketException error = caught;
  error.mvSetFunction(routineName(where));
  // Closed by the server to make room, or one of many clients gone: see LineBudget.h.
  std::string note;
  if (!gbTakeSocketFailureLine(error.mhGetCode(), note)) return;
  std::string text = error.mzGetErrorText();
  if (text.size() > 199) text.resize(199);
  if (!note.empty()) text += "\n" + note;
  ui()->mvLog(this, error.mhGetCode(), text, error.mzGetFunction(), 0);
}

void RequestConnection::mvLogInfo(const std::string& text, WORD category, uint32_t level, const RoutineSite& where) {
  if (!ui()->mbLevelPasses(level)) return;
  std::ostringstream message;
  message << text << "\n";
  mvFormatInfo(message);
  message << "\n";
  ui()->mvLogInformation(message.str(), routineName(where), 0, category, level);
}

void RequestConnection::mvDescribeRequest(std::ostream& out) { file_->mvDescribeRequest(out, meGetOperation()); }

int32_t RequestConnection::mlGetVaultVersion(const std::string& vaultName) {
  VaultFacts& facts = vaultFacts();
  std::function<std::string(const std::string&)> source;
  {
    std::lock_guard<std::mutex> hold(facts.lock);
    auto kept = facts.versions.find(vaultName);
    if (kept != facts.versions.end()) return kept->second;
    source = facts.versionSource;
  }
  try {
    std::string answer;
    if (source) {
      answer = source(vaultName);
    } else {
      plat::ComPtr<IZLControl> control;
      plat::checkResult(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL),
                        "Could not create the ZLControl COM object.");
      plat::checkResult(control->GetProperties(vaultName, settings::kFileVersion.value, answer));
    }
    int major = 0, minor = 0;
    char extra = 0;
    if (answer.empty() || std::sscanf(answer.c_str(), "%d.%d%c", &major, &minor, &extra) < 2)
      throw plat::ComError(E_INVALIDARG);
    const int32_t version = major * 100 + minor;
    std::lock_guard<std::mutex> hold(facts.lock);
    facts.versions[vaultName] = version;
    return version;
  } catch (const plat::ComError& e) {
    ui()->mvLogWarning(e.Error(), "Could not read vault version.\n\n", routineName(), kCatFileOperation);
    throw;
  }
}

SOCKET RequestConnection::miControlForHandOver() {
  if (control_.muiReadAhead() > 0)
    throw CWinSocketException(E_INVALIDARG, "The client sent more than its request before the server's answer.",
                              routineName(), 0);
  return control_.miGetHandle();
}

// ---- step dispatch ----

HRESULT RequestConnection::mhInitTransferOperation() {
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || !operation->init) return E_ZLC_INVALID_OPERATION;
  return operation->init(*this);
}

HRESULT RequestConnection::mhRunDataPhase() {
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || !operation->data) return E_ZLC_INVALID_OPERATION;
  return operation->data(*this);
}

HRESULT RequestConnection::mhAbandonTransferOperation() { return file_->mhAbandonTransferOperation(); }

HRESULT RequestConnection::mhFinishTransferOperation() {
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || !operation->finish) return E_ZLC_INVALID_OPERATION;
  HRESULT result = 0;
  try {
    WaitRegistration wait(control_);
    operation->finish(*this);
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }
  HRESULT sent = mhSafeSendClientStatus(result);
  return result < 0 ? result : sent;
}

HRESULT RequestConnection::mhHandleNonFileOp(bool& keepSocket) {
  keepSocket = false;
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || operation->served == Served::File) return 1;  // not served: nothing is written
  try {
    if (operation->served == Served::Identify) {
      // The status word and the identification value follow one another with no turn
      // of the client between them: one send of the same eight bytes, so the client
      // wakes once for its answer.
      control_.mvHoldWrites();
      try {
        mvSendClientStatus(0);
        mvSendClientStatus(kIdentificationValue);
      } catch (...) {
        control_.mvDropHeldWrites();
        throw;
      }
      control_.mvSendHeldWrites(kWordTimeout);
      return 0;
    }
    mvSendClientStatus(0);
    switch (operation->served) {
      case Served::Notification:
        notifications_->mvHandleNotificationRequest(keepSocket);
        break;
      default:
        operation->user(*this);
        break;
    }
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    mvLogSocketError(e);
    return code;
  }
  return 0;
}

HRESULT RequestConnection::mhRunControlConnection() {
  // A log-in of the session may pause it (mbPaused): the session is kept for the rest.
  controlSession_ = std::make_unique<SCConnection>(miControlForHandOver(), &pauses_);
  controlSession_->mvRun();
  if (!pauses_.mbPaused()) controlSession_.reset();
  return S_OK;
}

HRESULT RequestConnection::mhResumeNonFileOp() {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  LoginPauses::Rest rest = pauses_.mfTakeRest();
  if (!rest) return 0;
  HRESULT result = 0;
  try {
    rest();
  } catch (const CWinSocketException& e) {
    result = e.mhGetCode();
    mvLogSocketError(e);
  }
  // A control session that paused has ended unless it paused again.
  if (!pauses_.mbPaused()) controlSession_.reset();
  return result;
}
