// The commands of the control connection: their arguments, what each runs and what it
// answers. Most vault commands are one call of the connection's vault-control object;
// a call's output text goes into the reply even when the call failed (such a reply is
// not sent, the result word says why).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "FrameHelpers.h"
#include "Operations.h"
#include "OwnUsers.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultDatabaseSetup.h"
#include "VaultName.h"
#include "base/ServerSignals.h"
#include "base/StrFile.h"
#include "base/UserInterface.h"
#include "checks/CheckJobs.h"
#include "control/ArchiveMove.h"
#include "control/NamesNotKnown.h"
#include "control/SCConnection.h"
#include "control/VaultRemoval.h"
#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/RegKey.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "schedule/DirectorySyncService.h"
#include "schedule/ScheduledServices.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"
#include "works/WorkRegistry.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

constexpr const char* kEventSource = "CorvaneService";
constexpr int32_t kAnalyzeProgressWord = 0x40400;

// The next text of a text-only command's arguments (controlargs::gaEncodeTexts).
std::string readText(Blob& args) { return controlargs::gaDecodeTexts(args, 1).front(); }

// A COM failure of a handler that logs it before answering with its code.
HRESULT logged(const plat::ComError& e, const char* handler) {
  ui()->mvLogError(e.Error(), e.Description(), std::string("SCConnection::") + handler, kCatServerControl);
  return e.Error();
}

void putU16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void putU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The routine text of one of the service's own entries: UTF-16LE from byte 8 of the
// data (after the code and the byte size) to its first NUL or the end.
std::string routineOf(const std::vector<uint8_t>& data) {
  std::u16string units = plat::utf16leUnits(data.data() + 8, data.size() - 8);
  units.resize(std::min(units.size(), units.find(u'\0')));
  return plat::utf16ToUtf8(units);
}

// The analysis's progress and cancellation over the control connection's socket. It
// lives on the command's stack and is not reference counted.
class AnalyzeCallback : public IZLAnalyzeCallback {
 public:
  explicit AnalyzeCallback(CryptSocket& socket) : socket_(socket) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { throw plat::ComError(E_NOTIMPL); }
  ULONG Release() override { throw plat::ComError(E_NOTIMPL); }

  HRESULT Progress(int32_t step, int32_t maximum) override {
    try {
      frames::writeInt32(socket_, kAnalyzeProgressWord, 60, "AnalyzeCallback::Progress");
      uint8_t bytes[8];
      for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(step) >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(maximum) >> (8 * i));
      }
      frames::writeBytes(socket_, bytes, 8, 60, "AnalyzeCallback::Progress");
      return S_OK;
    } catch (const CWinSocketException& e) {
      HRESULT code = e.mhGetCode();
      return code;
    }
  }

  HRESULT Abort() override {
    try {
      HRESULT waiting = socket_.mhIsDataAvailable(0);
      if (waiting != S_OK) return waiting == S_FALSE ? S_FALSE : waiting;
      int32_t word = frames::readInt32(socket_, 60, "AnalyzeCallback::Abort");
      return word == E_KESH_CANCELLED_BY_USER ? S_OK : word;
    } catch (const CWinSocketException& e) {
      HRESULT code = e.mhGetCode();
      return code;
    }
  }

 private:
  CryptSocket& socket_;
};

// A socket failure inside the analysis steps becomes a COM error with its code.
template <class F>
void socketStep(F f) {
  try {
    f();
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    std::string text = e.mzGetErrorText();
    throw plat::ComError(code, text);
  }
}

ArchiveHold holdUsersFileFolder(const std::string& vault, const char* command) {
  // The users file lies in archive folder 0: a move of that folder copies it, checks the
  // copy and deletes the old folder, so a write in between would be lost. The write
  // waits for a move that runs; a move that comes later waits for the write.
  if (!gbIsValidVaultName(vault)) return ArchiveHold();
  const int kUsersFileFolder = giArchiveRootOf(0, kArchiveTypeUsersFile);
  ArchiveHold held = ArchiveHold::gTakeIfFree(vault, kUsersFileFolder);
  if (held.holds()) return held;
  gpoGetUserInterface()->mvLogInformation(std::string("Control command ") + command + " for vault '" + vault +
                                              "' waits for the move of the vault's archive folder 0, which holds "
                                              "its users file, to end.",
                                          "SCConnection::holdUsersFileFolder", 0, kCatServerControl, 0);
  return ArchiveHold(vault, kUsersFileFolder);
}

}  // namespace

namespace {

// The handlers withheld by a test (SCConnection::gvWithholdHandlerForTests).
std::mutex g_withheldLock;
std::set<int32_t>& withheldHandlers() {
  static std::set<int32_t>* codes = new std::set<int32_t>();
  return *codes;
}

}  // namespace

namespace {
std::atomic<SCConnection::InstallHook> g_installHook{nullptr};
// The names of the installs this process runs (in lower case), which the settling of
// installs a stop cut off leaves alone. Nothing waits on it: an install may be held for
// long (by a test's hook) while the start settles the others.
std::mutex g_installsLock;
std::set<std::string>& installsUnderWay() {
  static std::set<std::string>* const names = new std::set<std::string>();
  return *names;
}
struct InstallUnderWay {
  explicit InstallUnderWay(const std::string& vault) : name(plat::toLower(vault)) {
    std::lock_guard<std::mutex> hold(g_installsLock);
    installsUnderWay().insert(name);
  }
  ~InstallUnderWay() {
    std::lock_guard<std::mutex> hold(g_installsLock);
    installsUnderWay().erase(name);
  }
  InstallUnderWay(const InstallUnderWay&) = delete;
  InstallUnderWay& operator=(const InstallUnderWay&) = delete;
  std::string name;
};
bool installUnderWay(const std::string& vault) {
  std::lock_guard<std::mutex> hold(g_installsLock);
  return installsUnderWay().count(plat::toLower(vault)) > 0;
}
}  // namespace

void SCConnection::gvSetInstallHookForTests(InstallHook hook) { g_installHook.store(hook); }

void SCConnection::gvWithholdHandlerForTests(int32_t code, bool withheld) {
  std::lock_guard<std::mutex> hold(g_withheldLock);
  if (withheld)
    withheldHandlers().insert(code);
  else
    withheldHandlers().erase(code);
}

// Every command's handler, by code. A handler reads its arguments in the order the
// command sends them; most are one call of the connection's vault-control object.
SCConnection::Handler SCConnection::gpHandlerOf(int32_t code) {
  struct Entry {
    int32_t code;
    Handler handler;
  };
  using C = SCConnection;
  // A command whose reply is the one text the vault-control call gives for one text
  // argument.
  using TextCall = HRESULT (IZLControl::*)(const std::string&, std::string&);
  static const auto textReply = [](C& s, TextCall call, Blob& args, Blob& reply) {
    std::string in = readText(args), out;
    const HRESULT hr = (s.control_.get()->*call)(in, out);
    reply << asBstr(out);
    return hr;
  };
  static const Entry entries[] = {
      {Op_SCGetKeshdbFilePath,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetKeshdbFilePath, args, reply);
       }},
      {Op_SCGetOldVaultsInFolder,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetOldVaultsInFolder, args, reply);
       }},
      {Op_SCMoveArchive,
       [](C& s, int32_t, Blob& args, Blob&) {
         const auto a = controlargs::gDecode<controlargs::MoveArchive>(args);
         return ghMoveArchiveInServer(*s.control_.get(), *s.socket_, a.vault, a.archive, a.destination);
       }},
      {Op_SCGetValidPath,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string path = readText(args), user = readText(args), password = readText(args), out;
         const HRESULT hr = s.control_->GetValidPath(path, out, user, password);
         plat::wipeSecret(password);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCGetArchivePaths,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetArchivePaths, args, reply);
       }},
      {Op_SCDoesVaultExist, [](C& s, int32_t, Blob& args, Blob&) { return s.control_->DoesVaultExist(readText(args)); }},
      {Op_SCGetFolderPath,
       [](C& s, int32_t, Blob& args, Blob& reply) { return textReply(s, &IZLControl::GetFolderPath, args, reply); }},
      {Op_SCGetVaultsInFolder,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetVaultsInFolder, args, reply);
       }},
      {Op_SCGetSubFolders,
       [](C& s, int32_t, Blob& args, Blob& reply) { return textReply(s, &IZLControl::GetSubFolders, args, reply); }},
      {Op_SCRemoveFolder, [](C& s, int32_t, Blob& args, Blob&) { return s.control_->RemoveFolder(readText(args)); }},
      {Op_SCCreateFolder, [](C& s, int32_t, Blob& args, Blob&) { return s.control_->CreateFolder(readText(args)); }},
      {Op_SCRemoveVault, [](C& s, int32_t, Blob& args, Blob&) { return s.mhRemoveVault(args); }},
      {Op_SCGetVaultInfo,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), names = readText(args), out;
         const HRESULT hr = s.control_->GetVaultInfo(vault, names, out);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCInstallVault, [](C& s, int32_t, Blob& args, Blob&) { return s.mhInstallVault(args); }},
      {Op_SCGetProperties,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), keys = readText(args), out;
         const HRESULT hr = s.control_->GetProperties(vault, keys, out);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCSetProperties,
       [](C& s, int32_t, Blob& args, Blob&) {
         std::string vault = readText(args), keys = readText(args), values = readText(args);
         return s.control_->SetProperties(vault, keys, values);
       }},
      {Op_SCGetServerName,
       [](C& s, int32_t, Blob&, Blob& reply) {
         std::string out;
         const HRESULT hr = s.control_->GetServerName(out);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCAnalyze, [](C& s, int32_t, Blob& args, Blob&) { return s.mhAnalyze(args); }},
      {Op_SCLogin, &C::ghLoginHandler},
      {Op_SCLoginIgnoreRights, &C::ghLoginHandler},
      {Op_SCGetLogFile, [](C& s, int32_t, Blob&, Blob& reply) { return s.mhGetLogFile(reply); }},
      {Op_SCClose, [](C&, int32_t, Blob&, Blob&) { return S_OK; }},
      {Op_SCGetDefaultCredentials,
       [](C&, int32_t, Blob&, Blob& reply) {
         std::string user, password, admin;
         const HRESULT hr = ghGetDefaultCredentials(user, password, admin);
         if (hr >= 0) reply << asBstr(user) << asBstr(password) << asBstr(admin);
         plat::wipeSecret(password);
         plat::wipeSecret(admin);
         return hr;
       }},
      {Op_SCGetVaultFolder,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), out;
         const HRESULT hr = s.control_->GetVaultFolder(vault, out);
         // No folder for a vault that does not exist is that vault's absence, not an
         // empty answer.
         if (hr == S_OK && out.empty() && s.control_->DoesVaultExist(vault) != S_OK) return E_ZLC_VAULT_DOESNT_EXIST;
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCSetSQLCredentials,
       [](C&, int32_t, Blob& args, Blob&) {
         std::string vault = readText(args), user = readText(args), password = readText(args);
         const HRESULT hr = ghSetSqlCredentials(vault, user, password);
         plat::wipeSecret(password);
         return hr;
       }},
      {Op_SCSetupReplicatedUsers, [](C& s, int32_t, Blob& args, Blob&) { return s.mhSetupReplicatedUsers(args); }},
      {Op_SCRemoveReplicatedUsers,
       [](C& s, int32_t, Blob& args, Blob&) {
         const auto a = controlargs::gDecode<controlargs::RemoveReplicatedUsers>(args);
         const ArchiveHold folder = holdUsersFileFolder(a.vault, "RemoveReplicatedUsers (143)");
         return s.control_->RemoveReplicatedUsers(a.vault, static_cast<int32_t>(a.useDefault));
       }},
      {Op_SCUpdateReplicatedUsers, [](C& s, int32_t, Blob& args, Blob&) { return s.mhUpdateReplicatedUsers(args); }},
      {Op_SCUpgradeVault, &C::ghWorkHandler},
      {Op_SCGetWorkIDs, &C::ghWorkHandler},
      {Op_SCGetWorkData, &C::ghWorkHandler},
      {Op_SCCancelWork, &C::ghWorkHandler},
      {Op_SCDeleteWork, &C::ghWorkHandler},
      {Op_SCGetResolveData, &C::ghWorkHandler},
      {Op_SCSetResolveData, &C::ghWorkHandler},
      {Op_SCGetSqlInfo,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), server, database, user, password;
         const HRESULT hr = s.control_->GetSqlInfo(vault, server, database, user, password);
         if (hr >= 0) reply << asBstr(server) << asBstr(database) << asBstr(user) << asBstr(password);
         plat::wipeSecret(password);
         return hr;
       }},
      {Op_SCCallDbServer, &C::ghCallDbServerHandler},
      {Op_SCCallDbServerIgnoreRights, &C::ghCallDbServerHandler},
      {Op_SCAddVaultListeners, [](C& s, int32_t, Blob& args, Blob&) { return s.mhAddVaultListeners(args); }},
      {Op_SCGetDbServerCmd, [](C& s, int32_t, Blob&, Blob& reply) { return s.mhGetDbServerCmd(reply); }},
      {Op_SCReturnDbServerCmd, [](C& s, int32_t, Blob& args, Blob&) { return s.mhReturnDbServerCmd(args); }},
      {Op_SCTestReplication, [](C& s, int32_t, Blob& args, Blob& reply) { return s.mhTestReplication(args, reply); }},
      {Op_SCArchiveTable1, &C::ghCheckJobHandler},
      {Op_SCArchiveTable2, &C::ghCheckJobHandler},
      {Op_SCArchiveTable3, &C::ghCheckJobHandler},
      {Op_SCArchiveTable4, &C::ghCheckJobHandler},
      {Op_SCArchiveTable5, &C::ghCheckJobHandler},
      {Op_SCArchiveTable6, &C::ghCheckJobHandler},
      {Op_SCReloadReplicationSchedules,
       [](C& s, int32_t, Blob& args, Blob&) { return s.mhReloadReplicationSchedules(args); }},
      {Op_SCDoADSync,
       [](C&, int32_t, Blob& args, Blob& reply) {
         const auto a = controlargs::gDecode<controlargs::DirectorySync>(args);
         int32_t id = 0;
         const HRESULT hr = ghRunDirectorySyncNow(a.requesterId, a.syncNumber, a.vault, id);
         reply << id;
         return hr;
       }},
      {Op_SCADSyncStarted,
       [](C&, int32_t, Blob& args, Blob&) {
         const auto a = controlargs::gDecode<controlargs::SyncStarted>(args);
         gvWaitForDirectorySyncOf(a.serverId, a.syncNumber, a.vault);
         return S_OK;
       }},
      {Op_SCGetNonExistingGroups,
       [](C& s, int32_t, Blob& args, Blob& reply) { return s.mhGetNonExistingGroups(args, reply); }},
  };
  {
    std::lock_guard<std::mutex> hold(g_withheldLock);
    if (withheldHandlers().count(code)) return nullptr;
  }
  for (const Entry& entry : entries)
    if (entry.code == code) return entry.handler;
  return nullptr;
}

// The handlers that several codes share.
HRESULT SCConnection::ghLoginHandler(SCConnection& s, int32_t code, Blob&, Blob& reply) {
  return s.mhLogin(code, reply);
}
HRESULT SCConnection::ghWorkHandler(SCConnection& s, int32_t code, Blob& args, Blob& reply) {
  return s.mhWorkCommand(code, args, reply);
}
HRESULT SCConnection::ghCallDbServerHandler(SCConnection& s, int32_t, Blob& args, Blob& reply) {
  const GUID vaultId = controlargs::gDecodeDbServerCallVault(args);
  return ghCallDbServer(vaultId, args, reply, &s);
}
HRESULT SCConnection::ghCheckJobHandler(SCConnection& s, int32_t code, Blob& args, Blob&) {
  return s.mhRunCheckerJob(code, args);
}

HRESULT SCConnection::mhDispatch(int32_t code, Blob& args, Blob& reply) {
  if (Handler handler = gpHandlerOf(code)) return handler(*this, code, args, reply);
  const char* name = gzGetOperationName(code);
  std::ostringstream text;
  text << "Control command " << (name ? name : "?") << " (" << code << ") from " << mzPeerText()
       << " refused: the server has no handler for it.";
  if (ControlCommandTable::find(code))
    ui()->mvLogError(E_ZLC_INVALID_OPERATION, text.str(), "SCConnection::mhDispatch", kCatServerControl);
  else if (ui()->mbLevelPasses(32))
    ui()->mvLogInformation(text.str(), "SCConnection::mhDispatch", E_ZLC_INVALID_OPERATION, kCatServerControl, 32);
  return E_ZLC_INVALID_OPERATION;
}

namespace {

// Whether an archive folder holds a stored item: any file below it (an install makes
// folders only).
bool holdsAnyFile(const std::string& folder) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) return true;
  }
  return false;
}

// Takes away what an install made, the key last: the archive folders inside the vault's
// folder that hold no file, the settings file and the database (with their journals
// and a temporary file of a write cut off), the vault's folder when nothing else is in
// it, then the key and the folder's entry (IZLControl::RemoveVault). A kill in between
// leaves the key with its mark, so the next start takes away the rest. `note` says what
// stays.
HRESULT undoInstall(IZLControl& control, const std::string& name, std::string& note) {
  std::string vaultFolder, parentText, pathsText;
  if (SUCCEEDED(control.GetVaultFolder(name, parentText)) && !parentText.empty() &&
      SUCCEEDED(control.GetFolderPath(parentText, vaultFolder)) && !vaultFolder.empty())
    vaultFolder += "/" + name;
  else
    vaultFolder.clear();
  if (!vaultFolder.empty() && SUCCEEDED(control.GetArchivePaths(name, pathsText))) {
    for (const std::string& path : plat::splitLines(pathsText))
      if (!path.empty() && plat::pathIsWithin(path, vaultFolder) && path != vaultFolder && !holdsAnyFile(path))
        plat::removeTreeBelow(plat::parentDirectory(path), plat::baseName(path));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vaultFolder, ec)) {
      const std::string entryName = entry.path().filename().string();
      std::error_code kind;
      if (entry.is_regular_file(kind) &&
          (entryName.rfind(name + ".keshdb", 0) == 0 || entryName.rfind(name + ".sqlite", 0) == 0))
        ::unlink(entry.path().c_str());
    }
    if (::rmdir(vaultFolder.c_str()) != 0 && errno != ENOENT)
      note = " Its folder " + vaultFolder + " holds other entries and stays.";
  }
  return control.RemoveVault(name);
}

}  // namespace

// An installed vault is usable at once: besides its folders and keys it gets its SQL
// account, its settings file and its database on SQLite in the vault folder, opened here
// (which makes its tables and enters this server), and the server's schedulers are told.
// A step that fails takes the vault away again and the install is refused with its code
// and a log line that says why. A vault id is made when the names give none.
//
// The vault is listed from the moment its key is written, so a server start that lists
// its vaults meanwhile may set up its scheduled services already. The listeners hear of
// an install that succeeds (the set-ups are once per vault, ServiceScheduler.h) and
// also of the removal of one that fails after its key was written, which stops what
// such a listing set up.
HRESULT SCConnection::mhInstallVault(Blob& args) {
  const char* source = "SCConnection::mhInstallVault";
  std::string vault = readText(args);
  std::string names = readText(args);
  std::string values = readText(args);
  std::string vaultId;
  {
    const std::vector<std::string> n = plat::splitLines(names), v = plat::splitLines(values);
    for (size_t i = 0; i < n.size() && i < v.size(); ++i)
      if (plat::iequals(n[i], settings::kVaultID.value)) vaultId = v[i];
  }
  const auto addValue = [&](const std::string& valueName, const std::string& value) {
    names += (!names.empty() && names.back() != '\n' ? "\n" : "") + valueName + "\n";
    values += (!values.empty() && values.back() != '\n' ? "\n" : "") + value + "\n";
  };
  if (vaultId.empty()) {
    vaultId = plat::guidToString(plat::newGuid(), false, true);
    addValue(settings::kVaultID.value, vaultId);
  }
  // The key comes with the mark that the install has not ended: the server's listings
  // (its start among them) leave the vault out until its database is made, and file
  // requests for it are refused.
  addValue(settings::kInstallPending.value, "1");
  // A start that settles installs a stop cut off does not take this one for one of them.
  const InstallUnderWay installing(vault.substr(vault.find_last_of('\\') + 1));
  SetErrorInfo(0, nullptr);
  HRESULT hr = control_->InstallVault(vault, names, values);
  if (hr < 0) {
    // The answer on the wire is the code alone; the log says which folder or key was
    // refused and why (the vault control's description).
    std::string why;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      info->GetDescription(why);
      info->Release();
    }
    ui()->mvLogError(hr, "The vault '" + vault + "' was not installed: " + (why.empty() ? "refused." : why), source,
                     kCatServerControl);
    return hr;
  }
  const size_t cut = vault.find_last_of('\\');
  std::string name = vault.substr(cut + 1);
  if (const InstallHook hook = g_installHook.load()) hook(name);
  std::string problem;
  hr = ghEndInstall(*control_.get(), name, vault.substr(0, cut), vaultId, problem);
  if (hr < 0) {
    std::string note;
    undoInstall(*control_.get(), name, note);
    serverSignals().callListeners(VE_Removed, reinterpret_cast<uint64_t>(&name));
    gvLetGoOfVault(name);
    ui()->mvLogError(hr, "The vault '" + name + "' was not installed: " + problem + ".", source, kCatServerControl);
    return hr;
  }
  serverSignals().callListeners(VE_Installed, reinterpret_cast<uint64_t>(&name));
  return S_OK;
}

// The install's steps after the vault's key: the database set up (its settings file,
// account and file), opened, and the mark of the install taken away.
HRESULT SCConnection::ghEndInstall(IZLControl& control, const std::string& name, const std::string& folderText,
                                   const std::string& vaultId, std::string& problem) {
  const char* source = "SCConnection::mhInstallVault";
  std::string folder;
  HRESULT hr = control.GetFolderPath(folderText, folder);
  if (hr < 0) problem = "finding the vault's folder";
  if (hr >= 0) {
    VaultDatabaseSetup setup{name, folder + "/" + name, vaultId, "", "", "", ""};
    hr = ghSetUpVaultDatabase(setup, problem);
  }
  if (hr >= 0) {
    // The name was free until now: whatever is still kept under it belongs to a vault
    // removed behind the server's back (by the vault tool), never to this one.
    gvLetGoOfVault(name);
    try {
      std::shared_ptr<SpArchiveRef> session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(name);
      ui()->mvLogInformation("Opened the database of vault '" + name + "' (this server's id " +
                                 std::to_string(session->miGetServerId()) + ").",
                             source, 0, kCatServerControl, 0);
    } catch (const plat::ComError& e) {
      hr = e.Error();
      problem = "opening its database: " + e.Description();
    }
  }
  if (hr >= 0) {
    CRegKey key;
    LONG rc = key.Open(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kInstallPending, 0, name),
                       KEY_READ | KEY_SET_VALUE);
    if (rc == ERROR_SUCCESS) rc = RegDeleteValue(key, settings::kInstallPending.value);
    if (rc != ERROR_SUCCESS) {
      hr = HRESULT_FROM_WIN32(rc);
      problem = "marking its install done";
    }
  }
  return hr;
}

void SCConnection::gvSettleInterruptedInstalls() {
  const char* source = "SCConnection::gvSettleInterruptedInstalls";
  plat::ComScope com;
  plat::ComPtr<IZLControl> control;
  if (FAILED(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL)) || !control) return;
  std::string listed;
  if (FAILED(control->GetVaults(listed))) return;
  for (std::string name : plat::splitLines(listed)) {
    if (!gbVaultInstallPending(name) || installUnderWay(name)) continue;
    // The install never answered its caller. A vault whose archive folders hold no file
    // was never written to (file requests are refused until the install ends): it is
    // taken away, as a failed install is. One that holds files (versions acknowledged by
    // a server that served vaults half installed) keeps them: its install is ended.
    std::string pathsText;
    bool files = false;
    if (SUCCEEDED(control->GetArchivePaths(name, pathsText)))
      for (const std::string& path : plat::splitLines(pathsText))
        if (!path.empty() && holdsAnyFile(path)) files = true;
    if (!files) {
      std::string folderNote;
      const HRESULT removed = undoInstall(*control.get(), name, folderNote);
      serverSignals().callListeners(VE_Removed, reinterpret_cast<uint64_t>(&name));
      gvLetGoOfVault(name);
      if (SUCCEEDED(removed))
        ui()->mvLogWarning(S_OK,
                           "The install of vault '" + name +
                               "', which a stop of the server cut off, was undone: its key and folders were "
                               "removed (its archive folders held no file). Install it again." +
                               folderNote,
                           source, kCatStartup);
      else
        ui()->mvLogError(removed,
                         "The install of vault '" + name +
                             "', which a stop of the server cut off, could not be undone; the vault is not served. "
                             "Remove it (cvctl remove) and install it again.",
                         source, kCatStartup);
      continue;
    }
    std::string folderText, vaultId, problem;
    HRESULT hr = control->GetVaultFolder(name, folderText);
    if (SUCCEEDED(hr)) {
      std::string reply;
      if (SUCCEEDED(control->GetProperties(name, settings::kVaultID.value, reply))) {
        const std::vector<std::string> values = plat::splitLines(reply);
        if (!values.empty()) vaultId = values.front();
      }
      hr = ghEndInstall(*control.get(), name, folderText, vaultId, problem);
    } else {
      problem = "finding the vault's folder";
    }
    if (FAILED(hr)) {
      ui()->mvLogError(hr,
                       "The install of vault '" + name +
                           "', which a stop of the server cut off, could not be ended: " + problem +
                           ". Its archive folders hold files, so it was not undone; the vault is not served until "
                           "its install ends.",
                       source, kCatStartup);
      continue;
    }
    serverSignals().callListeners(VE_Installed, reinterpret_cast<uint64_t>(&name));
    ui()->mvLogWarning(S_OK,
                       "The install of vault '" + name +
                           "', which a stop of the server cut off, was ended: its archive folders hold files, which "
                           "were kept; its database is set up and the vault is served.",
                       source, kCatStartup);
  }
}

// The listeners hear of every removal, also one that failed. What the server keeps of
// the vault goes only when the vault is gone (its key deleted, which a partial
// removal answered with S_FALSE has done too): a removal refused while the vault stays
// leaves its session and controller to the requests that still use them.
HRESULT SCConnection::mhRemoveVault(Blob& args) {
  std::string vault = readText(args);
  HRESULT hr = control_->RemoveVault(vault);
  try {
    serverSignals().callListeners(1, reinterpret_cast<uint64_t>(&vault));
    if (hr >= 0 || control_->DoesVaultExist(vault) == S_FALSE)
      gvLetGoOfVault(vault);
    else
      ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false);
  } catch (...) {
    // The removal's own answer stands; what failed after it is logged.
    plat::reportCaughtException("control command RemoveVault, letting go of vault '" + vault + "'");
  }
  return hr;
}

HRESULT SCConnection::mhSetupReplicatedUsers(Blob& args) {
  const std::string vault = readText(args);
  HRESULT hr = S_OK;
  {
    const ArchiveHold folder = holdUsersFileFolder(vault, "SetupReplicatedUsers (142)");
    // A replicated vault keeps the users file's generations in step with the vault
    // database, which names the latest; a setup that would copy nothing would still write
    // one more generation here that no other server hears of. Once the vault has its own
    // lists they are left as they are, and changes reach the others by publication.
    if (gbReplicateVault(vault) && gbVaultHasOwnUsers(vault)) {
      gpoGetUserInterface()->mvLogInformation("The replicated vault '" + vault +
                                                  "' has its own user lists already; they were kept and no users "
                                                  "file was written.",
                                              "SCConnection::mhSetupReplicatedUsers", 0, kCatReplication, 0);
      return S_OK;
    }
    hr = control_->SetupReplicatedUsers(vault);
  }
  // The generation just written is the replicated vault's first users file: it is
  // published before the answer (the sync takes archive folder 0 itself), not left to
  // the server's next sync (its start, a settings-changed notice, update-users), which
  // may have run already; the vault's other servers find it from the answer on. A
  // publication that fails leaves the set-up as it is and says so in the log: the next
  // sync publishes the file.
  if (hr >= 0 && gbReplicateVault(vault)) {
    try {
      if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false))
        replicator->mvReplicateUserFile();
    } catch (const plat::ComError& e) {
      gpoGetUserInterface()->mvLogWarning(e.Error(),
                                          "The users file set up for vault '" + vault +
                                              "' could not be published now; the server's next sync publishes it. " +
                                              e.Description(),
                                          "SCConnection::mhSetupReplicatedUsers", kCatReplication);
    }
  }
  return hr;
}

HRESULT SCConnection::mhUpdateReplicatedUsers(Blob& args) {
  std::string vault = readText(args);
  try {
    if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false))
      replicator->mvReplicateUserFile();
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT SCConnection::mhReloadReplicationSchedules(Blob& args) {
  std::string vault = readText(args);
  try {
    std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false);
    if (!replicator) {
      // A vault that is not replicated has nothing to read again; one that does not
      // exist is said to be absent.
      return control_->DoesVaultExist(vault) == S_OK ? S_OK : E_ZLC_VAULT_DOESNT_EXIST;
    }
    replicator->mvLoadSchedules();
    replicator->mvRefreshServers();
    // The replication thread may wait without end (no schedule before): it looks for
    // the next run again.
    if (plat::Event* wake = serverSignals().replicationWakeEvent()) wake->set();
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT SCConnection::mhTestReplication(Blob& args, Blob& reply) {
  const auto [sourceServer, vault] = controlargs::gDecode<controlargs::TestReplication>(args);
  HRESULT test;
  std::string text;
  try {
    std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false);
    if (!replicator) {
      test = E_ZLC_COULD_NOT_REPLICATE;
      text = gpzTranslate(1, "The target server hasn't got replication activated.");
    } else {
      test = replicator->mhTestDownload(sourceServer);
    }
  } catch (const plat::ComError& e) {
    // A test that could not be made says why (replication not available, a vault
    // database out of reach) rather than blaming the source server.
    test = e.Error();
    text = e.Description();
  }
  if (text.empty())
    text = test >= 0 ? gpzTranslate(0, "Test successful!")
                     : gpzTranslate(2, "The target server cannot download from the source server!");
  reply << static_cast<int32_t>(test) << asBstr(text);
  return S_OK;
}

// The vault's name is checked, its roots read, the vault claimed against a second job and
// its database connected before anything is sent: a failure of these answers its code
// alone. Then the early answer, the job's records, and the command's own answer.
HRESULT SCConnection::mhRunCheckerJob(int32_t code, Blob& args) {
  const auto a = controlargs::gDecode<controlargs::CheckJob>(args);
  if (code < Op_SCArchiveTable1 || code > Op_SCArchiveTable6) return E_INVALIDARG;
  try {
    std::unique_ptr<CheckJob> job = gpoMakeCheckJob(code - Op_SCArchiveTable1, a.vault, a.skipMissing > 0, *socket_);
    // The early answer: the peer knows the job starts before its messages come.
    mvSendResult(0);
    mvSendBlob(Blob());
    job->mvRun();
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT SCConnection::mhGetNonExistingGroups(Blob& args, Blob& reply) {
  const auto [kind, text, namesText] = controlargs::gDecode<controlargs::NamesNotKnown>(args);
  std::set<std::string, plat::CaselessLess> names;
  size_t start = 0;
  while (start <= namesText.size()) {
    size_t end = namesText.find('\n', start);
    if (end == std::string::npos) end = namesText.size();
    if (end > start) names.insert(namesText.substr(start, end - start));
    start = end + 1;
  }
  try {
    std::set<std::string> remaining(names.begin(), names.end());
    gvGetGroupsOrUsersNotExist(remaining, text, kind == 0);
    std::string answer;
    for (const std::string& name : names)
      if (remaining.count(name)) answer += name + "\n";
    reply << asBstr(answer);
  } catch (const plat::ComError& e) {
    return logged(e, "mhGetNonExistingGroups");
  }
  return S_OK;
}

HRESULT SCConnection::mhWorkCommand(int32_t code, Blob& args, Blob& reply) {
  WorkRegistry* works = gpoGetWorkExecutor();
  const char* handler = "mhGetWorkIDs";
  try {
    switch (code) {
      case Op_SCUpgradeVault: {
        handler = "mhUpgradeVault";
        const GUID vaultId = controlargs::gDecode<controlargs::UpgradeVault>(args).vault;
        reply << static_cast<int32_t>(works->mlStartWork(gpoMakeVaultUpgrade(vaultId), 0, "Upgrading"));
        return S_OK;
      }
      case Op_SCGetWorkIDs: {
        const int32_t mask = controlargs::gDecode<controlargs::WorkStates>(args).mask;
        std::vector<long> ids;
        works->mvGetWorkIDs(mask, ids);
        for (long id : ids) {
          WorkDataRecord data;
          // A work deleted since the list was taken is left out.
          try {
            works->mvGetWorkData(id, data);
          } catch (const plat::ComError&) {
            continue;
          }
          if (!data.name.empty()) reply << static_cast<int32_t>(id);
        }
        return S_OK;
      }
      case Op_SCGetWorkData: {
        handler = "mhGetWorkData";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        WorkDataRecord data;
        works->mvGetWorkData(id, data);
        reply << data.name << data.message << data.state << data.flags << data.reserved << data.log << data.progress
              << data.progressText << data.secondNumber << data.secondText;
        return S_OK;
      }
      case Op_SCCancelWork: {
        handler = "mhCancelWork";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mvCancelWork(id);
        return S_OK;
      }
      case Op_SCDeleteWork: {
        handler = "mhDeleteWork";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mbDeleteWork(id);
        return S_OK;
      }
      case Op_SCGetResolveData: {
        handler = "mhGetResolveData";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mvGetResolveData(id, reply);
        return S_OK;
      }
      default: {
        handler = "mhSetResolveData";
        // The id heads controlargs::ResolveAnswer; the work reads its kind and answer.
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mvSetResolveData(id, args);
        return S_OK;
      }
    }
  } catch (const plat::ComError& e) {
    return logged(e, handler);
  }
}

HRESULT SCConnection::mhGetLogFile(Blob& reply) {
  std::vector<plat::EventLogEntry> entries;
  if (plat::eventLogRead(plat::eventLogOfSource(kEventSource), entries) != ERROR_SUCCESS) {
    reply << uint32_t{0};
    return S_OK;
  }
  std::vector<uint8_t> out;
  try {
    for (const plat::EventLogEntry& entry : entries) {
      const bool own = plat::iequals(entry.source, kEventSource) && entry.data.size() >= 8;
      int32_t code = 0;
      std::string routine;
      if (own) {
        code = static_cast<int32_t>(entry.data[0] | (entry.data[1] << 8) | (entry.data[2] << 16) |
                                    (static_cast<uint32_t>(entry.data[3]) << 24));
        routine = routineOf(entry.data);
      }
      const std::string message = entry.strings.size() == 1 ? entry.strings[0] : std::string();
      const std::vector<uint8_t> t1 = plat::toUtf16le(plat::utf8ToUtf16(entry.source));
      const std::vector<uint8_t> t2 = plat::toUtf16le(plat::utf8ToUtf16(routine));
      const std::vector<uint8_t> t3 = plat::toUtf16le(plat::utf8ToUtf16(message));
      const size_t at = out.size();
      out.resize(at + 40);
      putU32(out, at, static_cast<uint32_t>(40 + t1.size() + t2.size() + t3.size()));
      time_t when = static_cast<time_t>(entry.timeGenerated);
      tm local{};
      localtime_r(&when, &local);
      const uint16_t fields[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                  static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                                  static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                                  static_cast<uint16_t>(local.tm_sec),         0};
      for (int i = 0; i < 8; ++i) putU16(out, at + 4 + 2 * i, fields[i]);
      putU32(out, at + 20, static_cast<uint32_t>(code));
      const uint32_t level = entry.type == EVENTLOG_ERROR_TYPE     ? 0x2000u
                             : entry.type == EVENTLOG_WARNING_TYPE ? 0x1000u
                                                                   : 0u;
      putU32(out, at + 24, level);
      putU32(out, at + 28, static_cast<uint32_t>(t1.size()) | 0x80000000u);
      putU32(out, at + 32, static_cast<uint32_t>(t2.size()) | 0x80000000u);
      putU32(out, at + 36, static_cast<uint32_t>(t3.size()) | 0x80000000u);
      out.insert(out.end(), t1.begin(), t1.end());
      out.insert(out.end(), t2.begin(), t2.end());
      out.insert(out.end(), t3.begin(), t3.end());
    }
  } catch (const std::bad_alloc&) {
    reply << uint32_t{0};
    return E_OUTOFMEMORY;
  }
  reply << static_cast<uint32_t>(out.size());
  if (!out.empty()) reply.mvWrite(out.data(), static_cast<uint32_t>(out.size()));
  return S_OK;
}

HRESULT SCConnection::mhAnalyze(Blob& args) {
  std::string vault = readText(args);
  // The analysis reads (and its repair deletes in) the vault's archive folders: none of
  // them moves meanwhile (vaultdb/ArchiveHold.h).
  ArchiveHold folders;
  if (gbIsValidVaultName(vault)) folders = ArchiveHold(vault);
  plat::ComPtr<IZLAnalyze> analyzer;
  plat::checkResult(CoCreateInstance(CLSID_ZLAnalyze, analyzer, CLSCTX_ALL), "Could not create the ZLAnalyze object.");
  mvSendResult(0);
  AnalyzeCallback callback(*socket_);
  plat::checkResult(analyzer->Analyze(vault, &callback));
  auto sendResult = [&] {
    ZLAnalyzeResult result{};
    plat::checkResult(analyzer->get_Result(&result));
    socketStep([&] {
      mvSendResult(0);
      Blob record;
      record << result.lLockCount << result.lRplCount << result.lMismatchCount << result.lDeleteFailCount
             << result.lVersionFailCount;
      frames::writeBytes(*socket_, record.mpGetData(), static_cast<int>(record.miGetLength()), 60,
                         "SCConnection::mhAnalyze");
    });
  };
  sendResult();
  int32_t answer = E_ZLC_WAIT;
  socketStep([&] {
    while (answer == E_ZLC_WAIT) answer = frames::readInt32(*socket_, 60, "SCConnection::mhAnalyze");
  });
  if (answer != 0) return S_OK;
  socketStep([&] { mvSendResult(0); });
  const HRESULT fixed = analyzer->FixErrors();
  mvAudit("Repair of vault '" + vault + "' after its analysis", fixed);
  plat::checkResult(fixed);
  sendResult();
  return S_OK;
}
