/*
 * An in-memory store that lets a test preset and inspect the saved record, vault list and password
 * directly through public fields. save and storePassword fill those fields, load and restore read
 * them back, and counters record the calls, failed ones included.
 */
#pragma once
// A BackupStore in memory for the headless cases: what was stored, and how often.
#include <optional>

#include "backup/BackupStore.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace gui::backup::testing {

class FakeBackupStore final : public BackupStore {
 public:
  bool load(const BackupSettingsRecord& fallback, BackupSettingsRecord& record, QStringList& vaults) override {
    record = stored ? *stored : fallback;
    vaults = stored ? storedVaults : QStringList{};
    return stored.has_value();
  }
  HRESULT save(const BackupSettingsRecord& record, const QStringList& vaults, QString& failure) override {
    ++saves;
    // The attempt is already counted here, and the earlier record and vaults stay as they were.
    if (failSave) return E_FAIL;
    stored = record;
    storedVaults = vaults;
    return S_OK;
  }
  bool hasPassword() override { return !secret.isEmpty(); }
  HRESULT storePassword(QByteArray& password, QString&) override {
    ++passwordStores;
    secret = password;
    wipe(password);
    return S_OK;
  }
  HRESULT runBackup(QString&) override {
    ++backups;
    return S_OK;
  }
  HRESULT restore(const QString& path, QByteArray& password, QString&) override {
    ++restores;
    // Compared before wipe touches the caller's buffer; a path without the expected ending is then
    // refused whatever the password was.
    const bool right = password == secret;
    wipe(password);
    if (!path.endsWith(QStringLiteral("Backup.dat"))) return E_ZLC_FILE_NOT_FOUND;
    return right ? S_OK : E_ACCESSDENIED;
  }

  std::optional<BackupSettingsRecord> stored;
  QStringList storedVaults;
  QByteArray secret;
  bool failSave = false;
  int saves = 0, passwordStores = 0, backups = 0, restores = 0;
};

}  // namespace gui::backup::testing
