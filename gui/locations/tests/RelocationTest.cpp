// Relocation: path tidying and plans as tables (the stay rule, shares in sixteenths, row
// order), a target that names the current folder through a link, and runs against the
// vault-control component on real folders: the service's stop asked first, a complete
// move, and a copy that fails half-way (fault hook) after which nothing is deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LocationTestSupport.h"
#include "kit/ServiceControl.h"
#include "kit/testing/ScriptedPrompter.h"
#include "kit/testing/ScriptedService.h"
#include "locations/Relocation.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

using gui::Answer;
using gui::locations::RelocationMove;
using gui::locations::RelocationPresenter;
using gui::locations::RelocationRow;
using gui::testing::ScriptedPrompter;

// Checks the relocation in two layers. The plan tests give current folders and rows to the
// planning functions and compare the moves as values. The run tests let a presenter move small
// real archives through the vault-control component, then compare the files on disk with the paths
// the component reports. The service and the prompter are scripted, and a copy hook makes a copy
// fail, wait or cancel the run. That hook outlives a single run, so it is cleared before a second
// run and again in TearDown.
const std::string kHex = "0123456789ABCDEF";

// Spreads runs of folders over the sixteen sub-archives: {"/A/V/", 8} and {"/B/V/", 8} give 0-7
// the first folder and 8-F the second. The runs may not add up to more than 16, the size of the
// array; places left over stay empty.
std::array<std::string, 16> currentOf(const std::vector<std::pair<std::string, int>>& runs) {
  std::array<std::string, 16> current;
  size_t i = 0;
  for (const auto& [folder, n] : runs)
    for (int k = 0; k < n; ++k) current[i++] = folder;
  return current;
}

// Builds the expected moves for first to last, both included. The folder must end with a slash
// because the digit is put straight behind it: movesTo("/E/B/V/", 8, 15) runs from "/E/B/V/8" to
// "/E/B/V/F".
std::vector<RelocationMove> movesTo(const std::string& vaultFolder, int first, int last) {
  std::vector<RelocationMove> moves;
  for (int k = first; k <= last; ++k) moves.push_back({k, vaultFolder + kHex[static_cast<size_t>(k)]});
  return moves;
}

TEST(RelocationPlan, PathsAreTidied) {
  // Backslashes become slashes, doubled separators become one and a trailing one goes. Two
  // exceptions matter: the pair at the start of a network name must survive, and the root "/" may
  // not shrink to an empty path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data//archive/", "/data/archive"},
      {"\\data\\\\archive\\", "/data/archive"},
      {"/", "/"},
      {"//server/share//x/", "//server/share/x"},
      {"\\\\server\\share", "//server/share"},
      {"", ""},
      {"relative//x", "relative/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gui::locations::gzNormalizePath(in), out) << in;
}

TEST(RelocationPlan, TheStayRuleAndTheRowOrderDecideWhatMoves) {
  // A row is given as path, first and last sub-archive it holds now, and its share in sixteenths;
  // rows for new folders carry 0, 0.
  struct Case {
    const char* what;
    std::array<std::string, 16> current;
    std::vector<RelocationRow> rows;
    std::vector<RelocationMove> expected;
  };
  // The first list is taken by value and extended, so the caller's list stays as it was and calls
  // can be nested.
  auto concat = [](std::vector<RelocationMove> a, const std::vector<RelocationMove>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // First each row keeps sub-archives already in its folder, up to its share; what is left is then
  // dealt out in row order. With B at 12 listed before A at 4, A still keeps 0-3 and B gets 4-F.
  // With B at 10 and C at 8, neither holding anything, B gets 0-9 and C just the remaining six,
  // A-F.
  const std::vector<Case> cases = {
      {"one folder split in halves: 0-7 stay, 8-F move",
       currentOf({{"/A/V/", 16}}),
       {{"/A", 0, 15, 8}, {"/E/B", 0, 0, 8}},
       movesTo("/E/B/V/", 8, 15)},
      {"A removed: B keeps its own, C gets A's",
       currentOf({{"/A/V/", 8}, {"/B/V/", 8}}),
       {{"/B", 8, 15, 8}, {"/C", 0, 0, 8}},
       movesTo("/C/V/", 0, 7)},
      {"rows in the other order: nothing moves",
       currentOf({{"/A/V/", 8}, {"/B/V/", 8}}),
       {{"/B", 8, 15, 8}, {"/A", 0, 7, 8}},
       {}},
      {"everything to a new folder", currentOf({{"/A/V/", 16}}), {{"/N", 0, 0, 16}}, movesTo("/N/V/", 0, 15)},
      {"another spelling of the current folder stays", currentOf({{"/A/V/", 16}}), {{"/A//", 0, 15, 16}}, {}},
      {"a quarter each to four folders",
       currentOf({{"/A/V/", 16}}),
       {{"/A", 0, 15, 4}, {"/B", 0, 0, 4}, {"/C", 0, 0, 4}, {"/D", 0, 0, 4}},
       concat(concat(movesTo("/B/V/", 4, 7), movesTo("/C/V/", 8, 11)), movesTo("/D/V/", 12, 15))},
      {"a row with a smaller share keeps the first of its sub-archives",
       currentOf({{"/A/V/", 16}}),
       {{"/B", 0, 0, 12}, {"/A", 0, 15, 4}},
       movesTo("/B/V/", 4, 15)},
      {"shares above 100%: the last row gets what is left",
       currentOf({{"/A/V/", 16}}),
       {{"/B", 0, 0, 10}, {"/C", 0, 0, 8}},
       concat(movesTo("/B/V/", 0, 9), movesTo("/C/V/", 10, 15))},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::locations::gvPlanRelocation("V", c.current, c.rows), c.expected) << c.what;
}

TEST(RelocationPlan, ALinkToTheCurrentFolderIsTheCurrentFolder) {
  plat::testing::TempDir disk;
  ASSERT_TRUE(plat::makeDirs(disk.file("root/V")));
  ASSERT_TRUE(plat::makeDirs(disk.file("other")));
  ASSERT_EQ(::symlink(disk.file("root").c_str(), disk.file("link").c_str()), 0);
  // The current folder is written with its real path while the rows below name the link, so the
  // texts differ and only a look at the file system shows that they are one folder.
  const auto current = currentOf({{disk.file("root/V/"), 16}});
  EXPECT_EQ(gui::locations::gvPlanRelocation("V", current, {{disk.file("link"), 0, 0, 16}}),
            std::vector<RelocationMove>{});
  // The linked row keeps 0-7 as its own share, and 8-F go to the other folder, where no V exists
  // yet.
  EXPECT_EQ(
      gui::locations::gvPlanRelocation("V", current, {{disk.file("link"), 0, 0, 8}, {disk.file("other"), 0, 0, 8}}),
      movesTo(disk.file("other") + "/V/", 8, 15));
  EXPECT_TRUE(gui::locations::gbSameFolder(disk.file("link/V"), disk.file("root/V/")));
  EXPECT_FALSE(gui::locations::gbSameFolder(disk.file("other"), disk.file("root")));
}

TEST(RelocationPlan, RowsSharesAndTotals) {
  ScriptedPrompter prompter;
  // No component is needed here: the rows come from the locations added before mbOpen, and nothing
  // is moved.
  RelocationPresenter p("V", prompter, nullptr);
  gui::locations::ArchiveLocation a, b, c;
  a.path = "/A/V";
  a.count = 8;
  b.path = "/A/V/";  // the same folder again: one row with both shares
  b.count = 4;
  c.path = "//nas/p/V";
  c.count = 4;
  p.mvAddLocations({a, b, c});
  ASSERT_TRUE(p.mbOpen());
  // A row's path is the location without the vault's folder: "/A/V" and "/A/V/" both give "/A",
  // with 8 + 4 = 12. A merged row no longer has one continuous range, which -1, -1 stands for.
  EXPECT_EQ(p.mvRows(), (std::vector<RelocationRow>{{"/A", -1, -1, 12}, {"//nas/p", 0, 0, 4}}));
  EXPECT_EQ(p.mzTotalText(), "Total Size: 100.0%");
  EXPECT_TRUE(p.mbTotalIsComplete());
  // 12 of 16 is 75.0%. A row beyond the end, as in the next check, gives an empty text.
  EXPECT_EQ(p.mzCellText(0, 1), "75.0%");
  EXPECT_EQ(p.mzCellText(5, 0), "");
  // 1 of 16 is 6.25%, shown with one decimal as 6.3%.
  EXPECT_EQ(RelocationPresenter::mzShareText(1), "6.3%");

  EXPECT_EQ(p.miAddRow(), 2);
  EXPECT_EQ(p.miAddRow(), 2);  // one empty row at most
  p.mvSetPath(2, "/B//x/");
  // A share above 16 is cut to 16, as the next check shows.
  p.mvSetCount(2, 99);
  EXPECT_EQ(p.mvRows()[2], (RelocationRow{"/B/x", -1, -1, 16}));  // merged with the first empty row
  // The shares are now 10, 4 and 8; taking out the row with 4 leaves 18 of 16, which is 112.5% and
  // not a complete total.
  p.mvSetCount(0, 10);
  p.mvSetCount(2, 8);
  p.mvRemoveRow(1);
  EXPECT_EQ(p.mzTotalText(), "Total Size: 112.5%");
  EXPECT_FALSE(p.mbTotalIsComplete());
}

// ---- runs against the vault-control component ----

class RecordingService : public gui::testing::ScriptedService {
 public:
  // The state changes before the base class records the call, so whoever asks for the state after
  // a start sees the service running.
  LONG start() override {
    state = SERVICE_RUNNING;
    return ScriptedService::start();
  }
  // Just the stop code changes the state; any other code is passed on and leaves it alone.
  LONG control(DWORD code) override {
    if (code == SERVICE_CONTROL_STOP) state = SERVICE_STOPPED;
    return ScriptedService::control(code);
  }
};

// Installs vault V with its sixteen archive folders below disk_ and prepares an empty target
// folder. The helpers give the two views that the tests compare: the files on disk and the paths
// the component reports.
class RelocationRun : public loctest::LocationFixture {
 protected:
  void SetUp() override {
    LocationFixture::SetUp();
    registerRoot("Root", disk_.path());
    ASSERT_EQ(control_->InstallVault("<local>\\Root\\V", "VaultID\nVaultType\nDescription",
                                     "2de1f803-ea0f-4565-98d4-a19efe4bfa33\nPDM\nParts\n"),
              S_OK);
    // Each archive gets one file whose folder, size and content depend on its digit: archive 3
    // holds 00000013/00000001.bin with 1003 bytes of "3". A file that ends up in the wrong archive
    // therefore changes the listing.
    for (size_t k = 0; k < 16; ++k) {
      const std::string folder = archive(disk_.path(), k);
      ASSERT_TRUE(plat::makeDirs(folder + "/0000001" + kHex[k]));
      ASSERT_TRUE(
          plat::testing::writeWhole(folder + "/0000001" + kHex[k] + "/00000001.bin", std::string(1000 + k, kHex[k])));
    }
    // The folder a row names has to exist before the run; the vault's folder V below it is left
    // for the move to create.
    ASSERT_TRUE(plat::makeDirs(target_.path() + "/new"));
  }
  void TearDown() override {
    // Cleared here as well, because a test that stops at an assert would otherwise leave its hook
    // to the next one.
    plat::setCopyFaultForTests(nullptr);
    LocationFixture::TearDown();
  }
  static std::string archive(const std::string& root, size_t k) { return root + "/V/" + kHex[k]; }
  // Lists the files with relative path and size in a fixed sort order, so the same archives under
  // another root give the same text. A folder that does not exist gives an empty text because the
  // cd fails first.
  std::string tree(const std::string& folder) {
    return plat::testing::outputOf("cd " + plat::testing::shellQuoted(folder) +
                                   " 2>/dev/null && find . -type f -printf '%p %s\\n' | LC_ALL=C sort");
  }
  std::string archivePaths() {
    std::string paths;
    EXPECT_EQ(control_->GetArchivePaths("V", paths), S_OK);
    return paths;
  }
  // Gives an opened presenter for V. The service may be null; the presenter keeps the given
  // pointer, so the service control must outlive the run.
  std::unique_ptr<RelocationPresenter> presenter(ScriptedPrompter& prompter, gui::ServiceControl* service) {
    auto p = std::make_unique<RelocationPresenter>("V", prompter, control_);
    p->mvSetServiceControl(service);
    EXPECT_TRUE(p->mbOpen());
    return p;
  }
  plat::testing::TempDir disk_, target_;
};

TEST_F(RelocationRun, NothingMovesWhileTheServiceRunsUnlessTheAdministratorLetsItStop) {
  auto scripted = std::make_unique<RecordingService>();
  // The raw pointer is kept because the service itself moves into the control below; it stays
  // usable as long as that control lives.
  RecordingService* service = scripted.get();
  service->state = SERVICE_RUNNING;
  // One answer for each run: the first is refused, the second allowed.
  ScriptedPrompter prompter{Answer::No, Answer::Yes};
  gui::ServiceControl control(std::move(scripted), prompter);
  auto p = presenter(prompter, &control);
  ASSERT_EQ(p->mvRows(), (std::vector<RelocationRow>{{disk_.path(), 0, 15, 16}}));
  p->mvSetPath(0, target_.path() + "/new");
  const std::string before = tree(disk_.path() + "/V");
  const std::string pathsBefore = archivePaths();

  EXPECT_FALSE(p->mbRun());  // No: nothing stops, nothing moves
  EXPECT_TRUE(service->controls.empty());
  EXPECT_EQ(tree(disk_.path() + "/V"), before);
  EXPECT_EQ(archivePaths(), pathsBefore);

  EXPECT_TRUE(p->mbRun());  // Yes: stopped, moved, started again
  EXPECT_EQ(service->controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
  EXPECT_EQ(service->starts, 1);
  EXPECT_EQ(p->mvLastPlan().size(), 16u);
  // The listing under the new root equals the one taken before the first run, so no file was lost,
  // added or changed in size.
  EXPECT_EQ(tree(target_.path() + "/new/V"), before);
  for (size_t k = 0; k < 16; ++k) EXPECT_FALSE(plat::testing::pathExists(archive(disk_.path(), k))) << k;
  std::string expected;
  for (size_t k = 0; k < 16; ++k) expected += archive(target_.path() + "/new", k) + "\n";
  EXPECT_EQ(archivePaths(), expected);
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_TRUE(prompter.asked[0].text.startsWith("The service must be stopped while archives are moved"));
  EXPECT_EQ(prompter.unexpected, 0);
}

TEST_F(RelocationRun, AFailedCopyDeletesNothingAndStopsTheRun) {
  // The copy of the fourth archive's file (archive 3) fails, as a full disk would.
  plat::setCopyFaultForTests([](const char* name) -> int {
    // The counter is raised for the data file alone, since && stops at any other name. Copies 1 to
    // 3 return 0 and go ahead, the fourth returns EIO and fails, and later ones would go ahead
    // again.
    static int seen = 0;
    return std::string(name) == "00000001.bin" && ++seen == 4 ? EIO : 0;
  });
  ScriptedPrompter prompter;
  auto p = presenter(prompter, nullptr);  // the service does not run here
  p->mvSetPath(0, target_.path() + "/new");
  const std::string before = tree(disk_.path() + "/V");
  EXPECT_FALSE(p->mbRun());
  // Without a service control nobody asks about stopping, so the single message is the one about
  // the failed archive.
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_TRUE(prompter.asked[0].text.startsWith("Archive 3 could not be moved to \"" +
                                                QString::fromStdString(archive(target_.path() + "/new", 3)) + "\""))
      << prompter.asked[0].text.toStdString();
  // 0-2 moved whole; 3 and the rest are where they were, every byte; no half copy of 3.
  std::string expected;
  for (size_t k = 0; k < 16; ++k) expected += archive(k < 3 ? target_.path() + "/new" : disk_.path(), k) + "\n";
  EXPECT_EQ(archivePaths(), expected);
  EXPECT_FALSE(plat::testing::pathExists(archive(target_.path() + "/new", 3)));
  // Both listings together must still hold each file, whichever side of the failure its archive is
  // on.
  const std::string now = tree(disk_.path() + "/V") + tree(target_.path() + "/new/V");
  for (size_t k = 0; k < 16; ++k) {
    const std::string file =
        std::string("./") + kHex[k] + "/0000001" + kHex[k] + "/00000001.bin " + std::to_string(1000 + k) + "\n";
    EXPECT_NE(now.find(file), std::string::npos) << file;
  }
  // Shows that the searched text has the form tree() prints, using archive 3 as the example.
  EXPECT_NE(before.find("./3/00000013/00000001.bin 1003"), std::string::npos);

  // Again without the fault: what moved counts as staying, the rest moves.
  plat::setCopyFaultForTests(nullptr);
  EXPECT_TRUE(p->mbRun());
  // Archives 0-2 are already in the new folder, so 16 - 3 = 13 moves remain.
  EXPECT_EQ(p->mvLastPlan().size(), 13u);
  EXPECT_EQ(tree(target_.path() + "/new/V"), before);
}

// What the copy hook of the next case sees: the caller's thread, whether events of the
// caller's thread ran while a copy went on, and the presenter to cancel.
namespace copywatch {
// The hook captures nothing and reaches the test through these variables. The thread id and the
// presenter are set before the run starts and are just read during it; the values that change
// during the run are atomic because two threads use them.
std::thread::id caller;
std::atomic<bool> onCallersThread{false}, timerRan{false};
std::atomic<int> copies{0};
RelocationPresenter* presenter = nullptr;
}  // namespace copywatch

// The moves run on a thread of their own: the caller's events run meanwhile (a timer set
// before the run fires while the first file is copied). A cancel during the third
// archive's copy finishes that archive and stops: archives 0-2 are in the new folder,
// 3-F where they were, every file whole and once; the service is started again.
TEST_F(RelocationRun, TheMovesRunBesideTheWindowAndACancelLeavesEveryArchiveWhole) {
  copywatch::caller = std::this_thread::get_id();
  plat::setCopyFaultForTests([](const char* name) -> int {
    // Checked for each name the hook is given, before the filter on the data file, so a copy of
    // anything else on the caller's thread is noticed too.
    if (std::this_thread::get_id() == copywatch::caller) copywatch::onCallersThread = true;
    if (std::string(name) != "00000001.bin") return 0;
    const int n = ++copywatch::copies;
    if (n == 1) {  // the caller's timer fires while this copy waits (bounded)
      // At most 500 waits of 10 ms, about 5 seconds: if the caller's events do not run, the test
      // fails on timerRan instead of hanging.
      for (int i = 0; i < 500 && !copywatch::timerRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The cancel comes from the copying thread in the middle of archive 2. Returning 0 lets this
    // copy go through, so the archive can be finished before the run stops.
    if (n == 3) copywatch::presenter->mvCancel();
    return 0;
  });
  auto scripted = std::make_unique<RecordingService>();
  RecordingService* service = scripted.get();
  service->state = SERVICE_RUNNING;
  // Yes allows the stop of the service, Ok closes the message about the cancelled run.
  ScriptedPrompter prompter{Answer::Yes, Answer::Ok};
  gui::ServiceControl control(std::move(scripted), prompter);
  auto p = presenter(prompter, &control);
  copywatch::presenter = p.get();
  p->mvSetPath(0, target_.path() + "/new");
  const std::string before = tree(disk_.path() + "/V");
  std::vector<std::pair<int, int>> reports;
  p->onMoving = [&reports](int done, int total) { reports.emplace_back(done, total); };
  // A timer of 0 ms fires when the caller's thread next handles events, and between here and the
  // check that can happen only inside mbRun.
  QTimer::singleShot(0, [] { copywatch::timerRan = true; });

  EXPECT_FALSE(p->mbRun());
  EXPECT_FALSE(copywatch::onCallersThread) << "a move ran on the caller's thread";
  EXPECT_TRUE(copywatch::timerRan) << "the caller's events waited for the moves";
  // A report comes before each move with the number already done. There is no {3, 16}, because the
  // cancel takes effect before the fourth move begins.
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{0, 16}, {1, 16}, {2, 16}}));
  std::string expected;
  for (size_t k = 0; k < 16; ++k) expected += archive(k < 3 ? target_.path() + "/new" : disk_.path(), k) + "\n";
  EXPECT_EQ(archivePaths(), expected);
  const std::string now = tree(disk_.path() + "/V") + tree(target_.path() + "/new/V");
  for (size_t k = 0; k < 16; ++k) {
    const std::string file =
        std::string("./") + kHex[k] + "/0000001" + kHex[k] + "/00000001.bin " + std::to_string(1000 + k) + "\n";
    // The second search starts one character behind the first hit and finds a file that exists in
    // both places. If the first search fails, at + 1 wraps to 0 and the second search fails as
    // well, so just the real error is reported.
    const size_t at = now.find(file);
    EXPECT_NE(at, std::string::npos) << file;
    EXPECT_EQ(now.find(file, at + 1), std::string::npos) << "twice: " << file;
  }
  EXPECT_EQ(service->controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
  // The service was stopped for the run and has to come back even though the run was cancelled.
  EXPECT_EQ(service->starts, 1);
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_TRUE(prompter.asked[1].text.startsWith("The relocation was cancelled: 3 of 16 archives were moved"))
      << prompter.asked[1].text.toStdString();

  // OK again moves the rest.
  plat::setCopyFaultForTests(nullptr);
  // The restart left the state at running; with the service stopped again the second run has no
  // reason to ask, and no answer is left in the queue.
  service->state = SERVICE_STOPPED;
  EXPECT_TRUE(p->mbRun());
  EXPECT_EQ(p->mvLastPlan().size(), 13u);
  EXPECT_EQ(tree(target_.path() + "/new/V"), before);
}

TEST_F(RelocationRun, ALinkedTargetNamingTheCurrentFolderMovesNothing) {
  // The link leads to the root folder the vault already lies in, so the row changes its text but
  // not its place.
  ASSERT_EQ(::symlink(disk_.path().c_str(), target_.file("link").c_str()), 0);
  ScriptedPrompter prompter;
  auto p = presenter(prompter, nullptr);
  p->mvSetPath(0, target_.file("link"));
  const std::string before = tree(disk_.path() + "/V");
  const std::string pathsBefore = archivePaths();
  // An empty plan counts as success, and no question or message appears.
  EXPECT_TRUE(p->mbRun());
  EXPECT_TRUE(p->mvLastPlan().empty());
  EXPECT_EQ(tree(disk_.path() + "/V"), before);
  EXPECT_EQ(archivePaths(), pathsBefore);
  EXPECT_TRUE(prompter.asked.empty());

  // A row that is no folder is refused before anything happens.
  p->mvSetPath(0, target_.file("missing"));
  // The earlier run asked nothing, so the one message counted below belongs to this refusal.
  EXPECT_FALSE(p->mbRun());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text,
            "The path \"" + QString::fromStdString(target_.file("missing")) + "\" isn't a valid directory path.");
}

}  // namespace
