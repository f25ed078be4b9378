// The stop of a running server while a directory synchronisation run is in the middle
// of its work: the run is asked to stop (its cancel flag), and the vault's run state that
// it holds is released by the stop, well within the bound of 60 s. The run is a stand-in
// behind the service's run hook that takes the state and then works until it is asked to
// stop; it leaves the state held, as a run cut off in the middle would, so that only the
// stop can have released it. The vault database is the witness.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TransferFixture.h"
#include "querrow/SpArchive.h"
#include "querrow/SpSettings.h"
#include "schedule/DirectorySyncService.h"
#include "schedule/ScheduledServices.h"
#include "vaultdb/DbsMgr.h"

namespace transfertest {
namespace {

class DirectorySyncStop : public TransferTest {
 protected:
  void configure() override {
    gvSetDirectorySyncRunForTests([this](const DirectorySyncRunRequest& r) {
      bool granted = true;
      r.session->mpoGetArchive()->mhSetADSyncState(r.serverId, r.syncNumber, r.onDemand, granted);
      {
        std::lock_guard<std::mutex> hold(m_);
        started_ = granted;
      }
      cv_.notify_all();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!r.cancel->load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> hold(m_);
      cancelled_ = r.cancel->load();
      return true;
    });
  }
  void TearDown() override {
    TransferTest::TearDown();
    gvSetDirectorySyncRunForTests(nullptr);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  bool cancelled_ = false;
};

TEST_P(DirectorySyncStop, TheStopReleasesTheStateOfARunInProgress) {
  std::shared_ptr<SpArchiveRef> db = DbsMgr::mpoGetInstance()->mpoGetSpArchive(kVault);
  ASSERT_EQ(SpSettings(*db->mpoGetSession().get()).mhSetADSettings({{0, "0"}}), S_OK);
  // The service takes requests once the server's start-up has set it up.
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (giRunDirectorySyncNow(0, 5, kVault) == 0 && std::chrono::steady_clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::unique_lock<std::mutex> hold(m_);
    ASSERT_TRUE(cv_.wait_for(hold, std::chrono::seconds(30), [this] { return started_; }));
  }
  bool inProgress = false;
  SpCorvaneInfo holder;
  SpArchive& archive = *db->mpoGetSession()->mpoGetArchive();
  ASSERT_EQ(archive.mhGetADSyncInProgress2(db->miGetServerId(), 5, inProgress, holder), S_OK);
  ASSERT_TRUE(inProgress);

  const auto stopping = std::chrono::steady_clock::now();
  gvStopADSync();  // what the server's stop calls
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(60));
  {
    std::lock_guard<std::mutex> hold(m_);
    EXPECT_TRUE(cancelled_);
  }
  ASSERT_EQ(archive.mhGetADSyncInProgress2(db->miGetServerId(), 5, inProgress, holder), S_OK);
  EXPECT_FALSE(inProgress);
  EXPECT_EQ(holder.miServerId, 0);
}

INSTANTIATE_TEST_SUITE_P(Current, DirectorySyncStop, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
