// The backup settings dialog's rules: headless against a store in memory, and end to end
// through the administrators' tool cvbackup on the test's own state root, checked with
// cvreg export and python3's struct module.
#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <optional>
#include "FakeBackupStore.h"
#include "RegistryKeys.h"
#include "backup/CVBackupSettings.h"
#include "kit/ServiceControl.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/testing/Commands.h"

#include "backup/BackupSettings.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace gui::backup {
namespace {

using gui::testing::ScriptedPrompter;
using testing::FakeBackupStore;

// Tests the settings presenter at two depths. The first tests run BackupSettings over an in-memory
// store and read its counters and contents after accept, backupNow or loadBackup; the last two
// give the presenters a CvbackupStore that runs the built cvbackup, and check the registry through
// cvreg and the platform's own calls. Those need their temporary state root before the first store
// call or helper, since both ask for plat::stateRoot() at the moment they run. Answers and
// passwords are scripted in advance, so nothing waits for a person.
const QDate kToday(2026, 12, 14);

// Keeps the titles and counts the ends, so that a test can tell whether each begin was matched by
// an end; the steps between are ignored.
class RecordingProgress final : public ProgressSink {
 public:
  void begin(const QString& title, const QString&, int) override { titles << title; }
  void setValue(int) override {}
  void end() override { ++ends; }
  QStringList titles;
  int ends = 0;
};

// A dialog opened on a store that holds a schedule and a password.
struct Opened {
  // Members are built in the order of declaration, so the store and the prompter must stay above
  // the dialog, which is constructed from them.
  FakeBackupStore store;
  ScriptedPrompter prompter;
  BackupSettings dialog{store, prompter, kToday};
  Opened() {
    // Default record apart from the folder. The vault list is left unstored, which makes the first
    // OK in a later test count as a change.
    BackupSettingsRecord r = defaultRecord(kToday);
    r.folder = "/srv/backups";
    store.stored = r;
    store.secret = "kept secret";
    dialog.open({QStringLiteral("Demo"), QStringLiteral("archive")}, QStringLiteral("/srv/vaults"));
  }
};

TEST(BackupSettingsDialog, OpensWithTheStoredFolderTheScheduleAndAMaskedPassword) {
  Opened o;
  // The names are sorted without regard to case: they were given as Demo, archive, and a plain
  // byte order would put the capital D first.
  EXPECT_EQ(o.dialog.vaultNames, (QStringList{QStringLiteral("archive"), QStringLiteral("Demo")}));
  EXPECT_EQ(o.dialog.checked, (QList<bool>{true, true}));
  EXPECT_EQ(o.dialog.location, QStringLiteral("/srv/backups"));
  EXPECT_TRUE(o.dialog.scheduleOn);
  EXPECT_EQ(o.dialog.scheduleSummary, QStringLiteral("Occurs every 1 day(s), at 00:00:00."));
  // The store only tells whether a password exists, so the field shows a fixed mask.
  // passwordEdited() staying false is what keeps OK from storing the mask as a new password.
  EXPECT_EQ(o.dialog.password(), BackupSettings::kPasswordMask);
  EXPECT_FALSE(o.dialog.passwordEdited());
  // With nothing stored: the default location, and empty password fields.
  FakeBackupStore empty;
  ScriptedPrompter prompter;
  BackupSettings fresh(empty, prompter, kToday);
  fresh.open({}, QStringLiteral("/srv/vaults"));
  EXPECT_EQ(fresh.location, QStringLiteral("/srv/vaults"));
  EXPECT_TRUE(fresh.password().isEmpty());
  EXPECT_TRUE(o.dialog.passwordHint.isEmpty());
}

// With no record stored, the dialog's first state is the one the record's defaults give
// (every vault, a daily backup at midnight from today, the default location) and OK from
// it stores those defaults; the password fields are empty, with a hint, since none is
// stored to keep. Cancel (no OK) stores nothing.
TEST(BackupSettingsDialog, TheFirstStateIsBuiltFromTheRecordDefaults) {
  FakeBackupStore store;
  ScriptedPrompter prompter;
  BackupSettings dialog(store, prompter, kToday);
  dialog.open({QStringLiteral("Parts"), QStringLiteral("Demo")}, QStringLiteral("/srv/vaults"));
  EXPECT_TRUE(dialog.allVaults);
  EXPECT_EQ(dialog.checked, (QList<bool>{true, true}));
  EXPECT_EQ(dialog.location, QStringLiteral("/srv/vaults"));
  EXPECT_TRUE(dialog.scheduleOn);
  EXPECT_EQ(dialog.scheduleSummary, QStringLiteral("Occurs every 1 day(s), at 00:00:00."));
  EXPECT_TRUE(dialog.password().isEmpty());
  EXPECT_TRUE(dialog.confirmation().isEmpty());
  EXPECT_FALSE(dialog.passwordEdited());
  EXPECT_EQ(dialog.passwordHint, QStringLiteral("None stored yet: type one"));
  EXPECT_EQ(store.saves, 0);

  // Needed for OK to succeed: with no password stored there is none to keep, and both fields must
  // agree.
  dialog.editPassword(QStringLiteral("first pw"));
  dialog.editConfirmation(QStringLiteral("first pw"));
  ASSERT_TRUE(dialog.accept());
  ASSERT_TRUE(store.stored.has_value());
  BackupSettingsRecord expected = defaultRecord(kToday);
  // The one difference from the defaults: OK stores the location that was shown, even though the
  // user never chose it.
  expected.folder = "/srv/vaults";
  EXPECT_TRUE(*store.stored == expected);
  EXPECT_EQ(store.stored->mode, 3u);
  EXPECT_EQ(store.stored->kind, 0u);
  EXPECT_EQ(store.stored->everyN, 1);
  // Stored in the order the dialog shows, not in the order given to open().
  EXPECT_EQ(store.storedVaults, (QStringList{QStringLiteral("Demo"), QStringLiteral("Parts")}));
  EXPECT_EQ(store.secret, QByteArray("first pw"));
  EXPECT_TRUE(dialog.passwordHint.isEmpty());  // a password is stored now: the mask shows
  EXPECT_EQ(dialog.password(), BackupSettings::kPasswordMask);
  EXPECT_EQ(prompter.asked.size(), 0u);
}

// "Schedule" tells what OK keeps: the stored mode, or the defaults' recurring one where
// nothing is stored; a one-time backup says whether it is still to come.
TEST(BackupSettingsDialog, TheScheduleShowsWhatTheServerWillDo) {
  struct Case {
    const char* name;
    // Keeps two states apart that look alike: without a record the defaults switch the schedule
    // on, while a stored mode 0 means it was switched off.
    std::optional<uint32_t> mode;  // none: no record stored
    QDate once;
    bool on;
    QString summary;
  };
  // Whether a one-time backup is still to come depends on the real date, not on kToday, so one day
  // is taken well back and the other is counted forward from the day of the run.
  const QDate past(2001, 2, 3), future(QDate::currentDate().addYears(5));
  const Case cases[] = {
      {"nothing stored", std::nullopt, {}, true, QStringLiteral("Occurs every 1 day(s), at 00:00:00.")},
      {"recurring", 3u, {}, true, QStringLiteral("Occurs every 1 day(s), at 00:00:00.")},
      {"once, already past", 2u, past, true,
       QStringLiteral("Ran once on 2001-02-03 22:00:00; no backup is scheduled now.")},
      {"once, to come", 2u, future, true,
       QStringLiteral("Start on %1 22:00:00.").arg(future.toString(QStringLiteral("yyyy-MM-dd")))},
      {"off", 0u, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackupStore store;
    if (c.mode) {
      BackupSettingsRecord r = defaultRecord(kToday);
      r.mode = *c.mode;
      // The rows without a one-time date hold an invalid QDate, and for them the default start is
      // kept.
      if (c.once.isValid()) r.start = systemTimeOf(c.once, QTime(22, 0));
      store.stored = r;
    }
    ScriptedPrompter prompter;
    BackupSettings dialog(store, prompter, kToday);
    dialog.open({QStringLiteral("Demo")}, QStringLiteral("/srv/vaults"));
    EXPECT_EQ(dialog.scheduleOn, c.on);
    EXPECT_EQ(dialog.scheduleSummary.toStdString(), c.summary.toStdString());
  }
}

// OK writes only when the record or the vault list differs from what is stored. The save count
// goes to 1 for the missing list, stays at 1 for an unchanged second OK, and reaches 2 when the
// schedule is switched off.
TEST(BackupSettingsDialog, OkWithoutTouchingThePasswordKeepsItAndWithoutChangesWritesNothing) {
  Opened o;
  ASSERT_TRUE(o.dialog.accept());
  EXPECT_EQ(o.store.passwordStores, 0);
  EXPECT_EQ(o.store.secret, QByteArray("kept secret"));
  EXPECT_EQ(o.store.saves, 1);  // the list of vaults was not stored yet
  ASSERT_TRUE(o.dialog.accept());
  EXPECT_EQ(o.store.saves, 1);  // nothing changed: nothing written
  // Off changes the mode to 0 and leaves kind and the other schedule fields alone, so that
  // switching it on again brings back the same recurrence.
  o.dialog.setScheduleOn(false);
  ASSERT_TRUE(o.dialog.accept());
  EXPECT_EQ(o.store.saves, 2);
  EXPECT_EQ(o.store.stored->mode, 0u);
  EXPECT_EQ(o.store.stored->kind, 0u);  // the other schedule fields stay
  // Checked again: the recurring schedule, shown and stored.
  o.dialog.setScheduleOn(true);
  EXPECT_EQ(o.dialog.scheduleSummary, QStringLiteral("Occurs every 1 day(s), at 00:00:00."));
  ASSERT_TRUE(o.dialog.accept());
  EXPECT_EQ(o.store.stored->mode, 3u);
  EXPECT_EQ(o.prompter.asked.size(), 0u);
}

// accept and backupNow go through the same password check, so each case gives two messages, one
// from each call, and neither may reach the store.
TEST(BackupSettingsDialog, RefusesAnEmptyOrUnconfirmedPassword) {
  struct Case {
    const char* name;
    const char* password;  // nullptr: not touched
    const char* confirmation;
    bool storedBefore;
    const char* message;
  } cases[] = {
      {"emptied", "", "", true, "The backup needs a password"},
      {"none stored and none typed", nullptr, nullptr, false, "The backup needs a password"},
      {"only the confirmation changed", nullptr, "other", true, "The confirm field doesn't match"},
      {"the two differ", "one", "two", true, "The confirm field doesn't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    // The constructor of Opened has already opened the dialog with a password in the store, so the
    // secret is cleared and the dialog opened again to take in the change.
    if (!c.storedBefore) {
      o.store.secret.clear();
      o.dialog.open({}, QStringLiteral("/srv/vaults"));
    }
    // nullptr leaves the field untouched, while "" is an edit that empties it. The difference
    // matters: an untouched field keeps the stored password, an emptied one is refused.
    if (c.password) o.dialog.editPassword(QString::fromUtf8(c.password));
    if (c.confirmation) o.dialog.editConfirmation(QString::fromUtf8(c.confirmation));
    RecordingProgress progress;
    EXPECT_FALSE(o.dialog.accept());
    EXPECT_FALSE(o.dialog.backupNow(progress));
    EXPECT_EQ(o.store.passwordStores, 0);
    // The password is checked before anything is written, so a refusal also leaves the folder,
    // vaults and schedule as they were.
    EXPECT_EQ(o.store.saves, 0);
    EXPECT_EQ(o.store.backups, 0);
    ASSERT_EQ(o.prompter.asked.size(), 2u);
    EXPECT_TRUE(o.prompter.asked[0].text.startsWith(QString::fromUtf8(c.message)))
        << o.prompter.asked[0].text.toStdString();
    EXPECT_EQ(o.prompter.asked[0].tone, Tone::Error);
  }
}

// One Yes covers the whole attempt; after that only the password is asked again. "wrong" makes the
// first restore fail with a message, "kept secret" makes the second succeed, so the prompter sees
// three texts: the question, the bad password and the success.
TEST(BackupSettingsDialog, LoadBackupAsksFirstAndAsksThePasswordAgainWhileItIsWrong) {
  Opened o;
  o.prompter.push(Answer::Yes);
  QStringList passwords{QStringLiteral("wrong"), QStringLiteral("kept secret")};
  QStringList questions;
  auto ask = [&](const QString& question, QByteArray& password) {
    questions << question;
    // False stands for a cancelled password dialog. It also ends the asking once the prepared
    // passwords run out, so a restore that kept failing could not loop for ever.
    if (passwords.isEmpty()) return false;
    // A new array each time, since the store wipes the password that restore() is given.
    password = passwords.takeFirst().toUtf8();
    return true;
  };
  EXPECT_TRUE(o.dialog.loadBackup(o.dialog.proposedBackupFile(), ask));
  EXPECT_EQ(o.dialog.proposedBackupFile(), QStringLiteral("/srv/backups/Backup.dat"));
  EXPECT_EQ(o.store.restores, 2);
  EXPECT_EQ(questions.size(), 2);
  EXPECT_EQ(questions[0], QStringLiteral("Enter the password for the backup file \"/srv/backups/Backup.dat\"."));
  ASSERT_EQ(o.prompter.asked.size(), 3u);
  EXPECT_EQ(o.prompter.asked[1].text, QStringLiteral("Bad password entered for the file \"/srv/backups/Backup.dat\"!"));
  EXPECT_EQ(o.prompter.asked[2].text, QStringLiteral("Loading of backup succeeded!"));
  // No at the question: nothing is restored. A missing file: said once.
  o.prompter.push(Answer::No);
  EXPECT_FALSE(o.dialog.loadBackup(QStringLiteral("/srv/backups/Backup.dat"), ask));
  EXPECT_EQ(o.store.restores, 2);
  o.prompter.push(Answer::Yes);
  // The first attempt used up the list, so it is filled again with the right password; a failure
  // now comes from the missing file.
  passwords = {QStringLiteral("kept secret")};
  EXPECT_FALSE(o.dialog.loadBackup(QStringLiteral("/srv/nothing.dat"), ask));
  EXPECT_EQ(o.prompter.asked.back().text, QStringLiteral("The file \"/srv/nothing.dat\" does not exist!"));
}

// End to end: the real cvbackup on this test's state root.

std::string runOk(const std::string& command) {
  std::string out;
  // A failed command is reported with its output but does not end the test: the output is still
  // returned, and the caller goes on with it.
  const int status = plat::testing::run(command, &out);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// Only the root is quoted here. Callers quote the parts of args themselves, since the whole string
// goes to a shell.
std::string cvreg(const std::string& args) {
  return runOk(std::string(CV_BIN_DIR) + "/cvreg --root " + plat::testing::shellQuoted(plat::stateRoot()) + " " + args);
}

// The data of a REG_BINARY value in a `cvreg export` of its key.
std::vector<uint8_t> exportedBinary(const std::string& key, const std::string& name) {
  const std::string file = plat::stateRoot() + "/export.reg";
  cvreg("export " + plat::testing::shellQuoted("HKLM\\" + key) + " " + plat::testing::shellQuoted(file));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // An export breaks long binary values with a backslash, a line end and an indent. Removing these
  // joins the value into one run of hex that the search below can match.
  std::string all = std::regex_replace(text.str(), std::regex("\\\\\r?\n\\s*"), "");
  std::smatch m;
  std::vector<uint8_t> bytes;
  // The name goes into the pattern as it stands, so it must hold no regex characters. No match
  // gives an empty result, which a comparison with the expected bytes then reports.
  if (!std::regex_search(all, m, std::regex("\"" + name + "\"=hex:([0-9a-fA-F,]*)"))) return bytes;
  std::string hex = m[1];
  // Each byte takes two digits and a comma, hence the step of 3: "03,01" is read at 0 and 3 and
  // gives 3 and 1. An empty value never enters the loop.
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The command is put together for every run: the program, the root, then the verb and its
// arguments. The tool is started directly, and the state root is read at that time, so one store
// follows whichever root is in force.
CvbackupStore realStore() {
  return CvbackupStore([](const std::vector<std::string>& verb) {
    std::vector<std::string> command{std::string(CV_BIN_DIR) + "/cvbackup", "--root", plat::stateRoot()};
    command.insert(command.end(), verb.begin(), verb.end());
    return command;
  });
}

const std::string kBackupKey = std::string(kServerKey) + "\\BackupSettings";

TEST(BackupWithCvbackup, TheRecordTheScheduleDialogStoresIsThe620BytesPythonLaysOut) {
  // Declared first so that it is in place before the store is used and goes away after everything
  // that works on it.
  plat::testing::TempStateRoot root;
  CvbackupStore store = realStore();
  ScriptedPrompter prompter;
  RecurringSchedule schedule(store, kToday);
  schedule.open();
  schedule.setKind(RecurringSchedule::Weekly);
  schedule.weekdays = {false, true, false, false, false, true, false};
  schedule.timeOfDay = QTime(2, 0);
  schedule.startDate = QDate(2026, 12, 14);
  // Set without hasEnd, so the date is stored while the end stays out of force; the expected bytes
  // hold both facts.
  schedule.endDate = QDate(2027, 12, 14);
  ASSERT_TRUE(schedule.accept(prompter)) << (prompter.asked.empty() ? "" : prompter.asked[0].text.toStdString());
  // Read through cvreg and not through the store's load(), so a mistake made alike in writing and
  // reading cannot cancel itself out.
  const std::vector<uint8_t> stored = exportedBinary(kBackupKey, "Settings");
  // mode 3, all vaults, no folder, start 2026-12-14 (a Monday), weekly every 1 week on
  // Monday and Friday, day 1, no end in force (2027-12-14, a Tuesday), once a day at
  // 02:00:00, window end 23:59:59, every 1 hour.
  const plat::testing::Bytes golden = plat::testing::pythonBytes(
      "struct.pack('<IBB', 3, 1, 0) + bytes(520) + struct.pack('<8H', 2026, 12, 1, 14, 0, 0, 0, 0) + bytes(2) + "
      "struct.pack('<Ii', 1, 1) + bytes([0, 1, 0, 0, 0, 1, 0]) + bytes(1) + struct.pack('<iBB', 1, 0, 0) + "
      "struct.pack('<8H', 2027, 12, 2, 14, 0, 0, 0, 0) + bytes([0, 1]) + "
      "struct.pack('<8H', 1980, 1, 2, 1, 2, 0, 0, 0) + struct.pack('<8H', 1980, 1, 2, 1, 23, 59, 59, 0) + "
      "struct.pack('<i', 1)");
  // Checks the expected layout itself first. Python's "<" formats add no padding, so the gaps are
  // written out: 4+1+1+520+16 makes 542, and two bytes bring the next 32-bit field to 544; 4+4+7
  // makes 559, and one byte brings the next to 560. The remaining fields, 6+16+2+16+16+4, end at
  // 620.
  ASSERT_EQ(golden.size(), 620u);
  EXPECT_EQ(plat::testing::hex(stored), plat::testing::hex(golden));
  EXPECT_EQ(schedule.summary(), QStringLiteral("Occurs every 1 week(s) on Monday, Friday, at 02:00:00."));
  // The server's own reader of the record (the scheduled backup's) takes the same bytes.
  CVBackupSettings server;
  // Must come before record() is read. Loading from the same root shows that the scheduled backup
  // will see what the dialog stored.
  ASSERT_TRUE(server.mbLoad());
  EXPECT_EQ(plat::testing::hex(std::vector<uint8_t>(server.record().begin(), server.record().end())),
            plat::testing::hex(golden));
  EXPECT_TRUE(server.mbGetAllVaults());
}

TEST(BackupWithCvbackup, ABackupMadeThroughTheDialogRestores) {
  plat::testing::TempStateRoot root;
  plat::testing::TempDir folder;
  // Gives the server key a known value that the backup will contain, so that the restore can be
  // recognised by it later.
  cvreg(std::string("add ") + plat::testing::shellQuoted(std::string("HKLM\\") + kServerKey) +
        " /v ServerPort /t REG_DWORD /d 3030 /f");
  CvbackupStore store = realStore();
  ScriptedPrompter prompter;
  BackupSettings dialog(store, prompter, kToday);
  dialog.open(vaultsOfThisComputer(), defaultBackupLocation());
  // Set after open(), which fills the location itself and would replace it.
  dialog.location = QString::fromStdString(folder.path());
  dialog.editPassword(QStringLiteral("backup pass"));
  dialog.editConfirmation(QStringLiteral("backup pass"));
  RecordingProgress progress;
  // No OK was pressed before this: backupNow stores the record and the password first, because
  // cvbackup works from what is stored.
  ASSERT_TRUE(dialog.backupNow(progress)) << (prompter.asked.empty() ? "" : prompter.asked[0].text.toStdString());
  EXPECT_EQ(progress.titles.size(), 1);
  EXPECT_EQ(progress.ends, 1);
  ASSERT_TRUE(std::filesystem::exists(folder.path() + "/Backup.dat"));
  EXPECT_EQ(prompter.asked.back().text, QStringLiteral("Backup successfully made!"));
  std::string guid;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kBackupKey, "PWGuid", guid), ERROR_SUCCESS);

  // OK again without touching the password: the same PWGuid, and a backup still works.
  BackupSettings again(store, prompter, kToday);
  again.open(vaultsOfThisComputer(), defaultBackupLocation());
  EXPECT_EQ(again.password(), BackupSettings::kPasswordMask);
  ASSERT_TRUE(again.accept());
  std::string guidAfter;
  // The result needs no check: if the read fails, guidAfter stays empty and the comparison fails.
  plat::regGetString(HKEY_LOCAL_MACHINE, kBackupKey, "PWGuid", guidAfter);
  EXPECT_EQ(guidAfter, guid);

  // A setting changed after the backup comes back with the backup.
  cvreg(std::string("add ") + plat::testing::shellQuoted(std::string("HKLM\\") + kServerKey) +
        " /v ServerPort /t REG_DWORD /d 4040 /f");
  const std::string file = plat::stateRoot() + "/server.reg";
  // Exports afresh at every call, because the registry changes between them. The port comes back
  // as the eight hex digits of the export, or as an empty text when the value is missing.
  auto port = [&] {
    cvreg("export " + plat::testing::shellQuoted(std::string("HKLM\\") + kServerKey) + " " +
          plat::testing::shellQuoted(file));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string all = text.str();
    return std::regex_search(all, m, std::regex("\"ServerPort\"=dword:([0-9a-fA-F]+)")) ? m[1].str() : "";
  };
  // 4040 is 0xfc8. Unless the new value is really in place, finding the old one later would prove
  // nothing about the restore.
  ASSERT_EQ(port(), "00000fc8");
  prompter.push(Answer::Yes);
  QStringList passwords{QStringLiteral("not it"), QStringLiteral("backup pass")};
  // The proposed file comes from the folder stored by the first dialog, not from the default given
  // to open(), so this also relies on backupNow having saved the location.
  const bool loaded = again.loadBackup(again.proposedBackupFile(), [&](const QString&, QByteArray& password) {
    if (passwords.isEmpty()) return false;
    password = passwords.takeFirst().toUtf8();
    return true;
  });
  EXPECT_TRUE(loaded) << prompter.asked.back().text.toStdString();
  // 3030 is 0xbd6, the port at the time of the backup.
  EXPECT_EQ(port(), "00000bd6");
  // Both passwords were used, so the real tool did refuse the wrong one and the dialog asked
  // again.
  EXPECT_TRUE(passwords.isEmpty());
}

}  // namespace
}  // namespace gui::backup
