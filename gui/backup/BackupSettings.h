#pragma once
// The rules of the backup settings dialog, without widgets: which vaults the settings
// backup covers, the folder it is written to, whether it runs on its schedule (with the
// schedule's summary), the password that protects the backup file, and the two runs,
// "Backup now..." and "Load backup...".
//
// - The password goes to the secret store only when the administrator typed one: OK
//   without touching the password fields keeps the stored password and "PWGuid". The
//   fields never show a stored password (they start with a mask when one is stored,
//   empty with a hint when none is: a mask would say there is one to keep); a typed
//   password is wiped from memory once stored.
// - Without a stored record the dialog's first state is built from the record's
//   defaults (defaultRecord: every vault, a daily backup at 00:00:00), so "Schedule" is
//   checked with that summary: the state shown is the one OK stores.
// - An empty password is refused, also when none is stored yet: the backup file holds
//   every password the server's settings name.
// - OK without a change writes nothing (the server sees no new UpdateCount).
// - "Backup now" saves first, as OK does, then makes the backup with the server's own
//   backup code (through BackupStore) while a progress window shows; "Load backup" asks
//   before it replaces the settings, then asks the file's password until it is right
//   or the administrator gives up.
#include <QDate>
#include <QString>
#include <QStringList>

#include <functional>

#include "BackupSettingsRecord.h"
#include "backup/BackupSchedule.h"

namespace gui {
class Prompter;
class ProgressSink;
}  // namespace gui

namespace gui::backup {

class BackupStore;

class BackupSettings {
 public:
  // What the password fields show while the stored password is kept.
  static const QString kPasswordMask;

  BackupSettings(BackupStore& store, Prompter& prompter, QDate today);

  // The vault names of this computer (sorted without regard to case) and the default
  // folder: the first root folder of this computer that has a path, else empty.
  void open(const QStringList& vaultsOfThisComputer, const QString& defaultLocation);

  // The fields the dialog shows and edits.
  QStringList vaultNames;
  QList<bool> checked;
  bool allVaults = true;
  QString location;
  bool scheduleOn = true;
  QString scheduleSummary;
  QString password() const { return password_; }
  QString confirmation() const { return confirmation_; }
  // The administrator typed in a password field (the mask is never an edit).
  void editPassword(const QString& text);
  void editConfirmation(const QString& text);
  bool passwordEdited() const { return edited_; }
  // What the empty password fields say while no password is stored (else empty).
  QString passwordHint;

  // "Schedule" checked or not: the summary follows. Checked again after it was stored
  // off, the schedule is the recurring one.
  void setScheduleOn(bool on);
  // The schedule dialog's "..." was used: "Schedule" is on and shows its summary.
  void scheduleChosen();
  BackupSchedule& schedule() { return schedule_; }
  // "All vaults": every vault checked.
  void setAllVaults(bool all);

  // OK: checks, stores the password when typed, and the record and vault list when
  // they changed. False (the dialog stays open) when a check or a write failed.
  bool accept();
  // "Backup now...": saves as OK does, then makes a backup; says the result.
  bool backupNow(ProgressSink& progress);
  // The file that "Load backup..." proposes: Backup.dat in the location.
  QString proposedBackupFile() const;
  // "Load backup..." of `path`: asks whether to replace the settings; then `askPassword`
  // (the password dialog: false when cancelled) with its question, and the restore,
  // again while the password is wrong. True when the backup was loaded.
  using AskPassword = std::function<bool(const QString& question, QByteArray& password)>;
  bool loadBackup(const QString& path, const AskPassword& askPassword);

 private:
  bool checks();
  bool save();
  void resetPasswordFields();

  BackupStore& store_;
  Prompter& prompter_;
  QDate today_;
  BackupSchedule schedule_;
  QString password_, confirmation_;
  bool edited_ = false;
};

}  // namespace gui::backup
