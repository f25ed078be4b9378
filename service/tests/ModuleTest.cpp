// The module object in this process: the host callback interface, the entry writer and
// the client-count classes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "CArchiveService.h"
#include "CServiceModule.h"
#include "EventData.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/testing/TempStateRoot.h"

namespace {

// Stores the reported counts in arrival order, so a test can check both which values came and
// their sequence. Both methods take the same mutex, and Counts returns a copy, so a comparison
// works on a snapshot that a later report cannot change.
class RecordingCallback : public plat::ComObject<RecordingCallback, ICVCallback> {
 public:
  HRESULT SetConnectedClients(int32_t count) override {
    std::lock_guard<std::mutex> hold(lock);
    counts.push_back(count);
    return S_OK;
  }
  std::vector<int32_t> Counts() {
    std::lock_guard<std::mutex> hold(lock);
    return counts;
  }
  std::mutex lock;
  std::vector<int32_t> counts;
};

// Clears the registry state on both sides of each test, so a value written by one, such as the
// product name, cannot decide the result of the next. As a member, root is built before SetUp and
// destroyed after TearDown, so both resets run while the temporary state root exists.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::resetRegistryForTests(); }
  void TearDown() override { plat::resetRegistryForTests(); }
  plat::testing::TempStateRoot root;
};

}  // namespace

TEST_F(ModuleTest, HostAnswersItsInterfaceAndIUnknown) {
  CServiceModule m;
  ICorvaneInterface* host = m.Host();
  ASSERT_NE(host, nullptr);
  plat::ComPtr<IUnknown> unknown;
  EXPECT_EQ(host->QueryInterface(IID_OF(IUnknown), unknown.putVoid()), S_OK);
  plat::ComPtr<ICorvaneInterface> again;
  EXPECT_EQ(host->QueryInterface(IID_OF(ICorvaneInterface), again.putVoid()), S_OK);
  // The interface asked for by its own id must come back as the very same pointer, not as a second
  // object.
  EXPECT_EQ(again.get(), host);
  plat::ComPtr<IArchiveService> other;
  EXPECT_EQ(host->QueryInterface(IID_OF(IArchiveService), other.putVoid()), E_NOINTERFACE);
}

TEST_F(ModuleTest, ServiceModeWritesEventLogEntriesWithTheirBinaryData) {
  CServiceModule m;
  m.EnsureEventSource();
  // This flag picks the destination: true sends entries to the event log, false prints them, as
  // the console test below checks.
  m.SetServiceFlag(true);
  ICorvaneInterface* host = m.Host();
  EXPECT_EQ(host->LogInformation("Started.", "MainClass::mhStartup", 0, kCatStartup), S_OK);
  EXPECT_EQ(host->LogError(static_cast<HRESULT>(0x80040412u), "No registry.", "", kCatServerControl), S_OK);
  EXPECT_EQ(host->LogWarning(7, "Careful.", "W", kCatReplication), S_OK);

  std::vector<plat::EventLogEntry> entries;
  ASSERT_EQ(plat::eventLogRead(CServiceModule::kEventLogName, entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(entries[0].category, 1);
  EXPECT_EQ(entries[0].eventId, 0u);
  EXPECT_EQ(entries[0].source, "CorvaneService");
  EXPECT_EQ(entries[0].strings, std::vector<std::string>{"Started."});
  EXPECT_EQ(entries[0].data, gvBuildEventData(0, "MainClass::mhStartup"));
  EXPECT_EQ(entries[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[1].category, 9);
  // The code 0x80040412 is laid out low byte first as 12 04 04 80, and the four zero bytes after
  // it are the length of the source text.
  EXPECT_EQ(entries[1].data, (std::vector<uint8_t>{0x12, 0x04, 0x04, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(entries[2].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(entries[2].category, 5);
  // One UTF-16 unit makes a length of 2, so the block is 4 + 4 + 2 = 10 bytes.
  EXPECT_EQ(entries[2].data, (std::vector<uint8_t>{7, 0, 0, 0, 2, 0, 0, 0, 'W', 0}));
}

TEST_F(ModuleTest, ConsoleModePrintsTwoLinesPerEntry) {
  CServiceModule m;
  m.SetServiceFlag(false);
  ::testing::internal::CaptureStdout();
  m.Host()->LogInformation("Hello.", "MainClass::mhStartup", 0, kCatStartup);
  m.Host()->LogError(static_cast<HRESULT>(0x80004005u), "Bad.", "", kCatStartup);
  std::string out = ::testing::internal::GetCapturedStdout();
  // "YYYY-MM-DD HH:MM:SS [0x0] (MainClass::mhStartup)\nHello.\n..."
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t eol = out.find('\n', pos);
    lines.push_back(out.substr(pos, eol - pos));
    pos = eol + 1;
  }
  // Two entries, each a header line followed by its message line, make four.
  ASSERT_EQ(lines.size(), 4u);
  // The time is the real clock's, so only the length can be compared with a sample. The date (10),
  // a space and the time (8) take 19 characters, which is why the checks below cut at 19 and look
  // only at the separators before it.
  ASSERT_EQ(lines[0].size(), std::string("2026-01-02 13:45:07 [0x0] (MainClass::mhStartup)").size());
  EXPECT_EQ(lines[0].substr(19), " [0x0] (MainClass::mhStartup)");
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][7], '-');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[1], "Hello.");
  EXPECT_EQ(lines[2].substr(19), " [0x80004005]");
  EXPECT_EQ(lines[3], "Bad.");
  // Nothing reached the event log.
  std::vector<plat::EventLogEntry> entries;
  plat::eventLogRead(CServiceModule::kEventLogName, entries);
  EXPECT_TRUE(entries.empty());
}

TEST_F(ModuleTest, GetConnectedClientsBeforeAnyReportIsZero) {
  CServiceModule m;
  auto service = plat::ComPtr<CArchiveService>::attach(new CArchiveService(m));
  // Starts at -1 so that the 0 checked below proves the call wrote the value.
  int32_t count = -1;
  EXPECT_EQ(service->GetConnectedClients(&count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(service->GetConnectedClients(nullptr), E_POINTER);
  // The count is reported through the host and read through the service, which shows that both
  // work on the state of the one module they share.
  m.Host()->SetConnectedClients(12);
  EXPECT_EQ(service->GetConnectedClients(&count), S_OK);
  EXPECT_EQ(count, 12);
}

TEST_F(ModuleTest, TheKeptCallbackIsToldOfEveryChange) {
  CServiceModule m;
  auto service = plat::ComPtr<CArchiveService>::attach(new CArchiveService(m));
  auto cb = plat::ComPtr<RecordingCallback>::attach(new RecordingCallback());
  EXPECT_EQ(service->ConnectInterface(cb.get()), S_OK);
  EXPECT_EQ(m.Host()->SetConnectedClients(1), S_OK);
  EXPECT_EQ(m.Host()->SetConnectedClients(2), S_OK);
  EXPECT_EQ(cb->Counts(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(service->ReleaseInterface(), S_OK);
  // Reported after the release, so 3 must not reach the callback and its list stays at 1, 2.
  m.Host()->SetConnectedClients(3);
  EXPECT_EQ(cb->Counts(), (std::vector<int32_t>{1, 2}));
}

TEST_F(ModuleTest, ReleaseInterfaceWithoutACallbackChangesNothing) {
  CServiceModule m;
  auto service = plat::ComPtr<CArchiveService>::attach(new CArchiveService(m));
  EXPECT_EQ(service->ReleaseInterface(), S_OK);
  // Releasing twice in a row is also accepted and still returns S_OK.
  EXPECT_EQ(service->ReleaseInterface(), S_OK);
}

TEST_F(ModuleTest, ASecondConnectReplacesTheFirstCallback) {
  CServiceModule m;
  auto first = plat::ComPtr<CArchiveService>::attach(new CArchiveService(m));
  auto second = plat::ComPtr<CArchiveService>::attach(new CArchiveService(m));
  auto cb1 = plat::ComPtr<RecordingCallback>::attach(new RecordingCallback());
  auto cb2 = plat::ComPtr<RecordingCallback>::attach(new RecordingCallback());
  first->ConnectInterface(cb1.get());
  m.Host()->SetConnectedClients(1);
  // The module keeps one callback for all its service objects, so connecting through the second
  // object displaces what the first one connected. From here cb1 stays at 1 and cb2 receives 2.
  second->ConnectInterface(cb2.get());
  m.Host()->SetConnectedClients(2);
  EXPECT_EQ(cb1->Counts(), (std::vector<int32_t>{1}));
  EXPECT_EQ(cb2->Counts(), (std::vector<int32_t>{2}));
  // The first object going away leaves the second one's callback alone.
  first.reset();
  // The destruction of a service object must drop the kept callback only if that object connected
  // it. Clearing it unconditionally would lose cb2 here, and the 3 would not arrive.
  m.Host()->SetConnectedClients(3);
  EXPECT_EQ(cb2->Counts(), (std::vector<int32_t>{2, 3}));
  // The second one going away drops its callback.
  second.reset();
  m.Host()->SetConnectedClients(4);
  EXPECT_EQ(cb2->Counts(), (std::vector<int32_t>{2, 3}));
  // The test still holds its own reference to cb2, so the object is alive here and the false
  // answer comes from the module having let go of it.
  EXPECT_FALSE(m.IsKeptCallback(cb2.get()));
}

TEST_F(ModuleTest, TheCallbackClassDoesNothing) {
  // Unlike RecordingCallback, this is the program's own callback class: it accepts a count with
  // S_OK and can be queried for the callback interface.
  auto cb = plat::ComPtr<CCVCallback>::attach(new CCVCallback());
  EXPECT_EQ(cb->SetConnectedClients(5), S_OK);
  plat::ComPtr<ICVCallback> asInterface;
  EXPECT_EQ(cb.queryInterface(asInterface), S_OK);
}

TEST_F(ModuleTest, ProductNameFallsBackToTheDefault) {
  // The argument is the fallback name, returned here while nothing has been written under the key.
  // Once the last write below stores a name, that one wins over the argument.
  EXPECT_EQ(CServiceModule::gzGetProductName("QUILLMONT Tarq"), "QUILLMONT Tarq");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell", "", ""),
            ERROR_SUCCESS);
  EXPECT_EQ(CServiceModule::gzGetProductName("QUILLMONT Tarq"), "QUILLMONT Tarq");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell", "",
                               "Halvane Tavrell Pro"),
            ERROR_SUCCESS);
  EXPECT_EQ(CServiceModule::gzGetProductName("QUILLMONT Tarq"), "Halvane Tavrell Pro");
}
