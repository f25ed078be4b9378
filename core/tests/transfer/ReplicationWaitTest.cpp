// The wait of a read in a replicated vault while its version is fetched from another
// server: progress frames and keep-waiting words that the client answers, and a cancel
// from the client. The download is scripted through the replicator's test hook, as no
// other server takes part here.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "replication/DownloadJob.h"
#include "replication/Replicator.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSink;
using cvclient::LocalSource;
using Clock = std::chrono::steady_clock;

// A download that reports progress `progressAfter` and finishes with `result`
// `finishAfter` (never, when negative) after the request first waits for it, unless it
// is finished earlier.
class ScriptedJob : public ReplicatorJob {
 public:
  ScriptedJob(std::chrono::milliseconds progressAfter, std::chrono::milliseconds finishAfter, HRESULT result)
      : progressAfter_(progressAfter), finishAfter_(finishAfter), result_(result) {}

  DWORD mulWait(DWORD milliseconds) override {
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
    }
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const auto now = Clock::now();
      if (finishAfter_.count() >= 0 && now - start_ >= finishAfter_ && state_.load() != kFinished) {
        finalResult_ = result_;
        state_ = kFinished;
      }
      if (state_.load() == kFinished) return WAIT_OBJECT_0;
      if (!reported_ && now - start_ >= progressAfter_) {
        reported_ = true;
        return WAIT_OBJECT_0 + 1;
      }
      if (now >= until) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Status mvGetStatus() override {
    Status s;
    s.state = state_.load();
    s.toFetch = 1000;
    s.fetched = s.state == kFinished ? 1000 : 400;
    s.currentItem = 1;
    s.itemCount = 1;
    s.itemName = "version 1";
    return s;
  }
  int32_t miGetState() override { return state_.load(); }
  HRESULT mhGetResult() override { return finalResult_; }
  void mvWake() override { ++wakes; }
  void mvMarkDone(int32_t) override { ++marks; }
  void mvFinish(HRESULT code) override {
    finalResult_ = code;
    state_ = kFinished;
  }

  std::atomic<int> wakes{0};
  std::atomic<int> marks{0};

 private:
  bool started_ = false;
  Clock::time_point start_;
  std::chrono::milliseconds progressAfter_, finishAfter_;
  HRESULT result_;
  std::atomic<int32_t> state_{1};
  std::atomic<HRESULT> finalResult_{0};
  bool reported_ = false;
};

class ReplicationWait : public TransferTest {
 protected:
  void TearDown() override {
    Replicator::gvSetDownloadHook(nullptr);
    TransferTest::TearDown();
  }
  // A document with one version, then the vault marked replicated and its downloads
  // given by `job`.
  void replicatedDocument(int32_t fileId, const Bytes& content, std::shared_ptr<ReplicatorJob> job) {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(fileId), LocalSource{-1, file(content), -1}), S_OK) << add.last().text;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "Replicate", 1),
              ERROR_SUCCESS);
    Replicator::gvSetDownloadHook([this, job](const ReplicatedItem& r) -> std::shared_ptr<ReplicatorJob> {
      asked_ = r;
      return job;
    });
  }
  ReplicatedItem asked_;
};

TEST_P(ReplicationWait, ProgressAndKeepWaitingWordsAreAnsweredUntilTheVersionIsThere) {
  const Bytes content = pattern(30000, 21);
  auto job = std::make_shared<ScriptedJob>(std::chrono::milliseconds(200), std::chrono::milliseconds(6000), S_OK);
  replicatedDocument(51, content, job);

  cvclient::ClientOptions o = options();
  o.replicatedVault = true;
  FileClient client(o);
  int frames = 0, waits = 0, finished = 0;
  client.mvSetProgress([&](const InfoHeader* info) {
    if (!info) {
      ++waits;
    } else {
      ++frames;
      if (info->state == ReplicatorJob::kFinished) ++finished;
      EXPECT_EQ(info->toFetch, 1000);
      EXPECT_EQ(info->itemName, "version 1");
    }
    return false;
  });
  cvclient::FileRequest r = request(51);
  r.revision = 1;
  r.versionUid = 3;
  r.logNumber = 17;
  const std::string out = outPath();
  ASSERT_EQ(client.GetFile(r, LocalSink{-1, out}), S_OK) << client.last().text;
  EXPECT_EQ(readBytes(out), content);
  EXPECT_EQ(frames, 2);  // the progress, and the end
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(waits, 1);  // four seconds without news, once
  EXPECT_EQ(job->wakes.load(), 2);
  EXPECT_EQ(asked_.fileId, 51);
  EXPECT_EQ(asked_.version, 1);
  EXPECT_EQ(asked_.versionUid, 3);
  EXPECT_EQ(asked_.logNumber, 17);
  EXPECT_FALSE(asked_.backup);
}

TEST_P(ReplicationWait, ClientCancelEndsTheWaitAndTheRequest) {
  auto job = std::make_shared<ScriptedJob>(std::chrono::milliseconds(200), std::chrono::milliseconds(-1), S_OK);
  replicatedDocument(52, pattern(1000, 22), job);

  cvclient::ClientOptions o = options();
  o.replicatedVault = true;
  FileClient client(o);
  client.mvSetProgress([](const InfoHeader*) { return true; });
  cvclient::FileRequest r = request(52);
  r.revision = 1;
  r.versionUid = 3;
  EXPECT_EQ(client.GetFile(r, LocalSink{-1, outPath()}), E_KESH_CANCELLED_BY_USER);
  EXPECT_EQ(job->miGetState(), ReplicatorJob::kFinished);
  EXPECT_EQ(job->mhGetResult(), E_KESH_CANCELLED_BY_USER);

  // The server goes on serving: the same read without a download to wait for.
  Replicator::gvSetDownloadHook(nullptr);
  EXPECT_EQ(fetch(52, 1, 3), pattern(1000, 22));
}

// Two clients wait for one download; the first cancels its wait. Only its request ends:
// the download goes on, and the second client reads the version once it is done.
TEST_P(ReplicationWait, OneClientsCancelLeavesTheSharedDownloadToTheOther) {
  const Bytes content = pattern(5000, 23);
  FileClient add(options());
  ASSERT_EQ(add.AddFile(request(53), LocalSource{-1, file(content), -1}), S_OK) << add.last().text;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "Replicate", 1),
            ERROR_SUCCESS);
  DownloadJob::Params p;
  p.item.fileId = 53;
  p.item.version = 1;
  p.item.holders = {2};
  p.sources = {2};
  p.item.vault = kVault;
  p.stop = std::make_shared<StopSignal>();
  auto job = std::make_shared<DownloadJob>(p);
  plat::Event bothAsked(true);
  std::atomic<int> asked{0};
  Replicator::gvSetDownloadHook([&](const ReplicatedItem&) -> std::shared_ptr<ReplicatorJob> {
    job->mvAddRequester();  // as the controller counts the requesters of a shared job
    if (++asked == 2) bothAsked.set();
    return job;
  });

  cvclient::ClientOptions o = options();
  o.replicatedVault = true;
  cvclient::FileRequest r = request(53);
  r.revision = 1;
  r.versionUid = 3;
  HRESULT stayed = E_FAIL;
  const std::string out = outPath();
  std::thread staying([&] {
    FileClient client(o);
    client.mvSetProgress([](const InfoHeader*) { return false; });
    stayed = client.GetFile(r, LocalSink{-1, out});
  });
  FileClient leaving(o);
  leaving.mvSetProgress([&](const InfoHeader*) { return bothAsked.wait(0) == WAIT_OBJECT_0; });
  const std::string leftOut = out + ".left";
  EXPECT_EQ(leaving.GetFile(r, LocalSink{-1, leftOut}), E_KESH_CANCELLED_BY_USER);
  EXPECT_NE(job->miGetState(), ReplicatorJob::kFinished) << "the other client still waits for it";
  EXPECT_EQ(job->miGetRequesters(), 1);
  job->mvComplete(S_OK);
  staying.join();
  EXPECT_EQ(stayed, S_OK);
  EXPECT_EQ(readBytes(out), content);
}

// A download whose version arrives as the test writes it (the attempt's side of
// ArrivingVersion): it shows the waiting client one progress frame once the transfer
// began, and is finished when the test ends the fetch.
class ArrivingJob : public ReplicatorJob {
 public:
  explicit ArrivingJob(int64_t size) : version(std::make_shared<ArrivingVersion>(size)) {}
  DWORD mulWait(DWORD milliseconds) override {
    if (ended.load()) return WAIT_OBJECT_0;
    if (reported_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(milliseconds, 50)));
      return ended.load() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    if (begun.wait(milliseconds) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    reported_ = true;
    return WAIT_OBJECT_0 + 1;
  }
  Status mvGetStatus() override {
    Status s;
    s.state = 1;
    s.toFetch = 1000;
    s.fetched = 500;
    return s;
  }
  int32_t miGetState() override { return ended.load() ? kFinished : 1; }
  HRESULT mhGetResult() override { return result.load(); }
  void mvWake() override {}
  void mvMarkDone(int32_t) override {}
  void mvFinish(HRESULT) override {}
  std::shared_ptr<ArrivingVersion> mpoArriving() override { return version->mbBegun() ? version : nullptr; }

  // Ends the download as the fetch ended (a waiting request then reads the archive).
  void end(HRESULT code) {
    result.store(code);
    ended.store(true);
  }

  const std::shared_ptr<ArrivingVersion> version;
  plat::Event begun{true};
  std::atomic<bool> ended{false};
  std::atomic<HRESULT> result{S_OK};

 private:
  bool reported_ = false;
};

// A client's read is served while the version arrives: the client has the version's
// first pieces before the fetch has ended. When the fetch then stores the version the
// client gets it whole; when the fetch's final check fails (the digest, the size or the
// UID; here the download's end is told so), the client's read fails and it never got the
// whole version, so wrong bytes never pass as a success.
TEST_P(ReplicationWait, AClientIsServedAsTheVersionArrivesAndAFailedFinalCheckFailsItsRead) {
  struct Case {
    const char* name;
    HRESULT fetchEnd;  // S_OK: stored; else the fetch's failure
  };
  const Case cases[] = {{"stored", S_OK}, {"digest refused", NTE_BAD_DATA}, {"not recorded", E_ZLC_IO_ERROR}};
  int32_t fileId = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++fileId;
    const Bytes content = pattern(3u << 20, fileId);
    auto job = std::make_shared<ArrivingJob>(static_cast<int64_t>(content.size()));
    replicatedDocument(fileId, content, job);
    // The attempt's file: all but the last byte written before the client asks.
    const std::string arrivingPath = outPath() + ".arriving";
    const int fd = ::open(arrivingPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::shared_ptr<ArrivingVersion::Attempt> attempt = job->version->mpoBegin(fd);
    ASSERT_EQ(::write(fd, content.data(), content.size() - 1), static_cast<ssize_t>(content.size() - 1));
    job->version->mvWritten(attempt, static_cast<int64_t>(content.size() - 1));
    job->begun.set();

    cvclient::ClientOptions o = options();
    o.replicatedVault = true;
    cvclient::FileRequest r = request(fileId);
    r.revision = 1;
    r.versionUid = 3;
    Bytes got;
    std::mutex gotLock;
    plat::Event first(true);
    HRESULT result = E_FAIL;
    std::thread reader([&] {
      FileClient client(o);
      client.mvSetProgress([](const InfoHeader*) { return false; });
      result = client.GetFileInto(r, [&](const uint8_t* p, size_t n) {
        std::lock_guard hold(gotLock);
        got.insert(got.end(), p, p + n);
        first.set();
        return S_OK;
      });
    });
    const bool servedEarly = first.wait(20000) == WAIT_OBJECT_0;
    size_t early = 0;
    {
      std::lock_guard hold(gotLock);
      early = got.size();
    }
    ASSERT_EQ(::write(fd, content.data() + content.size() - 1, 1), 1);
    job->version->mvWritten(attempt, static_cast<int64_t>(content.size()));
    if (c.fetchEnd == S_OK)
      job->version->mvChecked(attempt);
    else
      job->version->mvFailed(c.fetchEnd);
    job->end(c.fetchEnd);
    reader.join();
    ::close(fd);
    ::unlink(arrivingPath.c_str());
    EXPECT_TRUE(servedEarly) << "the client got nothing before the fetch ended";
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, content.size()) << "the version's last piece went out before it was stored";
    if (c.fetchEnd == S_OK) {
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(got, content);
    } else {
      EXPECT_LT(result, 0) << "a read whose fetch failed its final check succeeded";
      EXPECT_LT(got.size(), content.size());
    }
    Replicator::gvSetDownloadHook(nullptr);
  }
}

// The server keeps a vault's Replicate flag between requests while the registry stays
// unchanged; a change made with the registry tool (another process, as an administrator
// makes it) counts from the next get, either way. A replicated read asks for a download
// first (the hook counts them); an unreplicated one never does.
TEST_P(ReplicationWait, TheReplicateFlagSetWithTheRegistryToolCountsFromTheNextGet) {
  const Bytes content = pattern(3000, 24);
  FileClient add(options());
  ASSERT_EQ(add.AddFile(request(54), LocalSource{-1, file(content), -1}), S_OK) << add.last().text;
  std::atomic<int> asked{0};
  Replicator::gvSetDownloadHook([&](const ReplicatedItem&) -> std::shared_ptr<ReplicatorJob> {
    ++asked;
    return std::make_shared<ScriptedJob>(std::chrono::milliseconds(0), std::chrono::milliseconds(0), S_OK);
  });
  const std::string vaultKey = "HKLM\\" + std::string(kVaultsKey) + "\\" + kVault;
  struct Step {
    const char* flag;  // written with cvreg first; null: nothing written
    bool replicated;
  };
  const Step steps[] = {{nullptr, false}, {nullptr, false}, {"1", true}, {nullptr, true},
                        {"0", false},     {nullptr, false}, {"1", true}};
  int downloads = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.flag) {
      std::string said;
      ASSERT_EQ(
          plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root_->path()) + " add " +
                                 shellQuoted(vaultKey) + " /v Replicate /t REG_DWORD /d " + step.flag + " /f 2>&1",
                             &said),
          0)
          << said;
    }
    cvclient::ClientOptions o = options();
    o.replicatedVault = step.replicated;
    FileClient client(o);
    client.mvSetProgress([](const InfoHeader*) { return false; });
    cvclient::FileRequest r = request(54);
    r.revision = 1;
    r.versionUid = 3;
    const std::string out = outPath();
    ASSERT_EQ(client.GetFile(r, LocalSink{-1, out}), S_OK) << "step " << i << ": " << client.last().text;
    EXPECT_EQ(readBytes(out), content) << "step " << i;
    if (step.replicated) ++downloads;
    EXPECT_EQ(asked.load(), downloads) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, ReplicationWait, ::testing::Values(Scheme{false, true}, Scheme{true, false}),
                         schemeName);

}  // namespace
}  // namespace transfertest
