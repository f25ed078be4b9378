// The download client of replication against another server of ours as a process of
// its own, reached on 127.0.0.2: what it fetches is compared with the bytes that were
// stored there, in both key-exchange schemes; a refusing receiver, a size other than
// the expected one and the stop end transfers with their codes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include "CWinSocket.h"
#include "CryptDataSocket.h"
#include "CryptSocket.h"
#include "FileClient.h"
#include "PeerServer.h"
#include "RegistryKeys.h"
#include "SendHook.h"
#include "TestBytes.h"
#include "VersionIndex.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "replication/PeerFetchClient.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kPeerAddress = "127.0.0.2";

using coretest::pattern;
using coretest::readBytes;

class MemorySink : public FetchSink {
 public:
  HRESULT mhWrite(const uint8_t* bytes, size_t count) override {
    if (before) {
      const HRESULT hr = before(received.size());
      if (hr < 0) return hr;
    }
    received.insert(received.end(), bytes, bytes + count);
    return S_OK;
  }
  std::function<HRESULT(size_t soFar)> before;
  Bytes received;
};

class RecordedProgress : public FetchProgress {
 public:
  void mvSetTotal(int64_t total) override { totals.push_back(total); }
  void mvSetPosition(int64_t position) override { positions.push_back(position); }
  std::vector<int64_t> totals, positions;
};

struct Scheme {
  bool oldScheme;
};

class PeerFetch : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    peertest::PeerSettings settings{"T", GetParam().oldScheme, true};
    settings.environment = hook_.environment();  // counts the peer's connections
    peer_ = std::make_unique<peertest::PeerServer>(settings);
    ASSERT_TRUE(peer_->start()) << peer_->failure();
  }

  cvclient::ClientOptions options() const {
    cvclient::ClientOptions o;
    o.host = kPeerAddress;
    o.port = peer_->port();
    o.useOldCrypt = GetParam().oldScheme;
    o.timeoutSeconds = 30;
    return o;
  }

  // Stores the bytes as version 1 of a new document on the peer (type 0), or as the
  // item of another type; its version UID is recorded by the first read that names it.
  void store(int32_t fileId, const Bytes& bytes, int32_t archiveType = 0, double date = 46000.5) {
    const std::string path = dir_.path() + "/in-" + std::to_string(++files_);
    ASSERT_EQ(plat::writeFileAtomic(path, std::string(bytes.begin(), bytes.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    cvclient::FileClient client(options());
    cvclient::FileRequest r;
    r.vault = "T";
    r.fileId = fileId;
    r.archiveType = archiveType;
    r.fileName = "part.bin";
    r.dateStamp = date;
    ASSERT_EQ(client.AddFile(r, cvclient::LocalSource{-1, path, -1}), S_OK) << client.last().text;
  }

  FileProtocolFetchClient client(const std::string& address = kPeerAddress) {
    FileProtocolFetchClient c(options());
    c.mvSetServer("T", address, peer_->port());
    return c;
  }

  peertest::SendHook hook_;
  std::unique_ptr<peertest::PeerServer> peer_;
  plat::testing::TempDir dir_;
  int files_ = 0;
};

TEST_P(PeerFetch, FetchesDataIndexThumbnailAndBackupFromAnotherServerProcess) {
  const Bytes data = pattern(2500000, 1);  // three blocks of the default size
  store(41, data);
  const Bytes thumbnail = pattern(900, 2);
  store(41, thumbnail, 4, 46000.5);
  {
    // The backup of version 1, stored with the project's client.
    const std::string path = dir_.path() + "/backup";
    const Bytes backup = pattern(5000, 3);
    ASSERT_EQ(plat::writeFileAtomic(path, std::string(backup.begin(), backup.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    cvclient::FileClient put(options());
    cvclient::FileRequest r;
    r.vault = "T";
    r.fileId = 41;
    r.revision = 1;
    ASSERT_EQ(put.PutFileBackup(r, cvclient::LocalSource{-1, path, -1}), S_OK) << put.last().text;
  }

  // An address with blanks around it is kept and compared trimmed.
  FileProtocolFetchClient fetch = client(" \t127.0.0.2 \n");
  EXPECT_EQ(fetch.mzGetServer(), "127.0.0.2");
  EXPECT_EQ(fetch.mhTestConnection(), S_OK) << fetch.mzGetLastError();

  MemorySink sink;
  RecordedProgress progress;
  ASSERT_EQ(fetch.mhDownloadFile(0, 41, 1, 501, static_cast<int64_t>(data.size()), {}, &sink, &progress), S_OK)
      << fetch.mzGetLastError();
  EXPECT_EQ(sink.received, data);
  EXPECT_EQ(progress.totals, std::vector<int64_t>{static_cast<int64_t>(data.size())});
  ASSERT_FALSE(progress.positions.empty());
  EXPECT_EQ(progress.positions.front(), 0);
  EXPECT_EQ(progress.positions.back(), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));

  // Version 0 is the document's index, written to a path.
  const std::string indexPath = dir_.path() + "/index.xml";
  ASSERT_EQ(fetch.mhDownloadFile(0, 41, 0, 0, -1, indexPath, nullptr, nullptr), S_OK) << fetch.mzGetLastError();
  VersionIndex index;
  ASSERT_EQ(index.mhLoad(indexPath), S_OK);
  EXPECT_EQ(index.mzGetFileName(), "part.bin");
  EXPECT_EQ(index.mlGetHeadVersion(), 1);
  EXPECT_EQ(index.mullGetUid(1), 501u);

  Bytes thumb;
  EXPECT_EQ(fetch.mhGetThumbnail(41, 46000.5, thumb), S_OK) << fetch.mzGetLastError();
  EXPECT_EQ(thumb, thumbnail);
  EXPECT_EQ(fetch.mhGetThumbnail(42, 46000.5, thumb), E_ZLC_FILE_NOT_FOUND);
  EXPECT_TRUE(thumb.empty());

  const std::string backupPath = dir_.path() + "/backup-back";
  ASSERT_EQ(fetch.mhDownloadFileBackup(41, backupPath), S_OK) << fetch.mzGetLastError();
  EXPECT_EQ(readBytes(backupPath), pattern(5000, 3));
}

// Many items travel in one conversation: the indexes, versions and thumbnails of three
// documents cost the peer one control and one data connection, not two per request.
TEST_P(PeerFetch, OneConversationCarriesManyItems) {
  std::vector<Bytes> data;
  for (int32_t i = 0; i < 3; ++i) {
    data.push_back(pattern(70000 + 1000 * i, 10 + i));
    store(61 + i, data.back());
    store(61 + i, pattern(300, 20 + i), 4, 46000.5);
  }
  const size_t before = hook_.acceptedConnections();
  ASSERT_GT(before, 0u) << "the peer's connections are not counted";
  FileProtocolFetchClient fetch = client();
  for (int32_t i = 0; i < 3; ++i) {
    MemorySink index, version;
    ASSERT_EQ(fetch.mhDownloadFile(0, 61 + i, 0, 0, -1, {}, &index, nullptr), S_OK) << fetch.mzGetLastError();
    EXPECT_FALSE(index.received.empty());
    ASSERT_EQ(fetch.mhDownloadFile(0, 61 + i, 1, 601 + i, static_cast<int64_t>(data[i].size()), {}, &version, nullptr),
              S_OK)
        << fetch.mzGetLastError();
    EXPECT_EQ(version.received, data[i]);
    Bytes thumb;
    ASSERT_EQ(fetch.mhGetThumbnail(61 + i, 46000.5, thumb), S_OK) << fetch.mzGetLastError();
    EXPECT_EQ(thumb, pattern(300, 20 + i));
  }
  EXPECT_EQ(hook_.acceptedConnections() - before, 2u) << "connections accepted by the peer for 9 requests";
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, PeerFetch, ::testing::Values(Scheme{false}, Scheme{true}),
                         [](const ::testing::TestParamInfo<Scheme>& info) {
                           return std::string(info.param.oldScheme ? "Old" : "Current");
                         });

class PeerFetchFailures : public PeerFetch {};

// What ends a transfer early, each on the same stored version: the transfer's result,
// how many bytes the receiver took, and that the peer serves the next request.
TEST_P(PeerFetchFailures, ARefusingReceiverOrAnUnexpectedSizeEndsTheTransfer) {
  const Bytes data = pattern(2500000, 5);
  store(51, data);
  struct Case {
    const char* name;
    int64_t expectedSize;
    HRESULT refuseWith;  // the receiver's answer once it holds a block
    HRESULT result;
    bool bytesReachReceiver;
  };
  const Case cases[] = {
      {"write error", static_cast<int64_t>(data.size()), E_ZLC_IO_ERROR, E_ZLC_IO_ERROR, true},
      {"receiver stops", static_cast<int64_t>(data.size()), E_ZLC_SERVER_SHUTTING_DOWN, E_ZLC_SERVER_SHUTTING_DOWN,
       true},
      {"size other than expected", static_cast<int64_t>(data.size()) - 1, S_OK, E_ZLC_IO_ERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileProtocolFetchClient fetch = client();
    MemorySink sink;
    sink.before = [&](size_t soFar) { return soFar > 0 ? c.refuseWith : S_OK; };
    EXPECT_EQ(fetch.mhDownloadFile(0, 51, 1, 601, c.expectedSize, {}, &sink, nullptr), c.result)
        << fetch.mzGetLastError();
    EXPECT_LT(sink.received.size(), data.size());
    EXPECT_EQ(!sink.received.empty(), c.bytesReachReceiver);
    EXPECT_FALSE(fetch.mzGetLastError().empty());
    MemorySink whole;
    EXPECT_EQ(fetch.mhDownloadFile(0, 51, 1, 601, static_cast<int64_t>(data.size()), {}, &whole, nullptr), S_OK)
        << fetch.mzGetLastError();
    EXPECT_EQ(whole.received, data);
  }
}

// The stop of a vault's replication ends every running transfer that looks at it, not
// only the first: the transfer of a cancelled job with E_KESH_CANCELLED_BY_USER, the
// others with E_ZLC_SERVER_SHUTTING_DOWN; a transfer started afterwards does not begin.
TEST_P(PeerFetchFailures, TheStopEndsEveryRunningTransfer) {
  const Bytes data = pattern(3500000, 6);
  store(61, data);
  auto stop = std::make_shared<StopSignal>();
  plat::Event firstBlocks[2] = {plat::Event(true), plat::Event(true)};
  HRESULT results[2] = {S_OK, S_OK};
  size_t received[2] = {0, 0};
  std::vector<std::thread> transfers;
  for (int i = 0; i < 2; ++i) {
    transfers.emplace_back([&, i] {
      FileProtocolFetchClient fetch = client();
      const bool cancelledJob = i == 0;
      // The first transfer's job is cancelled when the stop comes.
      fetch.mvSetStopCheck(
          [stop, cancelledJob] { return ghStopResult(stop.get(), [=] { return cancelledJob && stop->isSet(); }); });
      MemorySink sink;
      sink.before = [&](size_t soFar) {
        if (soFar == 0) {
          // Both transfers hold their first block before the stop comes.
          firstBlocks[i].set();
          firstBlocks[1 - i].wait(30000);
          if (i == 0) stop->set();
        }
        return S_OK;
      };
      results[i] = fetch.mhDownloadFile(0, 61, 1, 701, static_cast<int64_t>(data.size()), {}, &sink, nullptr);
      received[i] = sink.received.size();
    });
  }
  for (std::thread& t : transfers) t.join();
  EXPECT_EQ(results[0], E_KESH_CANCELLED_BY_USER);
  EXPECT_EQ(results[1], E_ZLC_SERVER_SHUTTING_DOWN);
  for (size_t n : received) EXPECT_LT(n, data.size());
  EXPECT_TRUE(stop->isSet()) << "nothing resets the stop";

  FileProtocolFetchClient late = client();
  late.mvSetStopCheck([stop] { return ghStopResult(stop.get(), {}); });
  MemorySink none;
  EXPECT_EQ(late.mhDownloadFile(0, 61, 1, 701, -1, {}, &none, nullptr), E_ZLC_SERVER_SHUTTING_DOWN);
  EXPECT_TRUE(none.received.empty());
}

INSTANTIATE_TEST_SUITE_P(CurrentScheme, PeerFetchFailures, ::testing::Values(Scheme{false}),
                         [](const ::testing::TestParamInfo<Scheme>&) { return std::string("Current"); });

}  // namespace

namespace {

// The client of a peer takes this server's own transfer settings, which every server
// of the vault shares.
TEST(PeerClientOptions, FollowThisServersSettings) {
  // The settings of the other cases' clients come back at the end.
  const CWinSocket::Settings socketBefore = CWinSocket::gsGetSettings();
  const TransferSettings transferBefore = TransferSettings::gsGet();
  plat::resetRegistryForTests();
  plat::testing::TempStateRoot root;
  const auto reload = [] {
    CryptSettings::gvReload();
    TransferSettings::gvReload();
    CWinSocket::gvReloadSettings();
  };
  reload();
  cvclient::ClientOptions defaults = gsPeerClientOptions();
  EXPECT_FALSE(defaults.useOldCrypt);
  EXPECT_TRUE(defaults.useChecksum);
  EXPECT_TRUE(defaults.useEncryption);
  EXPECT_TRUE(defaults.useEncryptionFileTransfer);
  EXPECT_EQ(defaults.chunkSize, 1u << 20);
  EXPECT_TRUE(defaults.replicatedVault);

  const std::string product = kProductKey;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, product + "\\Cryptography", "UseOldCrypt", 1), 0);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, product + "\\Cryptography", "UseChecksum", 0), 0);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, product, "UseEncryption", 0), 0);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, product, "UseEncryptionFileTransfer", 0), 0);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "BufferSizeMultiplier", 16), 0);
  reload();
  cvclient::ClientOptions set = gsPeerClientOptions();
  EXPECT_TRUE(set.useOldCrypt);
  EXPECT_FALSE(set.useChecksum);
  EXPECT_FALSE(set.useEncryption);
  EXPECT_FALSE(set.useEncryptionFileTransfer);
  EXPECT_EQ(set.chunkSize, 1u << 16);
  plat::resetRegistryForTests();
  CryptSettings::gvReload();
  CWinSocket::gvOverrideSettings(socketBefore);
  TransferSettings::gvOverride(transferBefore);
}

}  // namespace
