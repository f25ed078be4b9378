#include "app/PrivilegedHelper.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace gui::app {

namespace {

// How long the helper may take, a password question of polkit included.
constexpr int kHelperTimeoutMs = 120000;
constexpr qint64 kMaxAnswer = 64;

}  // namespace

PrivilegedHelper::PrivilegedHelper(std::string helper, std::string stateRoot, std::string pkexec)
    : helper_(std::move(helper)), stateRoot_(std::move(stateRoot)), pkexec_(std::move(pkexec)) {}

HRESULT PrivilegedHelper::removeFolder(const std::string& folderPath) { return run({"remove-folder", folderPath}); }

std::vector<std::string> PrivilegedHelper::commandFor(const std::vector<std::string>& verb) const {
    std::vector<std::string> command;
    const std::string registry = stateRoot_ + "/registry.db";
    struct stat st{};
    if (::access(registry.c_str(), W_OK) != 0 && ::stat(registry.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        std::string owner = std::to_string(st.st_uid);
        if (const passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
        command = {pkexec_, "--user", owner};
    }
    command.push_back(helper_);
    command.push_back("--root");
    command.push_back(stateRoot_);
    command.insert(command.end(), verb.begin(), verb.end());
    return command;
}

HRESULT PrivilegedHelper::run(const std::vector<std::string>& verb) {
    const std::vector<std::string> command = commandFor(verb);
    QStringList args;
    for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // The wait keeps the event loop running: windows paint while polkit asks.
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(kHelperTimeoutMs, &loop, &QEventLoop::quit);
    process.start(QString::fromStdString(command[0]), args);
    if (process.state() != QProcess::NotRunning || process.waitForStarted(0)) loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (process.error() == QProcess::FailedToStart) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const QByteArray answer = process.readAllStandardOutput().left(kMaxAnswer);
    if (process.exitStatus() != QProcess::NormalExit) return E_UNEXPECTED;
    // pkexec ends with 126 when the administrator cancelled the question, 127 when not
    // authorised.
    if (process.exitCode() == 126 || process.exitCode() == 127) return E_ACCESSDENIED;
    return parseHelperAnswer(answer.toStdString());
}

HRESULT parseHelperAnswer(const std::string& text) {
    if (text.size() != 11 || text[0] != '0' || text[1] != 'x' || text[10] != '\n') return E_UNEXPECTED;
    uint32_t value = 0;
    for (size_t i = 2; i < 10; ++i) {
        const int digit = plat::hexDigitValue(text[i]);
        if (digit < 0) return E_UNEXPECTED;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<HRESULT>(value);
}

}  // namespace gui::app
