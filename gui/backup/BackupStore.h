#pragma once
// Where the backup dialogs keep what they decide: the settings backup's record
// (BackupSettingsRecord, the 620-byte value "Settings" under the server key's
// "BackupSettings"), its vault list and its password, and the two runs, a backup at
// once and a restore.
//
// The configuration program does not link the server library. It reads the stored
// record and vault list from the registry itself (as it reads the other settings it
// shows), and every write, the password, the backup and the restore go through the
// administrators' tool cvbackup, which the server's own code makes: the same backup and
// restore as `cvbackup now` and `cvbackup restore`, never a second copy of them. The tool
// runs with the service's rights by the program's privileged rule (directly when this
// user may write the state root's registry, else through pkexec as its owner): the
// caller gives the command of one run. A password goes to the tool through a pipe on
// its standard input, never on a command line, and is wiped from this process's memory
// once written.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "BackupSettingsRecord.h"
#include "platform/Types.h"

namespace gui::backup {

class BackupStore {
 public:
  virtual ~BackupStore() = default;
  // The stored record and vault list. False when no record is stored; the record is
  // then `fallback` and the list empty.
  virtual bool load(const BackupSettingsRecord& fallback, BackupSettingsRecord& record, QStringList& vaults) = 0;
  // Stores the record and the vault list ("UpdateCount" raised, so the server reloads).
  virtual HRESULT save(const BackupSettingsRecord& record, const QStringList& vaults, QString& failure) = 0;
  // Whether a backup password is stored ("PWGuid" names one).
  virtual bool hasPassword() = 0;
  // Stores the password (under the existing "PWGuid", else a new one) and wipes it.
  virtual HRESULT storePassword(QByteArray& password, QString& failure) = 0;
  // A backup at once with the stored record and password.
  virtual HRESULT runBackup(QString& failure) = 0;
  // Restores a backup file with its password, which is wiped.
  virtual HRESULT restore(const QString& path, QByteArray& password, QString& failure) = 0;
};

// The store over the registry (reads) and cvbackup (writes and runs). `command` gives the
// program and arguments of one run of cvbackup for its verb and arguments.
class CvbackupStore final : public BackupStore {
 public:
  using CommandFor = std::function<std::vector<std::string>(const std::vector<std::string>& verb)>;
  explicit CvbackupStore(CommandFor command);

  bool load(const BackupSettingsRecord& fallback, BackupSettingsRecord& record, QStringList& vaults) override;
  HRESULT save(const BackupSettingsRecord& record, const QStringList& vaults, QString& failure) override;
  bool hasPassword() override;
  HRESULT storePassword(QByteArray& password, QString& failure) override;
  HRESULT runBackup(QString& failure) override;
  HRESULT restore(const QString& path, QByteArray& password, QString& failure) override;

 private:
  // One run; `input` goes to its standard input and is wiped. The result from the
  // tool's exit status and the result name it ends its failure line with.
  HRESULT run(const std::vector<std::string>& verb, QByteArray& input, QString& failure);

  CommandFor command_;
};

// The vaults of this computer: the names of the server's vault keys.
QStringList vaultsOfThisComputer();
// The folder a backup goes to when none is set: the path of this computer's first root
// folder that has one, else empty.
QString defaultBackupLocation();

// Overwrites the bytes, then empties the array.
void wipe(QByteArray& secret);

// The result that a failure line of cvbackup names at its end ("... (E_ACCESSDENIED)");
// E_FAIL when it names none that this program tells apart.
HRESULT resultOfFailureLine(const QString& line);

}  // namespace gui::backup
