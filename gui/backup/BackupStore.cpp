/*
 * Reads the backup's settings straight from the registry but leaves saving, backup and restore to
 * a separate command. Each such method builds its arguments and input and hands them to run(),
 * which starts the program, writes the input to it, waits while windows keep painting and turns
 * its exit into an HRESULT with a failure text. Passwords go in through standard input, and run()
 * wipes the buffer it was given.
 */
#include "backup/BackupStore.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/CodeNames.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace gui::backup {

namespace {

// How long one run may take, a password question of polkit included.
constexpr int kRunTimeoutMs = 300000;
constexpr qint64 kMaxOutput = 4096;

}  // namespace

void wipe(QByteArray& secret) {
  secret.fill('\0');
  secret.clear();
}

// Expects the line to end in a code name in parentheses and takes the last pair. For "failed
// (ABC)", 12 characters with the bracket at 7, mid(8, 3) gives ABC. A name outside the list, or no
// brackets, gives E_FAIL.
HRESULT resultOfFailureLine(const QString& line) {
  const QString text = line.trimmed();
  const qsizetype open = text.lastIndexOf(QLatin1Char('('));
  if (open < 0 || !text.endsWith(QLatin1Char(')'))) return E_FAIL;
  const QString name = text.mid(open + 1, text.size() - open - 2);
  for (HRESULT known : {E_ACCESSDENIED, E_ZLC_FILE_NOT_FOUND, E_INVALIDARG, E_ZLC_CANT_WRITE_TO_REGISTRY})
    if (name == QString::fromStdString(gzGetCodeName(known))) return known;
  return E_FAIL;
}

QStringList vaultsOfThisComputer() {
  QStringList names;
  HKEY vaults = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kVaultsKey, 0, KEY_READ, &vaults) != ERROR_SUCCESS) return names;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(vaults, i, name) == ERROR_SUCCESS; ++i) names << QString::fromStdString(name);
  RegCloseKey(vaults);
  return names;
}

QString defaultBackupLocation() {
  const std::string local = settings::gzSettingKey(settings::kComputerUsername, 0, settings::kLocalComputerKeyName);
  for (const std::string& folder : settings::goReadMachineList(settings::kFolders, 1, settings::kLocalComputerKeyName)
                                       .value_or(std::vector<std::string>{})) {
    // An empty entry ends the list, while a folder that cannot be opened or has no path is passed
    // over.
    if (folder.empty()) break;
    HKEY folderKey = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, local + "\\" + folder, 0, KEY_READ, &folderKey) != ERROR_SUCCESS) continue;
    std::string path;
    const LONG read = settings::glReadString(folderKey, settings::kFolderPath, path);
    RegCloseKey(folderKey);
    if (read == ERROR_SUCCESS && !path.empty()) return QString::fromStdString(path);
  }
  return {};
}

CvbackupStore::CvbackupStore(CommandFor command) : command_(std::move(command)) {}

bool CvbackupStore::load(const BackupSettingsRecord& fallback, BackupSettingsRecord& record, QStringList& vaults) {
  // Set before anything can fail, so callers may use the record even when the result is false.
  record = fallback;
  vaults.clear();
  const std::optional<std::vector<uint8_t>> data = settings::goReadMachineBinary(settings::kBackupRecord);
  // Data longer than a record counts as no record; shorter data is still read.
  if (!data || data->size() > backup_record::kSize) return false;
  record = BackupSettingsRecord::fromBytes(data->data(), data->size(), fallback);
  for (const std::string& name :
       settings::goReadMachineList(settings::kBackupVaults).value_or(std::vector<std::string>{})) {
    if (name.empty()) break;
    vaults << QString::fromStdString(name);
  }
  return true;
}

HRESULT CvbackupStore::save(const BackupSettingsRecord& record, const QStringList& vaults, QString& failure) {
  const auto bytes = record.toBytes();
  QByteArray input(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return run({"set-record", "--vaults", vaults.join(QLatin1Char(',')).toStdString()}, input, failure);
}

bool CvbackupStore::hasPassword() {
  return !settings::goReadMachineString(settings::kBackupPasswordName).value_or("").empty();
}

HRESULT CvbackupStore::storePassword(QByteArray& password, QString& failure) {
  // The newline is appended to the caller's buffer, which comes back empty. Descriptor 0 is
  // standard input, so the password is not among the arguments, which process listings can show.
  password.append('\n');
  return run({"password", "--password-fd", "0"}, password, failure);
}

HRESULT CvbackupStore::runBackup(QString& failure) {
  QByteArray none;
  return run({"now"}, none, failure);
}

HRESULT CvbackupStore::restore(const QString& path, QByteArray& password, QString& failure) {
  password.append('\n');
  return run({"restore", "--password-fd", "0", path.toStdString()}, password, failure);
}

HRESULT CvbackupStore::run(const std::vector<std::string>& verb, QByteArray& input, QString& failure) {
  failure.clear();
  const std::vector<std::string> command = command_(verb);
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  // The wait keeps the event loop running: windows paint and the progress shows.
  QEventLoop loop;
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer::singleShot(kRunTimeoutMs, &loop, &QEventLoop::quit);
  process.start(QString::fromStdString(command[0]), args);
  if (process.waitForStarted(-1)) {
    process.write(input);
    process.closeWriteChannel();
  }
  // The bytes are queued by now; wiping here also covers a program that did not start.
  wipe(input);
  // quit() before exec() has no effect, so a process that has already ended must skip the loop, or
  // the wait would last the whole 300000 ms.
  if (process.state() != QProcess::NotRunning) loop.exec();
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(5000);
    failure = QStringLiteral("cvbackup did not answer in time.");
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  if (process.error() == QProcess::FailedToStart) {
    failure = QStringLiteral("cvbackup cannot be started: ") + QString::fromStdString(command[0]);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  failure = QString::fromUtf8(process.readAllStandardError().left(kMaxOutput)).trimmed();
  // After a crash the exit code has no meaning, so this is tested before it.
  if (process.exitStatus() != QProcess::NormalExit) return E_UNEXPECTED;
  if (process.exitCode() == 0) {
    // Notes on the error output of a successful run are not failures.
    failure.clear();
    return S_OK;
  }
  // pkexec ends with 126 when the administrator cancelled its question, 127 when not
  // authorised.
  if (process.exitCode() == 126 || process.exitCode() == 127) return E_ACCESSDENIED;
  // Only the last line is searched for the code; the whole text stays in failure for the message.
  return resultOfFailureLine(failure.section(QLatin1Char('\n'), -1));
}

}  // namespace gui::backup
