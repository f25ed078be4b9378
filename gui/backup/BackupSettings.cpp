/*
 * Decides what the backup settings dialog shows and what its OK, backup and restore do, with no
 * widgets involved. open() fills the fields from the stored record and the edit methods change
 * them in memory; accept() and backupNow() both go through save(), which checks, stores a typed
 * password and then writes the record if it differs. The schedule's own dialogs save straight into
 * the same record, so save() loads it again and changes only the mode, the folder and the vaults.
 * Failures are reported through the prompter and returned as false.
 */
#include "backup/BackupSettings.h"

#include <algorithm>

#include "backup/BackupStore.h"
#include "kit/Prompter.h"
#include "kit/ServiceControl.h"
#include "kit/Strings.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace gui::backup {

namespace {

QString ts(int number, const char* english) {
  return strings::text(number, QStringLiteral("TS"), QString::fromUtf8(english));
}

// Replaces the marker as plain text instead of formatting, so percent signs in the path stay as
// they are.
QString withPath(QString text, const QString& path) { return text.replace(QStringLiteral("%s"), path); }

void wipeText(QString& text) {
  text.fill(QChar(0));
  text.clear();
}

}  // namespace

const QString BackupSettings::kPasswordMask = QStringLiteral("XXXXXXXXXXXXX");

BackupSettings::BackupSettings(BackupStore& store, Prompter& prompter, QDate today)
    : store_(store), prompter_(prompter), today_(today), schedule_(store, today) {}

void BackupSettings::open(const QStringList& vaultsOfThisComputer, const QString& defaultLocation) {
  vaultNames = vaultsOfThisComputer;
  // Sorted before checked is filled, because the two lists are matched by index.
  std::sort(vaultNames.begin(), vaultNames.end(),
            [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
  BackupSettingsRecord r;
  QStringList stored;
  store_.load(defaultRecord(today_), r, stored);
  allVaults = r.allVaults;
  checked.clear();
  // An empty stored list counts as every vault. With A and B here and only b stored, checked
  // becomes false, true.
  for (const QString& name : vaultNames) checked << (stored.isEmpty() || stored.contains(name, Qt::CaseInsensitive));
  location = r.folder.empty() ? defaultLocation : QString::fromStdString(r.folder);
  // Without a stored record the fields are built from the record's defaults (a daily
  // backup at midnight): the dialog shows what its OK stores.
  scheduleOn = r.mode != 0;
  scheduleSummary = scheduleOn ? schedule_.summary() : QString();
  // A one-time backup whose moment has passed has run (or was missed): say so rather
  // than "Start on" a moment in the past.
  if (scheduleOn && r.mode == 2) {
    const QDateTime at(dateOf(r.start), timeOf(r.start));
    if (at.isValid() && at <= QDateTime::currentDateTime())
      scheduleSummary = QStringLiteral("Ran once on %1; no backup is scheduled now.")
                            .arg(at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
  }
  resetPasswordFields();
}

void BackupSettings::resetPasswordFields() {
  const QString shown = store_.hasPassword() ? kPasswordMask : QString();
  wipeText(password_);
  wipeText(confirmation_);
  // Both fields get the same text, and with edited_ off checks() skips them while a password is
  // stored, so the mask is not taken for a new password.
  password_ = confirmation_ = shown;
  edited_ = false;
  passwordHint = store_.hasPassword() ? QString() : QStringLiteral("None stored yet: type one");
}

// A call marks the password as changed, so it must come from typing and not from filling the
// widget. Changing one field alone leaves the mask in the other, and checks() then reports a
// mismatch.
void BackupSettings::editPassword(const QString& text) {
  wipeText(password_);
  password_ = text;
  edited_ = true;
}

void BackupSettings::editConfirmation(const QString& text) {
  wipeText(confirmation_);
  confirmation_ = text;
  edited_ = true;
}

void BackupSettings::setScheduleOn(bool on) {
  scheduleOn = on;
  // A schedule switched off before comes back as the recurring one (what OK stores).
  scheduleSummary = !on                             ? QString()
                    : schedule_.summary().isEmpty() ? schedule_.recurring().summary()
                                                    : schedule_.summary();
}

void BackupSettings::scheduleChosen() {
  scheduleOn = true;
  scheduleSummary = schedule_.summary();
}

void BackupSettings::setAllVaults(bool all) {
  allVaults = all;
  if (all)
    for (auto& c : checked) c = true;
}

bool BackupSettings::checks() {
  // The fields count when they were typed in, or when there is no password to keep. The match is
  // tested first, so a single test for empty then covers both.
  if (edited_ || !store_.hasPassword()) {
    if (password_ != confirmation_) {
      prompter_.error(ts(77, "The confirm field doesn't match the password field!"));
      return false;
    }
    if (password_.isEmpty()) {
      prompter_.error(QStringLiteral(
          "The backup needs a password: the backup file holds every password of the server's settings."));
      return false;
    }
  }
  if (location.trimmed().isEmpty()) {
    prompter_.error(ts(78, "You must specify a backup path!"));
    return false;
  }
  return true;
}

bool BackupSettings::save() {
  if (!checks()) return false;
  QString failure;
  // The password goes first. Once it is stored the fields are reset and edited_ is off, so a retry
  // after a failed record write does not send it again.
  if (edited_) {
    QByteArray secret = password_.toUtf8();
    const HRESULT hr = store_.storePassword(secret, failure);
    if (FAILED(hr)) {
      prompter_.error(QStringLiteral("The backup password could not be stored.") +
                      (failure.isEmpty() ? QString() : QStringLiteral("\n") + failure));
      return false;
    }
    resetPasswordFields();
  }
  BackupSettingsRecord r;
  QStringList storedVaults;
  // With no stored record the defaults on screen are written even when nothing was changed; this
  // flag guards the shortcut below.
  const bool stored = store_.load(defaultRecord(today_), r, storedVaults);
  const BackupSettingsRecord before = r;
  if (!scheduleOn) r.mode = 0;
  if (scheduleOn && r.mode == 0) r.mode = 3;  // "Schedule" checked: never no schedule
  r.folder = location.trimmed().toStdString();
  r.allVaults = allVaults;
  QStringList vaults;
  // value(i) gives false past the end of checked. The names come out in sorted order and the
  // comparison below heeds order, so a stored list ordered otherwise is written again.
  for (qsizetype i = 0; i < vaultNames.size(); ++i)
    if (checked.value(i)) vaults << vaultNames[i];
  if (stored && r == before && vaults == storedVaults) return true;  // nothing changed
  if (FAILED(store_.save(r, vaults, failure))) {
    prompter_.error(QStringLiteral("Failed accessing registry!") +
                    (failure.isEmpty() ? QString() : QStringLiteral("\n") + failure));
    return false;
  }
  return true;
}

bool BackupSettings::accept() { return save(); }

bool BackupSettings::backupNow(ProgressSink& progress) {
  // runBackup takes no settings, so what is on screen has to be saved first.
  if (!save()) return false;
  progress.begin(QStringLiteral("Backup"), QStringLiteral("Making a backup of the settings..."), 0);
  QString failure;
  const HRESULT hr = store_.runBackup(failure);
  progress.end();
  if (FAILED(hr)) {
    prompter_.inform(
        withPath(ts(72, "Failed to make backup!\nMake sure \"%s\" is a valid directory."), location.trimmed()) +
        (failure.isEmpty() ? QString() : QStringLiteral("\n\n") + failure));
    return false;
  }
  prompter_.inform(ts(71, "Backup successfully made!"));
  return true;
}

// For "/srv/b" and "/srv/b/" alike the result is "/srv/b/Backup.dat".
QString BackupSettings::proposedBackupFile() const {
  QString folder = location.trimmed();
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder + QStringLiteral("Backup.dat");
}

bool BackupSettings::loadBackup(const QString& path, const AskPassword& askPassword) {
  if (!prompter_.confirm(withPath(QStringLiteral("Loading the backup \"%s\" writes the settings and passwords it "
                                                 "holds over the server's settings. Load it?"),
                                  path)))
    return false;
  // Only E_ACCESSDENIED goes round again; success, cancelling and other failures leave the loop.
  // The password is asked for and wiped on each round, also on cancel, when askPassword may
  // already have filled it.
  for (;;) {
    QByteArray password;
    if (!askPassword(withPath(ts(80, "Enter the password for the backup file \"%s\"."), path), password)) {
      wipe(password);
      return false;
    }
    QString failure;
    const HRESULT hr = store_.restore(path, password, failure);
    wipe(password);
    if (SUCCEEDED(hr)) {
      prompter_.inform(ts(73, "Loading of backup succeeded!"));
      return true;
    }
    if (hr == E_ACCESSDENIED) {
      prompter_.error(withPath(ts(74, "Bad password entered for the file \"%s\"!"), path));
      continue;
    }
    if (hr == E_ZLC_FILE_NOT_FOUND)
      prompter_.error(withPath(ts(75, "The file \"%s\" does not exist!"), path));
    else
      prompter_.error(withPath(ts(76, "Failed to load settings from the file \"%s\"!"), path) +
                      (failure.isEmpty() ? QString() : QStringLiteral("\n") + failure));
    return false;
  }
}

}  // namespace gui::backup
