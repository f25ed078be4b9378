// The re-entrant lock pair, the computer name and the socket settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "CCriticalSection.h"
#include "CWinSocket.h"
#include "ComputerName.h"
#include "platform/Registry.h"

namespace {
bool lockableFromAnotherThread(utility::CCriticalSection& cs) {
  bool got = false;
  std::thread t([&] {
    got = cs.mbTryLock();
    if (got) cs.mvUnlock();
  });
  t.join();
  return got;
}
}  // namespace

TEST(CSingleLock, ReentrantAndReleasedOnce) {
  utility::CCriticalSection cs;
  {
    utility::CSingleLock outer(cs);
    EXPECT_TRUE(outer.mbIsLocked());
    {
      utility::CSingleLock inner(&cs);  // same thread: enters again
      EXPECT_TRUE(inner.mbIsLocked());
    }
    EXPECT_FALSE(lockableFromAnotherThread(cs));  // outer still holds it
    outer.mvUnlock();
    EXPECT_FALSE(outer.mbIsLocked());
    EXPECT_TRUE(lockableFromAnotherThread(cs));
  }  // the destructor must not leave a second time
  EXPECT_TRUE(lockableFromAnotherThread(cs));
}

struct NameCase {
  const char* host;
  const char* name;
};

class NetBiosName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NetBiosName, Form) { EXPECT_EQ(ComputerName::gzNetBiosName(GetParam().host), GetParam().name); }

INSTANTIATE_TEST_SUITE_P(Hosts, NetBiosName,
                         ::testing::Values(NameCase{"vaultsrv01.example.com", "VAULTSRV01"},
                                           NameCase{"build-agent", "BUILD-AGENT"},
                                           NameCase{"averyveryverylonghostname", "AVERYVERYVERYLO"},
                                           NameCase{"exactly15chars1.lan", "EXACTLY15CHARS1"}, NameCase{"", ""}));

TEST(ComputerName, IsThisHostsName) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName::gzGetName(), ComputerName::gzNetBiosName(host));
  EXPECT_LE(ComputerName::gzGetName().size(), 15u);
}

class SocketSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Quillmont");
    CWinSocket::gvOverrideSettings(CWinSocket::Settings{});
  }
  static void set(const char* name, DWORD value) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kKey, name, value), ERROR_SUCCESS);
  }
  static constexpr const char* kKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
};

TEST_F(SocketSettings, DefaultsWithoutTheKey) {
  CWinSocket::gvReloadSettings();
  const CWinSocket::Settings s = CWinSocket::gsGetSettings();
  EXPECT_FALSE(s.enableSendSelect);
  EXPECT_TRUE(s.adjustBufSize);
  EXPECT_EQ(s.transferBufferSize, 1u << 20);
}

TEST_F(SocketSettings, ReadFromTheServerKey) {
  set("EnableSendSelect", 1);
  set("AdjustBufSize", 0);
  set("BufferSizeMultiplier", 16);
  CWinSocket::gvReloadSettings();
  const CWinSocket::Settings s = CWinSocket::gsGetSettings();
  EXPECT_TRUE(s.enableSendSelect);
  EXPECT_FALSE(s.adjustBufSize);
  EXPECT_EQ(s.transferBufferSize, 65536u);
}

// Every send reads the settings (its wait choice): 32 conversations' threads sending at
// once must not queue for a lock to read them. A reader on another thread gets the
// settings in force while a reload is publishing new ones (the hook runs under the lock
// that orders the publishing), and the new ones afterwards.
TEST_F(SocketSettings, ReadingTakesNoLockThatAReloadHolds) {
  CWinSocket::Settings first;
  first.transferBufferSize = 4096;
  CWinSocket::gvOverrideSettings(first);
  CWinSocket::Settings second;
  second.transferBufferSize = 8192;
  std::promise<uint32_t> read;
  std::future<uint32_t> readDuringPublish = read.get_future();
  std::atomic<bool> readInTime{false};
  std::thread reader;
  CWinSocket::gvSetSettingsPublishHook([&] {
    reader = std::thread([&] { read.set_value(CWinSocket::giGetTransferBufferSize()); });
    // Bounded: a reader that waits for the lock gets it only once the publishing is over.
    readInTime = readDuringPublish.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  CWinSocket::gvOverrideSettings(second);
  CWinSocket::gvSetSettingsPublishHook({});
  ASSERT_TRUE(reader.joinable());
  reader.join();
  EXPECT_TRUE(readInTime.load());
  EXPECT_EQ(readDuringPublish.get(), 4096u);
  EXPECT_EQ(CWinSocket::giGetTransferBufferSize(), 8192u);
}

TEST_F(SocketSettings, MultiplierAbove30FallsBackToTheDefault) {
  set("BufferSizeMultiplier", 31);
  CWinSocket::gvReloadSettings();
  EXPECT_EQ(CWinSocket::giGetTransferBufferSize(), 1u << 20);
  set("BufferSizeMultiplier", 30);
  CWinSocket::gvReloadSettings();
  EXPECT_EQ(CWinSocket::giGetTransferBufferSize(), 1u << 30);
}
