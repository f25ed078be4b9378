// Fetching one item into this server's archive from another server of ours, a process
// of its own on 127.0.0.2: what the archive here reads back is compared with the bytes
// stored there; a peer that is not the vault's, bytes that are not right and a peer
// that dies mid-transfer leave nothing in the archive and nothing recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CHeader.h"
#include "FileClient.h"
#include "IArchive.h"
#include "PeerServer.h"
#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "SendHook.h"
#include "TestBytes.h"
#include "VersionIndex.h"
#include "base/ArchiveObjects.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempStateRoot.h"
#include "replication/DownloadJob.h"
#include "replication/ItemFetch.h"
#include "replication/PeerIndex.h"
#include "replication/PeerUserFileFetcher.h"
#include "replication/ReplicatorJobPool.h"
#include "replication/ReplicatorRouter.h"
#include "replication/ServerQueue.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kPeerAddress = "127.0.0.2";
constexpr const char* kVault = "T";
constexpr DATE kDate = 46000.5;

using coretest::pattern;

// Reads an arriving version whole, as a client served while it arrives: waits up to 20 s
// for its first attempt, then reads to its end into `got`; S_OK, or the code the read
// failed with.
HRESULT readArriving(const std::shared_ptr<ArrivingVersion>& arrival, Bytes& got) {
  for (int i = 0; i < 4000 && !arrival->mbBegun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  try {
    ArrivingVersion::Reader from(arrival);
    uint8_t buffer[65536];
    while (const size_t n = from.muRead(buffer, sizeof buffer)) got.insert(got.end(), buffer, buffer + n);
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  }
}

// The vault database as the fetch sees it: the listed servers and what was recorded.
class RecordedRecords : public FetchRecords {
 public:
  std::vector<ListedServer> moListedServers() override { return listed; }
  void mvSetFile(int32_t fileId, int32_t archiveType, const std::vector<int64_t>& items) override {
    files.push_back({fileId, archiveType, items});
  }
  void mvSetBackupFile(int32_t fileId, int32_t archiveType) override { backups.push_back({fileId, archiveType}); }

  struct File {
    int32_t fileId, archiveType;
    std::vector<int64_t> items;
  };
  std::vector<ListedServer> listed;
  std::vector<File> files;
  std::vector<std::pair<int32_t, int32_t>> backups;
};

class ItemFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new peertest::PeerServer(peertest::PeerSettings{kVault, false, true});
    if (!peer_->start()) {
      failure_ = peer_->failure();
      return;
    }
    // What the peer holds: document 71 (version 1 and its backup and thumbnail),
    // document 72 (version 2 refers to version 1), card image 73.
    storeOnPeer(71, data71(), 0);
    storeOnPeer(71, thumbnail71(), kArchiveTypeThumbnails);
    putBackupOnPeer(71, backup71());
    storeOnPeer(72, data72(), 0);
    cvclient::FileClient copy(peerOptions());
    cvclient::FileRequest r = request(72, 0);
    r.revision = 1;
    if (copy.PutFileCopyTopVer(r) != S_OK) failure_ = "copy-top: " + copy.last().text;
    storeOnPeer(73, card73(), kArchiveTypeCardImage);
    // Thumbnails are kept per document id: documents 73 and 74 hold them.
    storeOnPeer(73, data72(), 0);
    storeOnPeer(74, data72(), 0);
    storeOnPeer(73, thumbnailOf(73), kArchiveTypeThumbnails);
    storeOnPeer(74, addIn74(), kArchiveTypeAddIn);
    storeOnPeer(74, thumbnailOf(74), kArchiveTypeThumbnails);
    // The UIDs the vault database gives the versions, recorded on the peer by a read.
    readOnPeer(71, 1, 801);
    readOnPeer(72, 1, 901);
    readOnPeer(72, 2, 902);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    const std::string bin = CV_BIN_DIR, rootArg = " --root " + plat::testing::shellQuoted(root_->path());
    ASSERT_EQ(plat::testing::run(bin + "/cvregsvr" + rootArg + " " + bin + "/libCorvaneModule.so " + bin +
                                 "/libZLControlService.so >/dev/null"),
              0);
    std::string out;
    ASSERT_EQ(plat::testing::run(bin + "/cvvault" + rootArg + " install --register-root " +
                                     plat::testing::shellQuoted("Vaults=" + root_->path() + "/vaults") + " " +
                                     plat::testing::shellQuoted(std::string("<local>\\Vaults\\") + kVault) + " 2>&1",
                                 &out),
              0)
        << out;
    plat::resetRegistryForTests();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    records_.listed = {{2, " 127.0.0.2 ", peer_->port()}};
    client_ = std::make_unique<FileProtocolFetchClient>(peerOptions());
    client_->mvSetServer(kVault, kPeerAddress, peer_->port());
  }

  void TearDown() override {
    gvSetItemFetchHook({});
    client_.reset();
    CoUninitialize();
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    root_.reset();
  }

  static cvclient::ClientOptions peerOptions() {
    cvclient::ClientOptions o;
    o.host = kPeerAddress;
    o.port = peer_->port();
    o.timeoutSeconds = 30;
    return o;
  }
  static cvclient::FileRequest request(int32_t fileId, int32_t archiveType) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = fileId;
    r.archiveType = archiveType;
    r.fileName = "part.bin";
    r.dateStamp = kDate;
    return r;
  }
  static void storeOnPeer(int32_t fileId, const Bytes& bytes, int32_t archiveType) {
    const std::string path = peer_->root() + "/in-" + std::to_string(fileId) + "-" + std::to_string(archiveType);
    plat::writeFileAtomic(path, std::string(bytes.begin(), bytes.end()), 0644, plat::kTempBesideTarget,
                          plat::FolderSync::kIgnoreFailure);
    cvclient::FileClient client(peerOptions());
    if (client.AddFile(request(fileId, archiveType), cvclient::LocalSource{-1, path, -1}) != S_OK)
      failure_ = "add: " + client.last().text;
  }
  static void putBackupOnPeer(int32_t fileId, const Bytes& bytes) {
    const std::string path = peer_->root() + "/backup-" + std::to_string(fileId);
    plat::writeFileAtomic(path, std::string(bytes.begin(), bytes.end()), 0644, plat::kTempBesideTarget,
                          plat::FolderSync::kIgnoreFailure);
    cvclient::FileClient client(peerOptions());
    cvclient::FileRequest r = request(fileId, 0);
    r.revision = 1;
    if (client.PutFileBackup(r, cvclient::LocalSource{-1, path, -1}) != S_OK)
      failure_ = "backup: " + client.last().text;
  }
  static void readOnPeer(int32_t fileId, int32_t version, int64_t uid) {
    cvclient::FileClient client(peerOptions());
    cvclient::FileRequest r = request(fileId, 0);
    r.revision = version;
    r.versionUid = uid;
    if (client.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }) != S_OK)
      failure_ = "read: " + client.last().text;
  }
  static Bytes data71() { return pattern(2500000, 71); }
  static Bytes thumbnail71() { return pattern(700, 171); }
  static Bytes backup71() { return pattern(6000, 271); }
  static Bytes data72() { return pattern(90000, 72); }
  static Bytes card73() { return pattern(3000, 73); }
  static Bytes addIn74() { return pattern(4000, 74); }
  static Bytes thumbnailOf(int32_t fileId) {
    return pattern(500 + static_cast<size_t>(fileId), static_cast<uint32_t>(fileId) + 100);
  }

  std::string localPath(int32_t fileId, int32_t archiveType = 0) {
    ArchivePath paths;
    return paths.moGetLocalPath(kVault, fileId, archiveType);
  }
  // An item as a scheduled job hands it on (an attempt made with the defaults makes no
  // pause after a failure, unless a case asks for one).
  ReplicatedItem item(int32_t fileId, int32_t version, int64_t uid, int64_t size, int32_t kind = kItemNormalFile) {
    ReplicatedItem i;
    i.vault = kVault;
    i.kind = kind;
    i.fileId = fileId;
    i.version = version;
    i.versionUid = uid;
    i.fileSize = size;
    i.date = kDate;
    i.localPath = localPath(fileId, kind == kItemCardImage || kind == kItemAddIn ? kind : kItemNormalFile);
    return i;
  }

  // A version as this server's archive reads it back; empty when it cannot.
  Bytes readHere(const std::string& path, int32_t version, int64_t uid, int32_t archiveType = 0) {
    plat::ComPtr<IArchive> archive;
    EXPECT_EQ(CoCreateInstance(archiveType == kArchiveTypeThumbnails ? CLSID_ThumbnailArchive : CLSID_Archive, archive),
              S_OK);
    if (archiveType == kArchiveTypeThumbnails) {
      plat::ComPtr<IThumbnailArchive> thumbnails;
      archive.queryInterface(thumbnails);
      thumbnails->put_ModifiedDate(kDate);
    }
    int64_t size = 0;
    if (archive->GetFile(path, version, uid, &size) != S_OK) {
      archive->AbandonOperation();
      return {};
    }
    const std::string out = root_->path() + "/read-back";
    int64_t fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_EQ(archive->Read(&fd), S_OK);
    archive->CloseOperation();
    std::string text;
    plat::readFile(out, text);
    return Bytes(text.begin(), text.end());
  }
  bool heldHere(int32_t fileId, int32_t version, int64_t uid) {
    plat::ComPtr<IArchVerInfo> info;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, info), S_OK);
    return info->HasVersion(localPath(fileId), version, uid) == S_OK;
  }

  static peertest::PeerServer* peer_;
  static std::string failure_;
  std::unique_ptr<plat::testing::TempStateRoot> root_;
  RecordedRecords records_;
  std::unique_ptr<FileProtocolFetchClient> client_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};

peertest::PeerServer* ItemFetchTest::peer_ = nullptr;
std::string ItemFetchTest::failure_;

TEST_F(ItemFetchTest, AVersionItsThumbnailAndAMissingFileAreFetchedByteEqual) {
  ItemFetch fetch(item(71, 1, 801, static_cast<int64_t>(data71().size())), records_, stop_);
  fetch.mvRun(*client_);
  EXPECT_EQ(fetch.miState(), ItemFetch::kStateDone);
  EXPECT_TRUE(fetch.mbFetchedData());
  EXPECT_EQ(readHere(localPath(71), 1, 801), data71());
  ASSERT_EQ(records_.files.size(), 1u);
  EXPECT_EQ(records_.files[0].fileId, 71);
  EXPECT_EQ(records_.files[0].archiveType, 0);
  EXPECT_EQ(records_.files[0].items, std::vector<int64_t>{801});
  EXPECT_EQ(fetch.mllTotal(), static_cast<int64_t>(data71().size()));
  EXPECT_EQ(fetch.mllPosition(), static_cast<int64_t>(data71().size()));
  EXPECT_EQ(readHere(localPath(71, kArchiveTypeThumbnails), 0, 0, kArchiveTypeThumbnails), thumbnail71());

  // Held here: nothing is fetched or recorded again.
  ItemFetch again(item(71, 1, 801, static_cast<int64_t>(data71().size())), records_, stop_);
  again.mvRun(*client_);
  EXPECT_FALSE(again.mbFetchedData());
  EXPECT_EQ(records_.files.size(), 1u);

  // The index still names the version, but its file is gone: it counts as missing.
  VersionIndex index;
  ASSERT_EQ(index.mhLoad(localPath(71) + "/index.xml"), S_OK);
  ASSERT_EQ(::unlink(index.mzGetVersionFileName(localPath(71), 1).c_str()), 0);
  EXPECT_FALSE(gbHeldHere(item(71, 1, 801, -1)));
  ItemFetch missing(item(71, 1, 801, static_cast<int64_t>(data71().size())), records_, stop_);
  missing.mvRun(*client_);
  EXPECT_TRUE(missing.mbFetchedData());
  EXPECT_EQ(readHere(localPath(71), 1, 801), data71());
}

// The fetch makes its archive objects through the kept class objects
// (base/ArchiveObjects.h): once the class was found, a class no longer registered is
// still made, until the kept class objects are dropped.
TEST_F(ItemFetchTest, ArchiveObjectsComeFromTheKeptClassObjects) {
  gvDropKeptClassObjects();
  EXPECT_FALSE(gbHeldHere(item(71, 1, 801, -1)));
  ASSERT_EQ(plat::unregisterInprocServer(CLSID_Archive), S_OK);
  EXPECT_NO_THROW(EXPECT_FALSE(gbHeldHere(item(71, 1, 801, -1))));
  gvDropKeptClassObjects();
  try {
    gbHeldHere(item(71, 1, 801, -1));
    ADD_FAILURE() << "an unregistered class was made after the drop";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), REGDB_E_CLASSNOTREG);
  }
  gvDropKeptClassObjects();
}

TEST_F(ItemFetchTest, AReferenceToAVersionHeldHereIsMadeWithoutData) {
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  gpoGetUserInterface()->mvSetLevelMask(0xFFFFFFFFu);
  ItemFetch first(item(72, 1, 901, static_cast<int64_t>(data72().size())), records_, stop_);
  first.mvRun(*client_);
  // The peer has no thumbnail of the document (it answers E_ZLC_CANT_OPEN_LOCAL_FILE):
  // that is no failure and not logged.
  for (const RecordingHost::Entry& e : host->entries()) EXPECT_EQ(e.kind, 'I') << e.message;
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
  ItemFetch second(item(72, 2, 902, static_cast<int64_t>(data72().size())), records_, stop_);
  second.mvRun(*client_);
  EXPECT_FALSE(second.mbFetchedData());
  ASSERT_EQ(records_.files.size(), 2u);
  EXPECT_EQ(records_.files[1].items, std::vector<int64_t>{902});
  EXPECT_EQ(readHere(localPath(72), 2, 902), data72());
}

// A version that refers to an older one, of a document not here yet: the older version's
// data is fetched into the new document and the reference made beside it, in one
// operation (the document is built beside its place until the operation ends).
TEST_F(ItemFetchTest, AReferenceOfADocumentNotHereFetchesItsTargetFirst) {
  ItemFetch fetch(item(72, 2, 902, static_cast<int64_t>(data72().size())), records_, stop_);
  fetch.mvRun(*client_);
  EXPECT_TRUE(fetch.mbFetchedData());
  ASSERT_EQ(records_.files.size(), 1u);
  EXPECT_EQ(records_.files[0].items, (std::vector<int64_t>{901, 902}));
  EXPECT_EQ(readHere(localPath(72), 1, 901), data72());
  EXPECT_EQ(readHere(localPath(72), 2, 902), data72());
}

TEST_F(ItemFetchTest, ACardImageAndABackupFile) {
  ItemFetch card(item(73, 1, 0, static_cast<int64_t>(card73().size()), kItemCardImage), records_, stop_);
  card.mvRun(*client_);
  EXPECT_EQ(readHere(localPath(73, kArchiveTypeCardImage), 1, 0), card73());
  ASSERT_EQ(records_.files.size(), 1u);
  EXPECT_EQ(records_.files[0].archiveType, kArchiveTypeCardImage);
  EXPECT_EQ(records_.files[0].items, std::vector<int64_t>{1});

  ReplicatedItem backup = item(71, 1, 801, -1);
  backup.backup = true;
  ItemFetch fetch(backup, records_, stop_);
  fetch.mvRun(*client_);
  std::string text;
  ASSERT_EQ(plat::readFile(localPath(71) + "/00000000.backup", text), 0);
  EXPECT_EQ(Bytes(text.begin(), text.end()), backup71());
  EXPECT_EQ(records_.backups, (std::vector<std::pair<int32_t, int32_t>>{{71, 0}}));
}

// The download client of a test, which hands every call to the real client and keeps
// what the thumbnail step asked and was given.
class ThumbnailWatch : public PeerFetchClient {
 public:
  explicit ThumbnailWatch(PeerFetchClient& real) : real_(real) {}
  void mvSetServer(const std::string& vault, const std::string& address, int32_t port) override {
    real_.mvSetServer(vault, address, port);
  }
  const std::string& mzGetServer() const override { return real_.mzGetServer(); }
  int32_t miGetPort() const override { return real_.miGetPort(); }
  void mvSetStopCheck(std::function<HRESULT()> check) override { real_.mvSetStopCheck(std::move(check)); }
  HRESULT mhDownloadFile(int32_t archiveType, int32_t fileId, int32_t version, int64_t versionUid, int64_t expectedSize,
                         const std::string& targetPath, FetchSink* sink, FetchProgress* progress) override {
    return real_.mhDownloadFile(archiveType, fileId, version, versionUid, expectedSize, targetPath, sink, progress);
  }
  HRESULT mhDownloadFileBackup(int32_t fileId, const std::string& targetPath) override {
    return real_.mhDownloadFileBackup(fileId, targetPath);
  }
  HRESULT mhGetThumbnail(int32_t fileId, DATE modifiedDate, std::vector<uint8_t>& bytes) override {
    const HRESULT hr = real_.mhGetThumbnail(fileId, modifiedDate, bytes);
    asked.push_back({fileId, modifiedDate, hr, bytes});
    return hr;
  }
  HRESULT mhTestConnection() override { return real_.mhTestConnection(); }
  std::string mzGetLastError() const override { return real_.mzGetLastError(); }

  struct Ask {
    int32_t fileId;
    DATE date;
    HRESULT result;
    Bytes bytes;
  };
  std::vector<Ask> asked;

 private:
  PeerFetchClient& real_;
};

// A card image and an add-in bring the preview thumbnail of their id along, as a
// document's version does (it is kept here where a document of that id is kept).
TEST_F(ItemFetchTest, ThumbnailsFollowCardImagesAndAddIns) {
  struct Case {
    int32_t fileId, kind, archiveType;
    Bytes data;
  };
  const std::vector<Case> cases = {{73, kItemCardImage, kArchiveTypeCardImage, card73()},
                                   {74, kItemAddIn, kArchiveTypeAddIn, addIn74()}};
  for (const Case& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.fileId));
    ThumbnailWatch watch(*client_);
    ItemFetch fetch(item(c.fileId, 1, 0, static_cast<int64_t>(c.data.size()), c.kind), records_, stop_);
    fetch.mvRun(watch);
    EXPECT_TRUE(fetch.mbFetchedData());
    EXPECT_EQ(readHere(localPath(c.fileId, c.archiveType), 1, 0), c.data);
    ASSERT_EQ(watch.asked.size(), 1u);
    EXPECT_EQ(watch.asked[0].fileId, c.fileId);
    EXPECT_EQ(watch.asked[0].date, kDate);
    EXPECT_EQ(watch.asked[0].result, S_OK);
    EXPECT_EQ(watch.asked[0].bytes, thumbnailOf(c.fileId));
  }
}

// Each way an attempt can go wrong leaves nothing in the archive and nothing recorded.
TEST_F(ItemFetchTest, WhatIsNotProvenOrNotWholeLeavesNothing) {
  const int64_t size = static_cast<int64_t>(data71().size());
  struct Case {
    const char* name;
    std::vector<ListedServer> listed;
    int64_t uid;
    int64_t size;
    const char* failAt;  // the named point where the attempt fails
    HRESULT result;
  };
  const std::vector<ListedServer> vault = {{2, kPeerAddress, peer_->port()}};
  const Case cases[] = {
      {"peer not listed for the vault", {{2, kPeerAddress, peer_->port() + 1}}, 801, size, "", E_ACCESSDENIED},
      {"size other than the database's", vault, 801, size + 1, "", E_ZLC_IO_ERROR},
      {"index names another UID", vault, 999, size, "", E_ZLC_IO_ERROR},
      {"write error", vault, 801, size, "write", E_ZLC_IO_ERROR},
      {"failure once stored", vault, 801, size, "stored", E_ZLC_IO_ERROR},
      {"replication stopped mid-transfer", vault, 801, size, "stop", E_ZLC_SERVER_SHUTTING_DOWN},
      // A job's cancel ends its own transfer; the vault's stop stays unset.
      {"job cancelled mid-transfer", vault, 801, size, "cancel", E_KESH_CANCELLED_BY_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.listed = c.listed;
    int writes = 0;
    auto stop = std::make_shared<StopSignal>();
    ItemFetch fetch(item(71, 1, c.uid, c.size), records_, stop);
    const std::string failAt = c.failAt;
    gvSetItemFetchHook([&](const std::string& point) {
      // The stop and the cancel come while the first block is written.
      if (point == "write" && failAt == "stop") stop->set();
      if (point == "write" && failAt == "cancel") fetch.mvCancel();
      if (point == failAt && (point != "write" || ++writes == 2))
        plat::throwComError(E_ZLC_IO_ERROR, "fault at " + point);
    });
    try {
      fetch.mvRun(*client_);
      ADD_FAILURE() << "the attempt succeeded";
    } catch (const plat::ComError& e) {
      EXPECT_EQ(e.Error(), c.result);
    }
    gvSetItemFetchHook({});
    EXPECT_EQ(stop->isSet(), failAt == "stop") << "only the vault's stop sets it";
    EXPECT_EQ(fetch.miState(), ItemFetch::kStateIdle);
    EXPECT_FALSE(heldHere(71, 1, 0));
    EXPECT_TRUE(readHere(localPath(71), 1, 801).empty());
    EXPECT_TRUE(records_.files.empty());
  }
}

// A client served as the version arrives (the job's ArrivingVersion) gets the last byte
// of a large version once the transfer passed its checks, while the version is still
// to be flushed, stored and recorded here: the attempt is held just after its checks
// until the reader has the whole version, byte-equal. A failure after the checks leaves
// nothing here and nothing recorded; the client keeps the checked bytes it has (they
// are the holder's, proven by its digest). A smaller version is stored first: held
// there, its reader waits for the last byte.
TEST_F(ItemFetchTest, AReaderCompletesACheckedLargeVersionBeforeItIsStoredHere) {
  const Bytes large = pattern(static_cast<size_t>(ArrivingVersion::kCompletedBeforeStoreFrom) + 4096, 76);
  storeOnPeer(76, large, 0);
  readOnPeer(76, 1, 761);
  ASSERT_TRUE(failure_.empty()) << failure_;
  struct Case {
    const char* name;
    int32_t fileId;
    int64_t uid;
    Bytes content;
    bool failAfterChecks;
    bool completedFirst;  // the reader has the whole version while the attempt is held
  };
  const Case cases[] = {
      {"large, the store fails after the checks", 76, 761, large, true, true},
      {"large, stored", 76, 761, large, false, true},
      {"small, stored", 71, 801, data71(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.files.clear();
    const int64_t size = static_cast<int64_t>(c.content.size());
    auto arrival = std::make_shared<ArrivingVersion>(size);
    ItemFetch fetch(item(c.fileId, 1, c.uid, size), records_, stop_, true);
    fetch.mvSetArrival(arrival);
    Bytes got;
    HRESULT readResult = E_FAIL;
    plat::Event readDone{true};
    std::thread reader([&] {
      readResult = readArriving(arrival, got);
      readDone.set();
    });
    bool completedFirst = false;
    std::vector<std::string> points;
    gvSetItemFetchHook([&](const std::string& point) {
      if (point != "write") points.push_back(point);
      if (point != "checked") return;
      completedFirst = readDone.wait(c.completedFirst ? 20000 : 500) == WAIT_OBJECT_0;
      if (c.failAfterChecks) plat::throwComError(E_ZLC_IO_ERROR, "fault after the checks");
    });
    HRESULT fetched = S_OK;
    try {
      fetch.mvRun(*client_);
    } catch (const plat::ComError& e) {
      fetched = e.Error();
    }
    gvSetItemFetchHook({});
    arrival->mvFailed(fetched < 0 ? fetched : E_ZLC_IO_ERROR);  // what the job does when it ends
    reader.join();
    EXPECT_EQ(completedFirst, c.completedFirst);
    EXPECT_EQ(readResult, S_OK);
    EXPECT_TRUE(got == c.content) << "read " << got.size() << " of " << c.content.size() << " bytes";
    const std::vector<std::string> expected = c.failAfterChecks
                                                  ? std::vector<std::string>{"index", "checked"}
                                                  : std::vector<std::string>{"index", "checked", "stored", "recorded"};
    EXPECT_EQ(points, expected);
    EXPECT_EQ(fetched, c.failAfterChecks ? E_ZLC_IO_ERROR : S_OK);
    EXPECT_EQ(heldHere(c.fileId, 1, c.uid), !c.failAfterChecks);
    EXPECT_EQ(records_.files.size(), c.failAfterChecks ? 0u : 1u);
  }
}

// A peer whose bytes do not match the digest it sends after them (a byte changed in the
// middle of every piece by the peer's send hook; the cipher accepts them): a client
// served as the version arrives may get its first pieces, never the last byte; its read
// fails, and nothing is kept here.
TEST(ItemFetchSpoilingPeer, AReaderNeverGetsTheLastByteOfBytesThatFailTheDigest) {
  peertest::SendHook hook;
  peertest::PeerSettings settings{kVault, false, true};
  settings.environment = hook.environment();
  peertest::PeerServer peer(settings);
  ASSERT_TRUE(peer.start()) << peer.failure();
  auto options = [&] {
    cvclient::ClientOptions o;
    o.host = kPeerAddress;
    o.port = peer.port();
    o.timeoutSeconds = 30;
    return o;
  };
  const Bytes content = pattern(static_cast<size_t>(ArrivingVersion::kCompletedBeforeStoreFrom) + 3000000, 81);
  const std::string source = peer.root() + "/in-81";
  ASSERT_EQ(plat::writeFileAtomic(source, std::string(content.begin(), content.end()), 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  cvclient::FileRequest r;
  r.vault = kVault;
  r.fileId = 81;
  r.fileName = "part.bin";
  r.dateStamp = kDate;
  {
    cvclient::FileClient add(options());
    ASSERT_EQ(add.AddFile(r, cvclient::LocalSource{-1, source, -1}), S_OK) << add.last().text;
    r.revision = 1;
    r.versionUid = 811;
    ASSERT_EQ(add.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }), S_OK) << add.last().text;
  }
  ASSERT_TRUE(hook.armCorrupt());

  plat::resetRegistryForTests();
  plat::testing::TempStateRoot root;
  const std::string bin = CV_BIN_DIR, rootArg = " --root " + plat::testing::shellQuoted(root.path());
  ASSERT_EQ(plat::testing::run(bin + "/cvregsvr" + rootArg + " " + bin + "/libCorvaneModule.so " + bin +
                               "/libZLControlService.so >/dev/null"),
            0);
  std::string out;
  ASSERT_EQ(plat::testing::run(bin + "/cvvault" + rootArg + " install --register-root " +
                                   plat::testing::shellQuoted("Vaults=" + root.path() + "/vaults") + " " +
                                   plat::testing::shellQuoted(std::string("<local>\\Vaults\\") + kVault) + " 2>&1",
                               &out),
            0)
      << out;
  plat::resetRegistryForTests();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    RecordedRecords records;
    records.listed = {{2, kPeerAddress, peer.port()}};
    FileProtocolFetchClient client(options());
    client.mvSetServer(kVault, kPeerAddress, peer.port());
    ReplicatedItem i;
    i.vault = kVault;
    i.kind = kItemNormalFile;
    i.fileId = 81;
    i.version = 1;
    i.versionUid = 811;
    i.fileSize = static_cast<int64_t>(content.size());
    i.date = kDate;
    i.localPath = ArchivePath().moGetLocalPath(kVault, 81, kItemNormalFile);
    auto arrival = std::make_shared<ArrivingVersion>(i.fileSize);
    ItemFetch fetch(i, records, std::make_shared<StopSignal>());
    fetch.mvSetArrival(arrival);
    Bytes got;
    HRESULT readResult = S_OK;
    std::thread reader([&] { readResult = readArriving(arrival, got); });
    HRESULT fetched = S_OK;
    try {
      fetch.mvRun(client);
    } catch (const plat::ComError& e) {
      fetched = e.Error();
    }
    arrival->mvFailed(fetched < 0 ? fetched : E_ZLC_IO_ERROR);  // what the job does when it ends
    reader.join();
    EXPECT_LT(fetched, 0) << "the spoiled version was accepted";
    EXPECT_LT(readResult, 0) << "the reader's read did not fail";
    EXPECT_LT(got.size(), content.size()) << "the reader got the whole spoiled version";
    EXPECT_FALSE(got.empty()) << "no piece reached the reader before the digest failed (nothing was served early)";
    EXPECT_TRUE(records.files.empty());
    plat::ComPtr<IArchVerInfo> info;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, info), S_OK);
    EXPECT_NE(info->HasVersion(i.localPath, 1, 811), S_OK);
  }
  CoUninitialize();
  plat::freeUnusedLibraries();
  plat::resetRegistryForTests();
}

// How the job side joins the two: a queue's job whose download is one fetch attempt.
class FetchingJob : public QueueJob {
 public:
  FetchingJob(ReplicatedItem item, FetchRecords& records)
      : fetch_(std::move(item), records, std::make_shared<StopSignal>()) {}
  std::string mzKindName() const override { return "Normal file"; }
  int32_t miFileId() const override { return 71; }
  int32_t miVersion() const override { return 1; }
  int64_t mllVersionUid() const override { return 801; }
  bool mbHasSource(int32_t id) const override { return id == 2; }
  bool mbWasTried(int32_t id) const override { return attempts_ > 0; }
  int32_t miAttemptsOn(int32_t) const override { return attempts_; }
  int32_t miAttemptsPerServer() const override { return 1; }
  void mvCountAttempt(int32_t) override { ++attempts_; }
  bool mbHasAttemptsLeft() const override { return attempts_ < 1; }
  bool mbHasSources() const override { return true; }
  void mvSetAttemptStatus(const std::string&, int32_t, int32_t) override {}
  void mvDownload(PeerFetchClient& client) override {
    fetch_.mvRun(client);
    mvComplete(S_OK);
  }
  void mvComplete(HRESULT code) override {
    result = code;
    finished.set();
  }
  HRESULT result = S_OK;
  plat::Event finished{true};

 private:
  ItemFetch fetch_;
  int attempts_ = 0;
};

class OneJobPool : public QueueJobPool {
 public:
  std::shared_ptr<QueueJob> mpoAssignJob(int32_t) override { return std::exchange(job, nullptr); }
  void mvRequeueJob(const std::shared_ptr<QueueJob>&) override {}
  void mvJobDone(const std::shared_ptr<QueueJob>&) override {}
  plat::Event* mpoJobAdded() override { return &added; }
  std::shared_ptr<QueueJob> job;
  plat::Event added{false};
};

// A server queue with worker threads downloads a job through a real peer into this
// server's archive, with a client made from this server's transfer settings.
TEST_F(ItemFetchTest, AServerQueueFetchesAJobIntoTheArchive) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", 2), 0);
  OneJobPool pool;
  auto job = std::make_shared<FetchingJob>(item(71, 1, 801, static_cast<int64_t>(data71().size())), records_);
  ServerQueueSet set(
      pool,
      [&](int32_t id) -> std::optional<QueueServer> {
        if (id != 2) return std::nullopt;
        return QueueServer{kVault, std::string(" ") + kPeerAddress + " ", peer_->port()};
      },
      [] { return std::make_unique<FileProtocolFetchClient>(gsPeerClientOptions()); });
  set.mvStartQueue(2);
  pool.job = job;
  pool.added.set();
  ASSERT_EQ(job->finished.wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(job->result, S_OK);
  EXPECT_EQ(readHere(localPath(71), 1, 801), data71());
  ASSERT_EQ(records_.files.size(), 1u);
  EXPECT_EQ(records_.files[0].items, std::vector<int64_t>{801});
}

// A download job of the vault's job pool, as a client's request makes it, is run by the
// server queue of its source server through a real peer: the waiter sees it finish, the
// version is here byte-equal and recorded, and the pool lets it go.
TEST_F(ItemFetchTest, APoolJobIsFetchedByItsServerQueueForItsWaiter) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", 2), 0);
  ReplicatorJobPool pool;
  ReplicatorQueuePool queues(pool);
  DownloadJob::Params p;
  p.priority = DownloadJob::kHigh;
  p.item = item(71, 1, 801, static_cast<int64_t>(data71().size()));
  p.item.holders = {2};
  p.key = moItemKey(p.item);
  p.sources = {2};
  p.scheduleId = 1;
  p.stop = stop_;
  auto job = std::make_shared<DownloadJob>(p);
  job->mvSetRecords(std::shared_ptr<FetchRecords>(std::shared_ptr<void>(), &records_));
  job->mvAddRequester();
  auto set = std::make_unique<ServerQueueSet>(
      queues,
      [&](int32_t id) -> std::optional<QueueServer> {
        if (id != 2) return std::nullopt;
        return QueueServer{kVault, kPeerAddress, peer_->port()};
      },
      [] { return std::make_unique<FileProtocolFetchClient>(gsPeerClientOptions()); });
  set->mvStartQueue(2);
  pool.mvAddJob(job);
  DWORD waited = WAIT_TIMEOUT;
  for (int i = 0; i < 100000 && waited != WAIT_OBJECT_0; ++i) waited = job->mulWait(60000, true);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(job->mhGetResult(), S_OK);
  EXPECT_EQ(readHere(localPath(71), 1, 801), data71());
  ASSERT_EQ(records_.files.size(), 1u);
  EXPECT_EQ(records_.files[0].items, std::vector<int64_t>{801});
  EXPECT_EQ(job->mvGetStatus().currentItem, 1) << "the waiter saw the attempt";
  set.reset();  // the queue has reported the job done once it has stopped
  EXPECT_EQ(pool.muiActiveCount() + pool.muiQueuedCount(), 0u);
}

// A waiting client's download whose attempt fails before its transfer pauses before the
// next one, also when the client answers a progress report just as the pause begins
// (the answer is to a report made before the failure: the request wakes the job after
// every answer, and that wake used to cut the pause whenever it came a moment late,
// so that under load the job used up its attempts within a second). The hook's
// "pause" point gives the answer then. A reload that leaves the job without a source
// ends it with E_ZLC_COULD_NOT_REPLICATE at once, in its pause.
TEST_F(ItemFetchTest, AClientsAnswerNeverCutsThePauseAfterAFailedAttempt) {
  const uint16_t closed = plat::testing::freePort();
  const struct {
    const char* name;
    int32_t port;    // of the source server
    int32_t fileId;  // one the peer holds, or not
    int64_t uid;
  } cases[] = {
      {"the source refuses the connection", closed, 71, 801},
      {"the source lacks the item", peer_->port(), 79, 7901},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicatorJobPool pool;
    ReplicatorQueuePool queues(pool);
    records_.listed = {{2, kPeerAddress, c.port}};
    DownloadJob::Params p;
    p.priority = DownloadJob::kHigh;
    p.item = item(c.fileId, 1, c.uid, 5000);
    p.item.holders = {2};
    p.key = moItemKey(p.item);
    p.sources = {2};
    p.stop = stop_;  // asked for on demand (schedule 0): it pauses after a failure
    auto job = std::make_shared<DownloadJob>(p);
    job->mvSetRecords(std::shared_ptr<FetchRecords>(std::shared_ptr<void>(), &records_));
    job->mvSetRetries(2);
    job->mvAddRequester();
    std::atomic<int> pauses{0};
    plat::Event paused{true};
    gvSetItemFetchHook([&](const std::string& point) {
      if (point != "pause") return;
      ++pauses;
      job->mvWake();  // the client's answer to the report of the attempt's start
      paused.set();
    });
    const auto started = std::chrono::steady_clock::now();
    auto set = std::make_unique<ServerQueueSet>(
        queues,
        [&](int32_t id) -> std::optional<QueueServer> {
          if (id != 2) return std::nullopt;
          return QueueServer{kVault, kPeerAddress, c.port};
        },
        [] { return std::make_unique<FileProtocolFetchClient>(gsPeerClientOptions()); });
    set->mvStartQueue(2);
    pool.mvAddJob(job);
    ASSERT_EQ(paused.wait(30000), WAIT_OBJECT_0);
    // Well within the pause, and long enough for a second attempt to have failed.
    EXPECT_NE(job->mulWait(1500, false), WAIT_OBJECT_0)
        << "the job ended with " << std::hex << job->mhGetResult() << " after " << pauses.load() << " pause(s)";
    EXPECT_EQ(pauses.load(), 1);
    // The reload's steps (Replicator::mvRefreshServers): no link leads to server 2 now.
    ReplicatorRouter noLinks;
    const auto reload = std::chrono::steady_clock::now();
    pool.mvRerouteJobs(noLinks);
    pool.mvCancelJobsWithoutServer();
    EXPECT_EQ(job->mulWait(5000, false), WAIT_OBJECT_0);
    EXPECT_EQ(job->mhGetResult(), E_ZLC_COULD_NOT_REPLICATE);
    EXPECT_LT(std::chrono::steady_clock::now() - reload, std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(ItemFetch::kPauseMs));
    set.reset();
    gvSetItemFetchHook({});
    EXPECT_EQ(pool.muiActiveCount() + pool.muiQueuedCount(), 0u);
    EXPECT_TRUE(records_.files.empty());
  }
}

// A peer killed with SIGKILL in the middle of the transfer: the attempt fails and the
// half-fetched version is nowhere. (A peer of its own: it is gone afterwards.)
TEST(ItemFetchPeerKilled, AHalfFetchedVersionLeavesNothing) {
  peertest::PeerServer peer(peertest::PeerSettings{kVault, false, true});
  ASSERT_TRUE(peer.start()) << peer.failure();
  plat::resetRegistryForTests();
  plat::testing::TempStateRoot root;
  const std::string bin = CV_BIN_DIR, rootArg = " --root " + plat::testing::shellQuoted(root.path());
  ASSERT_EQ(plat::testing::run(bin + "/cvregsvr" + rootArg + " " + bin + "/libCorvaneModule.so >/dev/null"), 0);
  plat::resetRegistryForTests();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const Bytes data = pattern(8000000, 99);
  const std::string in = root.path() + "/in";
  plat::writeFileAtomic(in, std::string(data.begin(), data.end()), 0644, plat::kTempBesideTarget,
                        plat::FolderSync::kIgnoreFailure);
  cvclient::ClientOptions o;
  o.host = kPeerAddress;
  o.port = peer.port();
  {
    cvclient::FileClient add(o);
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = 81;
    r.fileName = "big.bin";
    r.dateStamp = kDate;
    ASSERT_EQ(add.AddFile(r, cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
  }
  RecordedRecords records;
  records.listed = {{2, kPeerAddress, peer.port()}};
  FileProtocolFetchClient client(o);
  client.mvSetServer(kVault, kPeerAddress, peer.port());
  gvSetItemFetchHook([&](const std::string& point) {
    if (point == "write") peer.kill();  // the peer dies after the first block arrived
  });
  ReplicatedItem it;
  it.vault = kVault;
  it.fileId = 81;
  it.version = 1;
  it.versionUid = 811;
  it.fileSize = static_cast<int64_t>(data.size());
  it.localPath = root.path() + "/archive/00000051";
  ItemFetch fetch(it, records, std::make_shared<StopSignal>());
  EXPECT_THROW(fetch.mvRun(client), plat::ComError);
  gvSetItemFetchHook({});
  plat::ComPtr<IArchVerInfo> info;
  ASSERT_EQ(CoCreateInstance(CLSID_Archive, info), S_OK);
  EXPECT_NE(info->HasVersion(it.localPath, 1, 0), S_OK);
  EXPECT_TRUE(records.files.empty());
  info = nullptr;
  CoUninitialize();
  plat::freeUnusedLibraries();
  plat::resetRegistryForTests();
}

// A kind that is not fetched fails with E_FAIL; a waiting client's job then pauses
// for 20 s on the platform's clock, which mvWake cuts short; a scheduled job does not.
TEST_F(ItemFetchTest, AnUnfetchedKindFailsAndThePauseEndsOnWake) {
  plat::testing::FakeClock clock;
  plat::setClock(&clock);
  ItemFetch fetch(item(71, 1, 801, -1, kItemThumbnail), records_, stop_, false, true);
  HRESULT result = S_OK;
  std::thread attempt([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    try {
      fetch.mvRun(*client_);
    } catch (const plat::ComError& e) {
      result = e.Error();
    }
    CoUninitialize();
  });
  ASSERT_TRUE(clock.awaitWaits(1));
  EXPECT_EQ(clock.pendingTimeoutMs(), ItemFetch::kPauseMs);
  fetch.mvWake();
  attempt.join();
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(clock.waitsStarted(), 1u);

  ItemFetch noPause(item(71, 1, 801, -1, kItemThumbnail), records_, stop_);
  EXPECT_THROW(noPause.mvRun(*client_), plat::ComError);
  EXPECT_EQ(clock.waitsStarted(), 1u) << "a scheduled job does not pause";
  plat::setClock(nullptr);
  EXPECT_TRUE(records_.files.empty());
}

// A peer's index text that would name a path outside the document's folder is
// refused before any of it is used.
TEST(PeerIndexText, NamesOutsideTheFolderAndOversizedTextAreRefused) {
  const auto text = [](const std::string& name, const std::string& extra) {
    return "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>" + name + "</filename>" + extra + "</index>";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
    std::string fileName;  // of a text that is taken
  };
  const Case cases[] = {
      {"plain", text("part.bin", "<version id=\"1\" uid=\"5\"/>"), true, "part.bin"},
      {"parent folder", text("..", ""), false, ""},
      {"separator", text("../../etc/passwd", ""), false, ""},
      {"backslash", text("a\\b.txt", ""), false, ""},
      {"postfix that climbs",
       text("a.txt", "<version id=\"1\"><compression algo=\"zlib\" postfix=\"/../../x\" size=\"3\"/></version>"), false,
       ""},
      {"extension with a separator", text("a./x", "<version id=\"1\"/>"), false, ""},
      // The DTD is not read: the entity stays the text it is and fetches nothing.
      {"entity declared in a DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE index [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><index version=\"9.0\">"
       "<filename>&e;</filename></index>",
       true, "&e;"},
      {"oversized", text("a.txt", std::string(kMaxPeerIndexBytes, ' ')), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionIndex index;
    bool taken = true;
    try {
      gvParsePeerIndex(c.bytes, "peer", index);
    } catch (const plat::ComError& e) {
      taken = false;
      EXPECT_EQ(e.Error(), E_ZLC_IO_ERROR);
    }
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      EXPECT_EQ(index.mzGetFileName(), c.fileName);
    }
  }
}

// A fetch of the users file names the server that did not deliver, as the line a log-in
// that gave up logs: when the time ran out before the server was asked (no client is
// made), when the attempt failed (the failure an administrator's update-users hears),
// and as the attempt begins, for a log-in that waits for this fetch (what `noteSource`
// hears).
TEST_F(ItemFetchTest, AUsersFileFetchNamesTheServerThatDidNotDeliver) {
  SpArchiveRef session(kVault);
  const std::string peer = std::string(kPeerAddress) + ":" + std::to_string(peer_->port());
  const std::string sentence =
      "Server 2 (" + peer + ") did not deliver version 3 of the users file of vault '" + kVault + "'";
  const struct {
    const char* what;
    uint64_t deadlineMs;  // 0: now and 10 s
    int clientsMade;
    HRESULT error;
  } cases[] = {
      {"the time ran out before the server was asked", 1, 0, HRESULT_FROM_WIN32(ERROR_TIMEOUT)},
      {"an attempt that fails", 0, 1, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int made = 0;
    std::vector<std::string> heard;
    PeerUserFileFetcher fetcher(
        kVault, session,
        [&](const std::vector<int32_t>&) {
          return std::vector<UserFileSource>{{2, kPeerAddress, peer_->port()}};
        },
        [&](int) -> std::unique_ptr<PeerFetchClient> {
          ++made;
          return std::make_unique<FileProtocolFetchClient>(peerOptions());
        },
        std::make_shared<StopSignal>(), {}, c.deadlineMs ? c.deadlineMs : plat::clock().monotonicMs() + 10000,
        [&](const std::string& note) { heard.push_back(note); });
    try {
      fetcher.mvFetch(3, {2});
      ADD_FAILURE() << "the peer holds no users file; the fetch succeeded";
    } catch (const plat::ComError& e) {
      if (c.error != S_OK) {
        EXPECT_EQ(e.Error(), c.error);
      }
      EXPECT_NE(e.Description().find(sentence), std::string::npos) << e.Description();
    }
    EXPECT_EQ(made, c.clientsMade);
    const std::vector<std::string> expected =
        c.clientsMade ? std::vector<std::string>{sentence, ""} : std::vector<std::string>{};
    EXPECT_EQ(heard, expected);
  }
}

}  // namespace
