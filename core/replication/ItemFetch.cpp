#include "replication/ItemFetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "CHeader.h"
#include "IArchive.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/ArchiveObjects.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "replication/PeerIndex.h"
#include "replication/ReplicationItem.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

std::mutex hookLock;
std::function<void(const std::string&)> fetchHook;

void hookPoint(const std::string& point) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(hookLock);
    hook = fetchHook;
  }
  if (hook) hook(point);
}

constexpr WORD kCategory = 5;  // replication

// The "pause" point comes inside the handler of the failure: what the hook throws there
// is logged, and the attempt fails with its own code.
void pauseHookPoint() {
  try {
    hookPoint("pause");
  } catch (const plat::ComError& e) {
    gpoGetUserInterface()->mvLogWarning(e.Error(), "The test hook failed at the pause: " + e.Description(),
                                        routineName(), kCategory);
  }
}

// The protocol's archive type of an item kind (a kind is numbered as its archive type);
// -1 for a kind that is not fetched.
int32_t archiveTypeOf(int32_t kind) {
  switch (kind) {
    case kItemNormalFile:
    case kItemCardImage:
    case kItemAddIn:
    case kItemUserSettings:
    case kItemColdStored:
      return kind;
    default:
      return -1;
  }
}

// Card images and add-ins keep one version, number 1, without a UID.
bool singleVersion(int32_t kind) { return kind == kItemCardImage || kind == kItemAddIn; }

std::string describe(const ReplicatedItem& item) {
  return "Vault: " + item.vault + "\nFile ID: " + std::to_string(item.fileId) + " (kind " + std::to_string(item.kind) +
         ")\nVersion: " + std::to_string(item.version) + "\nUnique version: " + std::to_string(item.versionUid) +
         (item.backup ? "\nBackup file" : "");
}

std::string backupPath(const std::string& folder) { return folder + "/00000000.backup"; }

// The index of the document as the peer holds it, received into memory (bounded; it is
// parsed, never stored). The request names the version it is wanted with by its UID, so
// that a peer that lacks the version fetches it first (PeerRequest.h).
VersionIndex fetchIndex(PeerFetchClient& client, int32_t fileId, int64_t versionUid) {
  class IndexBytes : public FetchSink {
   public:
    HRESULT mhWrite(const uint8_t* p, size_t n) override {
      if (bytes.size() + n > kMaxPeerIndexBytes) return E_ZLC_IO_ERROR;
      bytes.append(reinterpret_cast<const char*>(p), n);
      return S_OK;
    }
    std::string bytes;
  } sink;
  // Version 0 of a document is its index.
  const HRESULT hr = client.mhDownloadFile(kItemNormalFile, fileId, 0, versionUid, -1, {}, &sink, nullptr);
  if (hr < 0) plat::throwComError(hr, client.mzGetLastError());
  VersionIndex index;
  gvParsePeerIndex(sink.bytes, "server " + client.mzGetServer() + ":" + std::to_string(client.miGetPort()), index);
  return index;
}

// Writes the received bytes into the new version's file, with write-behind (Files.h):
// the one flush of the version at its store finds little left to write. The pages of
// ranges written back are dropped from the cache, as an add's are, but only below what
// every client served as the version arrives has read (`readUpTo`, the arriving
// version's readers): those clients read the pages just written from the cache.
class VersionSink : public FetchSink {
 public:
  // `written`, when set, is told the bytes written so far after each write.
  explicit VersionSink(int fd, std::function<void(int64_t)> written = {}, plat::WriteBehind::ReadUpTo readUpTo = {})
      : file_(fd, plat::WriteBehind::Pages::kDrop, std::move(readUpTo)), written_(std::move(written)) {}
  HRESULT mhWrite(const uint8_t* bytes, size_t count) override {
    try {
      hookPoint("write");
    } catch (const plat::ComError& e) {
      return e.Error();
    }
    if (file_.write(bytes, count) != 0) return E_ZLC_IO_ERROR;  // Could not write data to archive file.
    if (written_) written_(file_.written());
    return S_OK;
  }

 private:
  plat::WriteBehind file_;
  std::function<void(int64_t)> written_;
};

class ProgressOf : public FetchProgress {
 public:
  ProgressOf(std::atomic<int64_t>& total, std::atomic<int64_t>& position, const ItemFetch::ProgressListener& listener)
      : total_(total), position_(position), listener_(listener) {}
  void mvSetTotal(int64_t total) override {
    total_.store(total);
    tell();
  }
  void mvSetPosition(int64_t position) override {
    position_.store(position);
    tell();
  }

 private:
  void tell() {
    if (listener_) listener_(ItemFetch::kStateTransfer, total_.load(), position_.load());
  }
  std::atomic<int64_t>& total_;
  std::atomic<int64_t>& position_;
  const ItemFetch::ProgressListener& listener_;
};

bool replicateThumbnail(const std::string& vault) {
  return settings::goReadMachineDword(settings::kReplicateThumbnail, 0, vault)
             .value_or(settings::kReplicateThumbnail.defaultValue) != 0;
}

}  // namespace

void gvSetItemFetchHook(std::function<void(const std::string& point)> hook) {
  std::lock_guard<std::mutex> hold(hookLock);
  fetchHook = std::move(hook);
}

std::vector<ListedServer> SessionFetchRecords::moListedServers() {
  Lst<SpCorvaneInfo> rows;
  session_.mhGetNeighboursKept(rows);
  std::vector<ListedServer> out;
  for (LstPosition pos = rows.GetHeadPosition(); pos;) {
    const SpCorvaneInfo& row = rows.GetNext(pos);
    out.push_back(ListedServer{row.miServerId, row.moName.str(), row.miPort});
  }
  return out;
}

void SessionFetchRecords::mvForgetListedServers() { session_.mvForgetNeighbours(); }

void SessionFetchRecords::mvSetFile(int32_t fileId, int32_t archiveType, const std::vector<int64_t>& items) {
  Lst<int64_t> list;
  if (archiveType == kArchiveTypeDocument) {
    // Looked up and recorded in one transaction: a version replaced meanwhile (another
    // UID under its number) is never recorded as held.
    for (int64_t v : items) list.AddTail(v);
    if (!session_.mhSetVersionsHeld(fileId, archiveType, list))
      plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "The vault database has no version of file " +
                                                         std::to_string(fileId) + " with one of the UIDs fetched; " +
                                                         "the fetched version is not recorded.");
    return;
  }
  for (int64_t v : items) {
    if (archiveType != kArchiveTypeDocument && archiveType != kArchiveTypeColdStored) {
      list.AddTail(v);
      continue;
    }
    // A document's versions come as UIDs; the database records version numbers.
    int32_t version = 0;
    int64_t uid = 0;
    Lst<int32_t> holders;
    DATE date = 0;
    session_.mhGetFileStatusForBackupFile(false, fileId, kArchiveTypeDocument, v, version, uid, holders, date);
    if (version <= 0 || uid != v)
      plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "The vault database has no version of file " +
                                                         std::to_string(fileId) + " with the UID " + std::to_string(v) +
                                                         "; the fetched version is not recorded.");
    list.AddTail(version);
  }
  session_.mhSetFile(fileId, archiveType, list);
}

void SessionFetchRecords::mvSetBackupFile(int32_t fileId, int32_t archiveType) {
  session_.mhSetBackupFile(fileId, archiveType);
}

bool gbHeldHere(const ReplicatedItem& item) {
  if (item.backup) {
    struct stat st {};
    return ::stat(backupPath(item.localPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  const int32_t type = archiveTypeOf(item.kind);
  if (type < 0) return false;
  if (type == kItemUserSettings) {
    plat::ComPtr<IArchive> simple =
        gpoMakeArchiveObject<IArchive>(CLSID_SimpleArchive, "Could not create SimpleArchive object.");
    int64_t size = 0;
    const bool held = simple->GetFile(item.localPath, 0, 0, &size) == S_OK;
    simple->AbandonOperation();
    return held;
  }
  plat::ComPtr<IArchVerInfo> info =
      gpoMakeArchiveObject<IArchVerInfo>(CLSID_Archive, "Failed to create instance of IArchVerInfo!");
  const int32_t version = singleVersion(type) ? 1 : item.version;
  return info->HasVersion(item.localPath, version, singleVersion(type) ? 0 : item.versionUid) == S_OK;
}

ItemFetch::ItemFetch(ReplicatedItem item, FetchRecords& records, std::shared_ptr<StopSignal> stop, bool requested,
                     bool pauseAfterFailure)
    : item_(std::move(item)),
      requested_(requested),
      pauseAfterFailure_(pauseAfterFailure),
      records_(records),
      stop_(std::move(stop)) {}

void ItemFetch::mvCancel() {
  cancelled_.store(true);
  wake_.set();
  std::lock_guard hold(clientLock_);
  if (client_) client_->mvAbort();
}

void ItemFetch::mvProgress(int32_t state, int64_t total, int64_t position) {
  state_.store(state);
  total_.store(total);
  position_.store(position);
  if (listener_) listener_(state, total, position);
}

void ItemFetch::mvRun(PeerFetchClient& client) {
  const int32_t type = archiveTypeOf(item_.kind);
  plat::ComPtr<IArchive> archive = gpoMakeArchiveObject<IArchive>(
      type == kItemUserSettings ? CLSID_SimpleArchive : CLSID_Archive, "Could not create Archive object.");
  fetchedData_ = false;
  // The client outlives this attempt: its stop check (which looks at this object) goes
  // with the attempt.
  {
    std::lock_guard hold(clientLock_);
    client_ = &client;
  }
  struct ForgetStop {
    ItemFetch& fetch;
    PeerFetchClient& client;
    ~ForgetStop() {
      {
        std::lock_guard hold(fetch.clientLock_);
        fetch.client_ = nullptr;
      }
      client.mvSetStopCheck({});
      client.mvSetWaitingServers({});
    }
  } forget{*this, client};
  HRESULT code = S_OK;
  try {
    mvProgress(kStateStarted, 0, 0);
    archive_ = archive.get();
    mvAttempt(client);
    archive_ = nullptr;
    state_.store(kStateDone);
    gpoGetUserInterface()->mvLogInformation("The file replication was completed successfully.\n" + describe(item_),
                                            routineName(), 0, kCategory, 8);
    return;
  } catch (const plat::ComError& e) {
    // A cancelled attempt fails as cancelled, whatever its shut-down connection gave.
    code = cancelled_.load() ? E_KESH_CANCELLED_BY_USER : e.Error();
    std::string text = "An error occurred when trying to replicate a file.";
    if (!e.Description().empty()) text += "\nTechnical details:\n" + e.Description();
    gpoGetUserInterface()->mvLogError(code, text + "\n" + describe(item_), routineName(), kCategory);
    if (pauseAfterFailure_ && state_.load() == kStateStarted) {
      // A waiting client's job pauses before the next attempt; mvWake ends it early,
      // and a cancelled one makes none (its cancel after the reset sets the event).
      state_.store(kStateStarted);
      wake_.reset();
      pauseHookPoint();
      if (!cancelled_.load()) plat::waitForAnyOnClock({&wake_}, kPauseMs);
    }
  } catch (const std::exception& e) {
    code = E_ZLC_UNKNOWN_ERROR;
    gpoGetUserInterface()->mvLogWarning(
        code,
        std::string("An unknown error occurred when trying to replicate a file.\n") + e.what() + "\n" + describe(item_),
        routineName(), kCategory);
  }
  archive_ = nullptr;
  mvProgress(kStateIdle, 0, 0);
  archive->AbandonOperation();
  plat::throwComError(code);
}

void ItemFetch::mvAttempt(PeerFetchClient& client) {
  IArchive* archive = archive_;
  // The peer must be a server of the vault.
  const auto isListed = [&] {
    bool listed = false;
    for (const ListedServer& s : records_.moListedServers())
      listed = listed || (gzTrimAddress(s.address) == client.mzGetServer() && s.port == client.miGetPort());
    return listed;
  };
  bool listed = isListed();
  if (!listed) {
    // A server added since the list was kept: the database is asked.
    records_.mvForgetListedServers();
    listed = isListed();
  }
  if (!listed)
    plat::throwComError(E_ACCESSDENIED, "Server " + client.mzGetServer() + ":" + std::to_string(client.miGetPort()) +
                                            " is not a server of vault " + item_.vault + " in its database.");
  client.mvSetStopCheck(
      [stop = stop_, this] { return ghStopResult(stop.get(), [this] { return cancelled_.load(); }); });
  client.mvSetWaitingServers(item_.waitingServers);

  if (item_.kind == kItemConnectionTest) {
    const HRESULT hr = client.mhTestConnection();
    if (hr < 0) plat::throwComError(hr, client.mzGetLastError());
    return;
  }
  if (item_.backup) {
    std::error_code ec;
    std::filesystem::create_directories(item_.localPath, ec);
    const HRESULT hr = client.mhDownloadFileBackup(item_.fileId, backupPath(item_.localPath));
    if (hr < 0) plat::throwComError(hr, client.mzGetLastError());
    records_.mvSetBackupFile(item_.fileId, kItemNormalFile);
    return;
  }
  const int32_t type = archiveTypeOf(item_.kind);
  if (type < 0) plat::throwComError(E_FAIL, "Items of kind " + std::to_string(item_.kind) + " are not fetched.");
  if (!requested_ && gbHeldHere(item_)) return;

  const bool document = type == kItemNormalFile || type == kItemColdStored;
  VersionIndex index;
  std::string fileName;
  if (document) {
    index = fetchIndex(client, item_.fileId, item_.versionUid);
    hookPoint("index");
    fileName = index.mzGetFileName();
    // The peer's index must not name the version under another UID than the vault
    // database gives. A version without date or UID (added without a date and never
    // read there since) has no entry in it: the peer hands it out under the UID asked,
    // which its first read records.
    const uint64_t named = index.mullGetUid(item_.version);
    if (item_.versionUid != 0 && named != 0 && named != static_cast<uint64_t>(item_.versionUid))
      plat::throwComError(E_ZLC_IO_ERROR, "The index from server " + client.mzGetServer() + " does not name version " +
                                              std::to_string(item_.version) + " under its unique id " +
                                              std::to_string(item_.versionUid) + ".");
  }
  // The folder's own index is made by the archive with the document's file name; the
  // peer's index is never saved here (it names versions whose files are not here).
  int64_t unused = -1;
  plat::checkResult(archive->UpdateArchive(item_.localPath, fileName, &unused), "The call to UpgradeArchive failed.");

  std::vector<int64_t> items;
  int32_t source = item_.version;
  const auto uidOf = [&](int32_t v) {
    return v == item_.version ? item_.versionUid : static_cast<int64_t>(index.mullGetUid(v));
  };
  const auto dateOf = [&](int32_t v) { return document && index.mdGetDate(v) != 0 ? index.mdGetDate(v) : item_.date; };
  if (document) {
    source = index.mlResolveRef(item_.version);
    if (source != item_.version) {
      // The requested version refers to an older one: its first version that is not in
      // cold storage here, made a reference when this archive holds it.
      plat::ComPtr<IArchVerInfo1> info;
      plat::ComPtr<IArchive>(archive).queryInterface(info);
      while (info && source <= index.mlGetHeadVersion()) {
        bool cold = false;
        // S_FALSE: the document is not here yet (a new one is built beside its place
        // until the end of the operation), so none of its versions is in cold storage here.
        const HRESULT asked = info->IsVersionInColdStorage(item_.localPath, source, &cold);
        if (asked == S_FALSE || (asked == S_OK && !cold)) break;
        ++source;
      }
      if (info && info->HasVersion(item_.localPath, source, uidOf(source)) == S_OK) {
        plat::checkResult(
            archive->CreateRef(item_.version, item_.versionUid, source, uidOf(source), dateOf(item_.version)));
        plat::checkResult(archive->CloseOperation());
        records_.mvSetFile(item_.fileId, type, {item_.versionUid});
        return;
      }
    }
  }

  // Fetch version `source` straight into a new version of the archive.
  const int32_t transferVersion = singleVersion(type) ? 1 : source;
  int64_t fd = -1;
  plat::checkResult(archive->UpdateVersion(transferVersion, uidOf(source), dateOf(source), &fd));
  // The requested version's bytes are handed on as they arrive (ArrivingVersion.h).
  std::shared_ptr<ArrivingVersion::Attempt> arriving;
  if (arrival_ && type == kItemNormalFile && source == item_.version && item_.fileSize == arrival_->mllSize())
    arriving = arrival_->mpoBegin(static_cast<int>(fd), client.mbCarriesDigest());
  mvProgress(kStateTransfer, item_.fileSize, 0);
  plat::WriteBehind::ReadUpTo readUpTo;
  if (arriving) readUpTo = [version = arrival_] { return version->mllReadByAll(); };
  VersionSink sink(
      static_cast<int>(fd),
      [&](int64_t total) {
        if (arriving) arrival_->mvWritten(arriving, total);
      },
      std::move(readUpTo));
  ProgressOf progress(total_, position_, listener_);
  const HRESULT hr = client.mhDownloadFile(type, item_.fileId, transferVersion, uidOf(source),
                                           source == item_.version ? item_.fileSize : -1, {}, &sink, &progress);
  if (hr < 0) plat::throwComError(hr, client.mzGetLastError());
  // The transfer passed its checks (size, digest, UID): the readers of a large version
  // may complete it while it is flushed, stored and recorded here; a smaller one is
  // stored first (ArrivingVersion::kCompletedBeforeStoreFrom). They send the digest
  // checked here with it.
  std::vector<uint8_t> digest = arriving ? client.maCheckedDigest() : std::vector<uint8_t>{};
  const bool completedFirst = arriving && arrival_->mllSize() >= ArrivingVersion::kCompletedBeforeStoreFrom;
  if (completedFirst) arrival_->mvChecked(arriving, std::move(digest));
  hookPoint("checked");
  // Only now, with the whole item accepted, does the version become visible.
  plat::checkResult(archive->StoreVersion());
  hookPoint("stored");
  items.push_back(document ? uidOf(source) : source);
  if (source != item_.version && type != kItemCardImage) {
    plat::checkResult(
        archive->CreateRef(item_.version, item_.versionUid, source, uidOf(source), dateOf(item_.version)));
    items.push_back(document ? item_.versionUid : item_.version);
  }
  plat::checkResult(archive->CloseOperation());
  if (arriving && !completedFirst) arrival_->mvChecked(arriving, std::move(digest));
  records_.mvSetFile(item_.fileId, type, items);
  hookPoint("recorded");
  fetchedData_ = true;
  // Every fetch of data brings the item's preview thumbnail along (documents, card
  // images, add-ins and cold-stored versions alike); a reference made above did not
  // fetch, and an item without a date has no thumbnail to ask for.
  mvFetchThumbnail(client);
}

void ItemFetch::mvFetchThumbnail(PeerFetchClient& client) {
  if (item_.date <= 0 || !replicateThumbnail(item_.vault)) return;
  try {
    std::vector<uint8_t> bytes;
    const HRESULT hr = client.mhGetThumbnail(item_.fileId, item_.date, bytes);
    if (hr < 0) plat::throwComError(hr, "Error getting thumbnail from Corvane");
    plat::ComPtr<IThumbnailArchive> thumbnails =
        gpoMakeArchiveObject<IThumbnailArchive>(CLSID_ThumbnailArchive, "Could not create IThumbnailArchive");
    plat::checkResult(thumbnails->put_ModifiedDate(item_.date));
    ArchivePath paths;
    int64_t fd = -1;
    plat::checkResult(
        thumbnails->AddFile(paths.moGetLocalPath(item_.vault, item_.fileId, kArchiveTypeThumbnails), 0, "", 0, &fd),
        "Error creating thumbnail on Corvane");
    if (fd < 0) plat::throwComError(E_FAIL, "Error creating thumbnail on Corvane");
    VersionSink sink(static_cast<int>(fd));
    if (sink.mhWrite(bytes.data(), bytes.size()) < 0) {
      thumbnails->AbandonOperation();
      plat::throwComError(E_ZLC_IO_ERROR, "Could not write to thumbnail cache.");
    }
    plat::checkResult(thumbnails->CloseOperation());
  } catch (const plat::ComError& e) {
    if (e.Error() == E_ZLC_CANT_OPEN_LOCAL_FILE || e.Error() == E_ZLC_FILE_NOT_FOUND) return;
    gpoGetUserInterface()->mvLogWarning(
        e.Error(), (e.Description().empty() ? std::string("Unknown Error ") : e.Description()) + "\n" + describe(item_),
        routineName(), kCategory);
  } catch (const std::exception&) {
    gpoGetUserInterface()->mvLogWarning(
        E_ZLC_UNKNOWN_ERROR, "An unknown error occurred when trying to replicate thumbnail\n" + describe(item_),
        routineName(), kCategory);
  }
}
