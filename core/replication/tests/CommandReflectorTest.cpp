// The command reflector with a test party in place of the database server (its delivery
// hook): records kept in the outgoing store until the party takes them, in order; a
// delivery waited for with a time-out on the test clock; the stop that joins the thread
// while a delivery hangs; records left by a stopped reflector delivered by the next; the
// age limit; store failures on the thread. And the reflected rename record, against
// bytes that Python's struct builds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Blob.h"
#include "CHeader.h"
#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "peersync/CommandReflector.h"
#include "peersync/CommandStore.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"
#include "replication/ReplicationReflector.h"

namespace {

using repl::CommandReflector;
using repl::CommandReflectorSettings;
using repl::CommandStore;

// The other party: refuses (as no registered database server does) until it is
// registered, then takes every record; a delivery can be held until released.
class TestParty {
 public:
  HRESULT deliver(const std::string& record) {
    std::unique_lock hold(m_);
    ++attempts_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !holding_; });
    ++finished_;
    changed_.notify_all();
    if (!registered_) return E_KESH_SERVER_NOT_FOUND;
    taken_.push_back(record);
    return S_OK;
  }
  void registerNow() {
    std::lock_guard hold(m_);
    registered_ = true;
  }
  void hold(bool on) {
    std::lock_guard hold(m_);
    holding_ = on;
    changed_.notify_all();
  }
  bool awaitAttempts(int n) {
    std::unique_lock hold(m_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return attempts_ >= n; });
  }
  bool awaitFinished(int n) {
    std::unique_lock hold(m_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return finished_ >= n; });
  }
  bool awaitTaken(size_t n) {
    std::unique_lock hold(m_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return taken_.size() >= n; });
  }
  std::vector<std::string> taken() {
    std::lock_guard hold(m_);
    return taken_;
  }
  int attempts() {
    std::lock_guard hold(m_);
    return attempts_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool registered_ = false;
  bool holding_ = false;
  int attempts_ = 0;
  int finished_ = 0;
  std::vector<std::string> taken_;
};

std::vector<std::string> storeFile(const std::string& path) {
  std::string bytes;
  std::vector<std::string> records;
  if (plat::readFile(path, bytes) != 0) return records;
  EXPECT_EQ(repl::ghDecodeCommandStore(bytes, records), S_OK);
  return records;
}

// A reflected rename of file `fileId` of the vault.
std::string renameRecord(const std::string& vault, int32_t fileId) {
  CHeader h;
  h.mvSetOperation(Op_RenameArchive);
  h.mvSetFlags(2);
  h.mvSetVault(vault);
  h.mvSetFileID(fileId);
  h.mvSetFileName("renamed.txt");
  const GUID id = {
      0xa1a2a3a4, 0xb1b2, 0xc1c2, {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, static_cast<uint8_t>(vault[0])}};
  return repl::gzMakeReflectedRecord(h, id, "SERVER-A");
}

class CommandReflectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::setClock(&clock_);
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    settings_.folder = dir_.path() + "/RfCmds";
    settings_.retryMs = 60000;
    settings_.deliveryTimeoutMs = 5000;
    settings_.maxAgeMs = 3600000;
  }
  void TearDown() override {
    party_.hold(false);
    if (reflector_) reflector_->mvStop();
    reflector_.reset();
    CommandStore::gvSetHooksForTests({});
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
    plat::setClock(nullptr);
  }
  // Starts a reflector and waits until its first pass (`deliveries` attempts) has ended
  // and it rests.
  void start(size_t deliveries = 0) {
    const uint64_t waits = clock_.waitsStarted();
    reflector_ =
        std::make_unique<CommandReflector>(settings_, [this](const std::string& r) { return party_.deliver(r); });
    settle(waits, 0, deliveries);
  }
  // Waits until the pass after `passes` has ended and the reflector rests: with records
  // waiting, in its wait for the retry, which begins on the test clock after the pass's
  // `deliveries` (each a wait on the clock since `waits`); without, idle.
  void settle(uint64_t waits, uint64_t passes, size_t deliveries) {
    ASSERT_TRUE(reflector_->mbAwaitPasses(passes + 1, 30000));
    if (reflector_->muWaiting() > 0) {
      ASSERT_TRUE(clock_.awaitWaits(waits + deliveries + 1));
    }
  }
  // Adds a command and waits until the pass it starts (`deliveries` attempts) has ended.
  void addAndSettle(const std::string& record, size_t deliveries) {
    const uint64_t waits = clock_.waitsStarted(), passes = reflector_->mullPasses();
    reflector_->mvAddCommand(record);
    settle(waits, passes, deliveries);
  }
  // Moves the clock (by the retry interval: a retry pass) and waits until the pass it
  // starts has ended.
  void advance(uint64_t ms, size_t deliveries) {
    const uint64_t waits = clock_.waitsStarted(), passes = reflector_->mullPasses();
    clock_.advanceMs(ms);
    settle(waits, passes, deliveries);
  }
  void retry(size_t deliveries) { advance(settings_.retryMs, deliveries); }

  plat::testing::FakeClock clock_{int64_t{1772600767} * 1000000000};
  RecordingHost* host_ = nullptr;
  plat::testing::TempDir dir_;
  CommandReflectorSettings settings_;
  TestParty party_;
  std::unique_ptr<CommandReflector> reflector_;
};

// Commands wait in the outgoing file while the party is not there; once it registers,
// the next retry delivers them all, in their order, and the file goes.
TEST_F(CommandReflectorTest, RecordsWaitUntilThePartyRegistersThenGoInOrder) {
  start();
  addAndSettle("first", 1);
  addAndSettle("second", 2);
  addAndSettle("third", 3);
  EXPECT_TRUE(party_.taken().empty());
  EXPECT_EQ(storeFile(reflector_->mzOutgoingPath()), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(std::filesystem::exists(reflector_->mzIncomingPath()));
  EXPECT_TRUE(host_->has("1 reflected command(s) in " + reflector_->mzOutgoingPath() + " could not be delivered"));
  party_.registerNow();
  retry(3);
  EXPECT_EQ(party_.taken(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(reflector_->muWaiting(), 0u);
  EXPECT_FALSE(std::filesystem::exists(reflector_->mzOutgoingPath()));
  EXPECT_TRUE(host_->has("Every waiting reflected command has been delivered."));
}

// While records cannot be delivered, the warning that counts them comes at the first
// failed pass and again after each reminder interval (not at every retry), with the age
// of the oldest and the missing database-server connection named.
TEST_F(CommandReflectorTest, WaitingRecordsAreCountedAgainAfterEachReminderInterval) {
  settings_.reminderMs = 3 * settings_.retryMs;
  const auto warnings = [this] {
    size_t n = 0;
    for (const RecordingHost::Entry& e : host_->entries())
      if (e.kind == 'W' && e.message.find("could not be delivered") != std::string::npos) ++n;
    return n;
  };
  start();
  addAndSettle("first", 1);
  EXPECT_EQ(warnings(), 1u);
  retry(1);
  addAndSettle("second", 2);
  retry(2);
  EXPECT_EQ(warnings(), 1u);  // two retries and a new command: not yet said again
  retry(2);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_TRUE(host_->has("2 reflected command(s) in " + reflector_->mzOutgoingPath() +
                         " still could not be delivered (0x80040220)"));
  EXPECT_TRUE(
      host_->has("The oldest has waited 0 hour(s); until they are delivered, the vault's other servers do "
                 "not have these renames. No database-server connection is registered for the vault."));
  retry(2);
  retry(2);
  EXPECT_EQ(warnings(), 2u);
  retry(2);
  EXPECT_EQ(warnings(), 3u);
  party_.registerNow();
  retry(2);
  EXPECT_EQ(reflector_->muWaiting(), 0u);
  EXPECT_EQ(warnings(), 3u);
}

// The warning about waiting records ends with the reflector's tally of them: for the
// server's renames, how many wait for each vault (the count cvstatus shows too).
TEST_F(CommandReflectorTest, TheWarningCountsTheWaitingRenamesByVault) {
  reflector_ = std::make_unique<CommandReflector>(
      settings_, [this](const std::string& r) { return party_.deliver(r); }, CommandReflector::Describe{},
      [](const std::vector<std::string>& records) { return repl::gzReflectedByVaultText(records); });
  ASSERT_TRUE(reflector_->mbAwaitPasses(1, 30000));
  addAndSettle(renameRecord("T", 1), 1);
  EXPECT_TRUE(
      host_->has("could not be delivered (0x80040220); they are tried again every 60 s and with every new "
                 "command. Waiting per vault: 'T' 1."));
  addAndSettle(renameRecord("U", 2), 2);
  addAndSettle(renameRecord("T", 3), 3);
  advance(settings_.reminderMs, 3);
  EXPECT_TRUE(
      host_->has("3 reflected command(s) in " + reflector_->mzOutgoingPath() + " still could not be delivered"));
  EXPECT_TRUE(
      host_->has("No database-server connection is registered for the vault. Waiting per vault: 'T' 2, "
                 "'U' 1."));
}

// A delivery that is not answered is given up after the time-out on the platform clock
// (the record stays, later records are not stuck behind an endless wait); when it ends
// later with success, its record goes then, and is not sent twice.
TEST_F(CommandReflectorTest, DeliveryWaitEndsAtItsTimeOut) {
  party_.registerNow();
  start();
  party_.hold(true);
  const uint64_t before = clock_.waitsStarted();
  reflector_->mvAddCommand("slow");
  ASSERT_TRUE(party_.awaitAttempts(1));
  ASSERT_TRUE(clock_.awaitWaits(before + 1));
  EXPECT_EQ(clock_.pendingTimeoutMs(), settings_.deliveryTimeoutMs);
  const uint64_t waiting = clock_.waitsStarted();
  clock_.advanceMs(settings_.deliveryTimeoutMs);
  ASSERT_TRUE(clock_.awaitWaits(waiting + 1));
  EXPECT_TRUE(host_->has("was not answered within 5000 ms"));
  EXPECT_EQ(storeFile(reflector_->mzOutgoingPath()), (std::vector<std::string>{"slow"}));
  // The party answers late: the record goes without a second delivery.
  const uint64_t passes = reflector_->mullPasses();
  party_.hold(false);
  ASSERT_TRUE(party_.awaitTaken(1));
  ASSERT_TRUE(reflector_->mbAwaitPasses(passes + 1, 30000));  // woken by the late answer, settled
  EXPECT_EQ(party_.attempts(), 1);
  EXPECT_EQ(reflector_->muWaiting(), 0u);
  EXPECT_FALSE(std::filesystem::exists(reflector_->mzOutgoingPath()));
}

// The stop joins the thread even while a delivery hangs; the records stay in the
// outgoing file, and the next reflector on the folder delivers them at its start.
TEST_F(CommandReflectorTest, StopJoinsTheThreadAndTheNextStartDelivers) {
  start();
  addAndSettle("one", 1);
  party_.hold(true);
  reflector_->mvAddCommand("two");
  ASSERT_TRUE(party_.awaitAttempts(2));
  reflector_->mvStop();  // returns: the thread has ended
  reflector_.reset();
  EXPECT_EQ(storeFile(dir_.path() + "/RfCmds/BcstCmd.qcmd"), (std::vector<std::string>{"one", "two"}));
  // The hanging delivery ends (unanswered) after the stop.
  party_.hold(false);
  ASSERT_TRUE(party_.awaitFinished(2));
  party_.registerNow();
  start(2);
  EXPECT_EQ(party_.taken(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reflector_->muWaiting(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/RfCmds/BcstCmd.qcmd"));
}

// A command in the in-box when the process ended (it had not been moved yet) is taken
// over at the next start.
TEST_F(CommandReflectorTest, InBoxLeftByAnEndedProcessIsTakenOver) {
  plat::makeDirs(settings_.folder);
  ASSERT_EQ(plat::writeFileAtomic(settings_.folder + "/BcstCmd.ncmd", repl::gzEncodeCommandStore({"left"}), 0644,
                                  plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  party_.registerNow();
  start(1);
  EXPECT_EQ(party_.taken(), (std::vector<std::string>{"left"}));
  EXPECT_FALSE(std::filesystem::exists(settings_.folder + "/BcstCmd.ncmd"));
}

// A record older than the age limit is not sent any more: it moves to the ".dead" store
// with an error line.
TEST_F(CommandReflectorTest, RecordPastItsAgeLimitIsKeptAsideWithALogLine) {
  start();
  addAndSettle("old", 1);
  advance(settings_.maxAgeMs - settings_.retryMs + 1, 1);  // a retry, still young enough
  EXPECT_EQ(reflector_->muWaiting(), 1u);
  retry(0);  // now past the limit: not tried again
  EXPECT_EQ(reflector_->muWaiting(), 0u);
  EXPECT_EQ(storeFile(reflector_->mzDeadPath()), (std::vector<std::string>{"old"}));
  EXPECT_TRUE(host_->has("waited longer than 1 hours for its delivery and is no longer sent; it is kept in " +
                         reflector_->mzDeadPath()));
  EXPECT_EQ(party_.attempts(), 2);
}

// Stores that cannot be saved: the caller of mvAddCommand hears it, the thread logs it
// and still delivers the command from memory; once the disk takes writes again the
// files are brought up to date.
TEST_F(CommandReflectorTest, StoreFailureIsReportedAndTheCommandStillGoes) {
  party_.registerNow();
  start();
  CommandStore::Hooks hooks;
  hooks.write = [](int, std::string_view) { return EIO; };
  CommandStore::gvSetHooksForTests(hooks);
  const uint64_t waits = clock_.waitsStarted(), passes = reflector_->mullPasses();
  EXPECT_THROW(reflector_->mvAddCommand("kept in memory"), plat::ComError);
  settle(waits, passes, 1);
  EXPECT_EQ(party_.taken(), std::vector<std::string>{"kept in memory"});
  EXPECT_TRUE(host_->has("could not be saved"));
  CommandStore::gvSetHooksForTests({});
  addAndSettle("next", 1);
  EXPECT_EQ(party_.taken(), (std::vector<std::string>{"kept in memory", "next"}));
  EXPECT_FALSE(std::filesystem::exists(reflector_->mzIncomingPath()));
  EXPECT_FALSE(std::filesystem::exists(reflector_->mzOutgoingPath()));
}

// The reflected record of a rename: the request's header with the reflected flag, the
// vault's id before and after it, and the server's name; the version UID and the
// file-information flag are not copied.
TEST(ReflectedRecord, BytesMatchPythonStruct) {
  CHeader h;
  const GUID transfer = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const GUID vault = {0xa1a2a3a4, 0xb1b2, 0xc1c2, {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8}};
  h.mvSetTransferGuid(transfer);
  h.mvSetOperation(Op_RenameArchive);
  h.mvSetFlags(2);
  h.mvSetArchiveType(0);
  h.mvSetVault("T\u00c5");
  h.mvSetFileID(77);
  h.mvSetRevision(3);
  h.mvSetVersionUID(99);
  h.mvSetFileSize(1234);
  h.mvSetDateStamp(46000.5);
  h.mvSetFileName("new name.txt");
  h.mvSetFileInfo(true);
  h.mvSetLogTexts("a", "b", "c");
  h.mvSetLogNumber(8);
  h.mvSetLogKind(2);
  const std::string record = repl::gzMakeReflectedRecord(h, vault, "SERVER-A");
  const auto golden = plat::testing::pythonBytes(
      "uuid.UUID('a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8').bytes_le + struct.pack('<ii', 1, 5)"
      " + struct.pack('<i', 2) + uuid.UUID('01020304-0506-0708-090a-0b0c0d0e0f10').bytes_le"
      " + struct.pack('<iiiiiqiBqd', 13, 0x22, 0, 77, 3, 0, 0, 0, 1234, 46000.5)"
      " + T('T\\u00c5') + T('new name.txt') + struct.pack('<i', 0) + T('a') + T('b') + T('c') + struct.pack('<ii', 8, "
      "2)"
      " + struct.pack('<i', 1) + uuid.UUID('a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8').bytes_le + T('SERVER-A')");
  EXPECT_EQ(plat::testing::hex(reinterpret_cast<const uint8_t*>(record.data()), record.size()),
            plat::testing::hex(golden));
  GUID id{};
  CHeader back;
  std::string name;
  ASSERT_TRUE(repl::gbReadReflectedRecord(record, id, back, name));
  EXPECT_EQ(back.mlGetFileID(), 77);
  EXPECT_TRUE(back.mbIsReflected());
  EXPECT_EQ(name, "SERVER-A");
  EXPECT_FALSE(repl::gbReadReflectedRecord(record.substr(0, record.size() - 1), id, back, name));
}

// The count of waiting renames by vault: equal records (a record left in the in-box and
// the outgoing store by a crash) count once, a record that is no rename counts apart.
TEST(ReflectedRecord, WaitingRenamesAreCountedByVault) {
  const struct {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::pair<std::string, size_t>> counts;
    std::string text;
  } cases[] = {
      {"none", {}, {}, ""},
      {"two vaults",
       {renameRecord("U", 1), renameRecord("T", 2), renameRecord("U", 3)},
       {{"T", 1}, {"U", 2}},
       "Waiting per vault: 'T' 1, 'U' 2."},
      {"the same record twice", {renameRecord("T", 4), renameRecord("T", 4)}, {{"T", 1}}, "Waiting per vault: 'T' 1."},
      {"a record that is no rename",
       {"junk", renameRecord("T", 5)},
       {{"", 1}, {"T", 1}},
       "Waiting per vault: '' 1, 'T' 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repl::gvCountReflectedByVault(c.records), c.counts);
    EXPECT_EQ(repl::gzReflectedByVaultText(c.records), c.text);
  }
}

// The delivery reads the database server's answer: 0 or more delivers, a negative
// answer, a short one or a failed call does not; the call gets the record without the
// vault's id.
TEST(ReflectedRecord, DeliveryFollowsTheDatabaseServersAnswer) {
  struct Case {
    const char* name;
    HRESULT call;
    std::string reply;
    HRESULT expected;
  };
  const std::vector<Case> cases = {
      {"answer 0", S_OK, std::string("\0\0\0\0", 4), S_OK},
      {"answer 7", S_OK, std::string("\7\0\0\0more", 8), S_OK},
      {"negative answer", S_OK, std::string("\5\0\0\x80", 4), static_cast<HRESULT>(0x80000005u)},
      {"short answer", S_OK, std::string("\0\0", 2), NTE_BAD_DATA},
      {"nobody registered", E_KESH_SERVER_NOT_FOUND, "", E_KESH_SERVER_NOT_FOUND},
      {"bridge busy", E_ZLC_TIMEOUT, "", E_ZLC_TIMEOUT},
  };
  const std::string record = std::string(16, '\x42') + "body";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    const HRESULT result =
        repl::ghDeliverReflectedRecord(record, [&](const GUID& id, const Blob& command, Blob& reply) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id), 16), std::string(16, '\x42'));
          sent.assign(reinterpret_cast<const char*>(command.mpGetData()) + command.miGetPosition(),
                      command.miGetRemaining());
          if (!c.reply.empty()) reply.mvWrite(c.reply.data(), static_cast<uint32_t>(c.reply.size()));
          return c.call;
        });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(sent, "body");
  }
}

}  // namespace
