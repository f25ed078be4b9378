/*
 * Checks how log calls reach a host: which are dropped, as what kind and category they arrive, and
 * what a throwing host does to the caller. The tests with a host set a RecordingHost, log through
 * the interface and compare the recorded entries. They unset the host before releasing their own
 * reference to it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"

namespace {

// A message logged while no host is set is dropped, not queued for a host that is set later.
TEST(UserInterface, NothingIsDeliveredBeforeAHostIsSet) {
  UserInterface ui;
  ui.mvLogError(E_FAIL, "lost", "Test::x", 1);
  auto* host = new RecordingHost();
  ui.mvSetHost(host);
  ui.mvLogError(E_FAIL, "kept", "Test::x", 1);
  ASSERT_EQ(host->entries().size(), 1u);
  EXPECT_EQ(host->entries()[0].message, "kept");
  ui.mvSetHost(nullptr);
  host->Release();
}

// A level passes when all its bits are in the mask, so level 3 passes mask 3 but not mask 1, and
// level 0 passes even mask 0. Warnings and errors ignore the mask: 3 entries arrive if the
// information passes, otherwise 2.
TEST(UserInterface, LevelMaskFiltersInformationOnly) {
  struct Case {
    uint32_t mask;
    uint32_t level;
    bool passes;
  } cases[] = {{0, 0, true},   {0, 1, false}, {0, 2, false}, {0, 16, false}, {3, 1, true},  {3, 2, true},
               {3, 16, false}, {3, 3, true},  {1, 3, false}, {16, 16, true}, {19, 16, true}};
  for (const auto& c : cases) {
    UserInterface ui;
    auto* host = new RecordingHost();
    ui.mvSetHost(host);
    ui.mvSetLevelMask(c.mask);
    ui.mvLogInformation("info", "Test::x", 0, 1, c.level);
    ui.mvLogWarning(E_FAIL, "warning", "Test::x", 1);
    ui.mvLogError(E_FAIL, "error", "Test::x", 1);
    EXPECT_EQ(host->entries().size(), c.passes ? 3u : 2u) << "mask " << c.mask << " level " << c.level;
    ui.mvSetHost(nullptr);
    host->Release();
  }
}

// A caller that builds a connection message only when mbLevelPasses says it would be
// written (MainClass::mvLogOperation) loses no line: with a host set, a message is
// delivered exactly when its level passes.
TEST(UserInterface, LevelPassesAgreesWithWhatAConnectionMessageDelivers) {
  struct Case {
    uint32_t mask;
    uint32_t level;
    bool passes;
  } cases[] = {{0, 0, true},  {0, 1, false}, {0, 2, false}, {3, 1, true},   {3, 2, true},
               {1, 2, false}, {1, 3, false}, {3, 3, true},  {16, 16, true}, {19, 2, true}};
  for (const auto& c : cases) {
    UserInterface ui;
    auto* host = new RecordingHost();
    ui.mvSetHost(host);
    ui.mvSetLevelMask(c.mask);
    EXPECT_EQ(ui.mbLevelPasses(c.level), c.passes) << "mask " << c.mask << " level " << c.level;
    ui.mvLog(nullptr, S_OK, "Operation started.", "Test::x", c.level);
    EXPECT_EQ(host->entries().size(), c.passes ? 1u : 0u) << "mask " << c.mask << " level " << c.level;
    ui.mvSetHost(nullptr);
    host->Release();
  }
}

// The cases sit on the edges between categories: 115, 116 and 117 give 7, 9 and 0. Numbers without
// a category, -1 included, give 0.
TEST(UserInterface, CategoryFollowsTheOperation) {
  struct Case {
    int32_t op;
    WORD category;
  } cases[] = {{0, 3},   {6, 3},   {15, 3},  {5, 0},   {13, 0},  {100, 4}, {108, 4}, {103, 6},
               {252, 6}, {109, 7}, {115, 7}, {116, 9}, {117, 0}, {260, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(UserInterface::msGetCategory(c.op), c.category) << c.op;
}

TEST(UserInterface, ConnectionMessagesAreErrorsExceptColdStorage) {
  UserInterface ui;
  auto* host = new RecordingHost();
  ui.mvSetHost(host);
  ui.mvLog(nullptr, E_KESH_FILE_IN_COLDSTORAGE, "in cold storage", "Connection::x", 0);
  ui.mvLog(nullptr, E_ZLC_IO_ERROR, "failed", "Connection::x", 0);
  // No mask was set, so level 1 is dropped: unlike mvLogError, mvLog applies the level filter to
  // error codes too.
  ui.mvLog(nullptr, E_ZLC_IO_ERROR, "filtered", "Connection::x", 1);
  auto e = host->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, 'I');
  // rfind from position 0 is a prefix test; whatever follows the two line breaks is left open.
  EXPECT_EQ(e[0].message.rfind("in cold storage\n\n", 0), 0u);
  EXPECT_EQ(e[1].kind, 'E');
  EXPECT_EQ(e[1].code, E_ZLC_IO_ERROR);
  ui.mvSetHost(nullptr);
  host->Release();
}

TEST(UserInterface, AThrowingHostDoesNotDisturbTheCaller) {
  UserInterface ui;
  auto* host = new RecordingHost();
  host->throwNext = true;
  ui.mvSetHost(host);
  EXPECT_NO_THROW(ui.mvLogError(E_FAIL, "first", "Test::x", 1));
  // The message that made the host throw is lost and not sent again, but the host stays set and
  // receives the next one.
  ui.mvLogError(E_FAIL, "second", "Test::x", 1);
  ASSERT_EQ(host->entries().size(), 1u);
  EXPECT_EQ(host->entries()[0].message, "second");
  ui.mvSetHost(nullptr);
  host->Release();
}

}  // namespace

#include "base/LogText.h"

namespace {

TEST(LogText, TwoLinesAsAnError) {
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  gvLogText(E_ZLC_IO_ERROR, "Could not upgrade the vault.", "", "CVUpgrade::mhRun", 8);
  // This interface is shared beyond the test, so the host is taken off before the assertions: an
  // early return from ASSERT_EQ cannot leave it set for later tests.
  gpoGetUserInterface()->mvSetHost(nullptr);
  auto e = host->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, 'E');
  EXPECT_EQ(e[0].message, "Could not upgrade the vault.\n\n");
  EXPECT_EQ(e[0].category, 8);
  host->Release();
}

}  // namespace
