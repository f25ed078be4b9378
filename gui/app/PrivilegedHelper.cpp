/*
 * Runs a separate helper program for each privileged change and turns its one-line answer into a
 * result code. Short requests go through run(), which keeps a local event loop turning, while
 * moveArchive() blocks its thread and reads progress lines as they arrive. Both take their command
 * line from commandFor(), which checks the registry file's owner on every run and adds the
 * launcher when needed. installRoutes() hooks the process-wide registry, secret, folder and
 * archive writes to these methods, and the service control sends start, stop and notify through
 * the same helper.
 */
#include "app/PrivilegedHelper.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <QByteArray>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include "locations/Relocation.h"
#include "locations/RootFolder.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace gui::app {

namespace {

// How long the helper may take, a password question of polkit included.
constexpr int kHelperTimeoutMs = 120000;
// A valid answer is 11 characters, so cutting at 64 bounds the memory without turning an overlong
// answer into a valid one.
constexpr qint64 kMaxAnswer = 64;

// Wipes a QByteArray that held a secret.
void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) ::explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
  bytes.clear();
}

}  // namespace

PrivilegedHelper::PrivilegedHelper(std::string helper, std::string stateRoot, std::string pkexec)
    : helper_(std::move(helper)), stateRoot_(std::move(stateRoot)), pkexec_(std::move(pkexec)) {}

HRESULT PrivilegedHelper::removeFolder(const std::string& folderPath) { return run({"remove-folder", folderPath}); }

HRESULT PrivilegedHelper::newFolder(const std::string& path) { return run({"new-folder", path}); }

HRESULT PrivilegedHelper::applyRegistry(const std::string& regText) { return run({"registry"}, regText); }

HRESULT PrivilegedHelper::storeSecret(const std::string& name, const std::vector<uint8_t>& value) {
  // This copy lives only for the run: run() takes it by reference, and it is wiped before
  // returning, whatever the result.
  std::string input(value.begin(), value.end());
  const HRESULT hr = run({"secret", "store", name}, input);
  plat::wipeSecret(input);
  return hr;
}

HRESULT PrivilegedHelper::secretMatches(const std::string& name, const std::vector<uint8_t>& value) {
  std::string input(value.begin(), value.end());
  const HRESULT hr = run({"secret", "check", name}, input);
  plat::wipeSecret(input);
  return hr;
}

HRESULT PrivilegedHelper::removeSecret(const std::string& name) { return run({"secret", "remove", name}); }

HRESULT PrivilegedHelper::controlService(const std::string& what) { return run({"service", what}); }

HRESULT PrivilegedHelper::moveArchive(const ArchiveMove& move, const std::function<void(int, bool)>& progress) {
  // posix_spawn and plain pipes, not QProcess: this runs on a thread without an event
  // loop, where Qt's process notifiers do not work.
  const std::vector<std::string> command = commandFor({"relocate"});
  // The pointers borrow from the strings in command, which must stay alive and unchanged until the
  // spawn returns.
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the helper. If it inherited the write end of
  // its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made by dup2 do not carry close-on-exec, so these two ends alone survive into
  // the helper, as its standard input and output.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawnp returns the error number itself. The parent's copy of out[1] is already closed
  // here, since the read loop below could otherwise never reach end of file.
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // The input is small (four lines): it fits the pipe, so the write never waits on the
  // helper's reading. A helper that ended early makes it fail, which its answer tells.
  const std::string input = archiveMoveInput(move);
  // SIGPIPE is held off for this thread alone (and taken back when the write raised it).
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  if (::write(in[1], input.data(), input.size()) < 0 && errno == EPIPE) {
    // A zero timeout takes the pending SIGPIPE without waiting. Left pending, it would be
    // delivered as soon as the old mask is restored.
    const timespec now{};
    ::sigtimedwait(&pipeSignal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(in[1]);
  // A copy takes as long as the archive is large: no time limit while the helper runs.
  std::string pending, last;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // One read may bring several lines or only part of one, so whole lines are cut off the front
    // and the rest waits for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      int archive = 0;
      bool done = false;
      if (parseMoveProgress(std::string_view(line).substr(0, end), archive, done)) {
        if (progress) progress(archive, done);
      } else {
        // The last line that is not progress counts as the answer. It keeps its line feed, which
        // parseHelperAnswer() requires.
        last = line;
      }
    }
    if (pending.size() > static_cast<size_t>(kMaxAnswer)) pending.clear();  // no line of the helper is that long
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return E_UNEXPECTED;
  // As run(): pkexec's cancelled question and refusal.
  if (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127) return E_ACCESSDENIED;
  // Pending is normally empty here. Text left after the final line feed makes the answer too long
  // or leaves it without its feed, so it gives E_UNEXPECTED.
  return parseHelperAnswer(last + pending);
}

RoadServiceControl::RoadServiceControl(std::unique_ptr<plat::ServiceControl> inner, PrivilegedHelper& helper)
    : inner_(std::move(inner)), helper_(helper) {}

// Evaluated on each call, so a change of the registry file's owner or access takes effect without
// rebuilding this object.
bool RoadServiceControl::routed() const {
  return inner_->backEnd() == plat::ServiceBackEnd::PidFile && helper_.needsLauncher();
}

LONG RoadServiceControl::start() {
  return routed() ? win32OfHelperResult(helper_.controlService("start")) : inner_->start();
}

LONG RoadServiceControl::stop() {
  return routed() ? win32OfHelperResult(helper_.controlService("stop")) : inner_->stop();
}

LONG RoadServiceControl::control(DWORD code) {
  // A state query needs no rights of the service account, so it stays with the inner control even
  // when routed.
  if (!routed() || code == SERVICE_CONTROL_INTERROGATE) return inner_->control(code);
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) return stop();
  if (code == SERVICE_CONTROL_SETTINGS_CHANGED) return win32OfHelperResult(helper_.controlService("notify"));
  return inner_->control(code);
}

bool PrivilegedHelper::needsLauncher() const {
  const std::string registry = stateRoot_ + "/registry.db";
  struct stat st {};
  // A missing registry gives false, and so does one this user owns but cannot write: the launcher
  // is only for a file that exists and belongs to another account.
  return ::access(registry.c_str(), W_OK) != 0 && ::stat(registry.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// With the default launcher, {"secret", "store", "x"} becomes pkexec --user owner helper secret
// --root stateRoot store x. Without the launcher the command starts at the helper.
std::vector<std::string> PrivilegedHelper::commandFor(const std::vector<std::string>& verb) const {
  std::vector<std::string> command;
  if (needsLauncher()) {
    struct stat st {};
    ::stat((stateRoot_ + "/registry.db").c_str(), &st);
    std::string owner = std::to_string(st.st_uid);
    if (const passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
    command = launcher_ ? launcher_(owner) : std::vector<std::string>{pkexec_, "--user", owner};
  }
  command.push_back(helper_);
  if (!verb.empty()) command.push_back(verb.front());
  command.push_back("--root");
  command.push_back(stateRoot_);
  if (verb.size() > 1) command.insert(command.end(), verb.begin() + 1, verb.end());
  return command;
}

HRESULT PrivilegedHelper::run(const std::vector<std::string>& verb, const std::string& input) {
  const std::vector<std::string> command = commandFor(verb);
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  if (input.empty()) process.setStandardInputFile(QProcess::nullDevice());
  // The wait keeps the event loop running: windows paint while polkit asks.
  QEventLoop loop;
  // Connected before start() so that no early signal is missed. A quit() that comes before exec()
  // has no effect, which is why the process state is tested before entering the loop.
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer::singleShot(kHelperTimeoutMs, &loop, &QEventLoop::quit);
  process.start(QString::fromStdString(command[0]), args);
  if (!input.empty() && process.waitForStarted(kHelperTimeoutMs)) {
    // Through the pipe, never the command line.
    QByteArray bytes(input.data(), static_cast<qsizetype>(input.size()));
    process.write(bytes);
    wipe(bytes);
    // Closing the channel gives the helper its end of input once the written bytes have gone out.
    process.closeWriteChannel();
  }
  if (process.state() != QProcess::NotRunning) loop.exec();
  // Still running after the loop means the timer fired. ERROR_TIMEOUT does not tell the caller
  // whether the helper had already made its change.
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(5000);
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  // Tested before the exit status and code, which mean nothing for a process that never started.
  if (process.error() == QProcess::FailedToStart) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const QByteArray answer = process.readAllStandardOutput().left(kMaxAnswer);
  if (process.exitStatus() != QProcess::NormalExit) return E_UNEXPECTED;
  // pkexec ends with 126 when the administrator cancelled the question, 127 when not
  // authorised.
  if (process.exitCode() == 126 || process.exitCode() == 127) return E_ACCESSDENIED;
  return parseHelperAnswer(answer.toStdString());
}

bool PrivilegedHelper::installRoutes() {
  if (!needsLauncher()) return false;
  plat::setRegistryWriteRoute([this](const std::string& text) { return win32OfHelperResult(applyRegistry(text)); });
  plat::SecretRoute route;
  route.store = [this](const std::string& name, const std::vector<uint8_t>& value) { return storeSecret(name, value); };
  route.remove = [this](const std::string& name) { return removeSecret(name); };
  route.matches = [this](const std::string& name, const std::vector<uint8_t>& value) {
    return secretMatches(name, value);
  };
  plat::setSecretRoute(std::move(route));
  locations::gvSetNewFolderRoute([this](const std::string& path) { return newFolder(path); });
  locations::gvSetArchiveMoveRoute([this](const std::string& vault, int archive, const std::string& source,
                                          const std::string& target, const std::function<void(const QString&)>& step) {
    // Capturing step by reference is sound because moveArchive() calls back only on this thread
    // and before it returns.
    return moveArchive({vault, archive, source, target}, [&step](int n, bool done) {
      if (!step) return;
      // Archive numbers are shown as one hex digit, so 10 appears as A.
      const QString digit = QString::number(n, 16).toUpper();
      step(done ? QStringLiteral("Archive %1 moved.").arg(digit)
                : QStringLiteral("Moving archive %1 as the service's account...").arg(digit));
    });
  });
  return true;
}

void PrivilegedHelper::clearRoutes() {
  plat::setRegistryWriteRoute({});
  plat::setSecretRoute({});
  locations::gvSetNewFolderRoute({});
  locations::gvSetArchiveMoveRoute({});
}

HRESULT parseHelperAnswer(const std::string& text) {
  // The exact length fixes the digits at eight, so the 32-bit value below cannot overflow.
  // "0x80070005" with its line feed is 11 characters and yields E_ACCESSDENIED.
  if (text.size() != 11 || text[0] != '0' || text[1] != 'x' || text[10] != '\n') return E_UNEXPECTED;
  uint32_t value = 0;
  for (size_t i = 2; i < 10; ++i) {
    const int digit = plat::hexDigitValue(text[i]);
    if (digit < 0) return E_UNEXPECTED;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<HRESULT>(value);
}

LONG win32OfHelperResult(HRESULT hr) {
  if (hr == S_OK) return ERROR_SUCCESS;
  // For example, 0x80070005 has the Win32 facility and gives 5, ERROR_ACCESS_DENIED. E_UNEXPECTED
  // has another facility and becomes ERROR_WRITE_FAULT, as does S_FALSE, since only S_OK counts as
  // success.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return static_cast<LONG>(HRESULT_CODE(hr));
  return ERROR_WRITE_FAULT;
}

}  // namespace gui::app
