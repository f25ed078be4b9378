// The configuration program's privileged helper (see app/PrivilegedHelper.h): the
// changes of the configuration program that need the service's rights, one verb per
// run (app/HelperRequest.h), started by CorvaneGUI directly or through pkexec as the
// service account. Secrets come on standard input, never on the command line, and are
// never printed. It prints the result code as "0x%08X" and a line feed on standard
// output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/FolderRegistration.h"
#include "app/HelperRequest.h"
#include "app/RoadKeys.h"
#include "app/VaultTree.h"
#include "kit/ServiceAccountAccess.h"
#include "kit/ServiceControl.h"
#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/Installation.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"

namespace {

const plat::CommandHelp kHelp = {
    "cvguihelper",
    "cvguihelper VERB [--root DIR] OPERANDS",
    "The configuration program's helper for the settings it may change only with the "
    "service's rights. CorvaneGUI starts it; it prints the result code in hex.",
    {{"registry", "",
      "apply the registry change on standard input (.reg text), all of it or none; every key and "
      "value must be one the configuration program changes, and no root folder or vault folder may be, hold or lie "
      "in the server's own data in the state root"},
     {"secret store", "NAME", "store the bytes on standard input as the secret NAME"},
     {"secret check", "NAME",
      "answer 0x00000000 when the bytes on standard input are the secret NAME, 0x00000001 "
      "when not"},
     {"secret remove", "NAME", "remove the secret NAME"},
     {"service", "start|stop|notify",
      "start or stop the installed service, or send it the settings-changed notice (where its pid file tells its "
      "state)"},
     {"relocate", "",
      "move one archive folder of a vault: standard input holds the vault's name, the archive's number (0-15), the "
      "folder the archive table names for it and the destination, one a line; prints \"moving N\" and \"moved N\" "
      "before the result; a failed move leaves the archive where it was and the registry unchanged; neither folder may "
      "be, hold or lie in the server's own data in the state root (its secrets, keys and logs); the event log gets a "
      "line of the move"},
     {"new-folder", "PATH",
      "make the local folder PATH (every missing level, never through a link) and give the service account full "
      "access to it; PATH is absolute, outside the state root and the system's own folders"},
     {"remove-folder", "FOLDER",
      "remove the registration of an archive folder such as '<local>\\Archives' (nothing on disk); "
      "refused while it or a folder below it holds a vault of any version"}},
    "Run through pkexec (or set-ID), it works on the installed state root only: CORVANE_ROOT is ignored, --root is "
    "refused unless it names that root, and components load only from the installed library folder.\n"
    "exit status: 0 done, 1 refused or failed (the code on standard output), 2 usage error.",
};

int answer(HRESULT hr) {
  std::printf("0x%08X\n", static_cast<unsigned>(hr));
  return hr == S_OK ? 0 : 1;
}

HRESULT fromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

// Standard input up to `limit` bytes and one more (so a longer input shows as such).
std::string readInput(size_t limit) {
  std::string input;
  if (limit == 0) return input;
  char buffer[4096];
  while (input.size() <= limit) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<size_t>(n));
  }
  ::explicit_bzero(buffer, sizeof buffer);
  return input;
}

HRESULT removeFolder(const std::string& folder) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string error;
  HRESULT hr = E_POINTER;
  {
    plat::ComPtr<IZLControl> control = gui::app::VaultTree::createControl(error);
    if (control) hr = gui::app::removeFolderRegistration(control.get(), folder);
  }
  CoUninitialize();
  if (!error.empty()) std::fprintf(stderr, "cvguihelper: %s\n", error.c_str());
  return hr;
}

// A folder's text without trailing separators ("/" stays).
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether the archive table names `source` for the archive today: the same text, or the
// same folder by device and inode.
bool namesTheSource(const std::string& current, const std::string& source) {
  if (trimmed(current) == trimmed(source)) return true;
  struct stat a {
  }, b{};
  return ::stat(current.c_str(), &a) == 0 && ::stat(source.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Relocate: the source must be the archive's folder of the registry; MoveArchive copies,
// checks, switches the archive table and then deletes the old folder, and leaves the
// archive and the registry as they were when the copy fails. It refuses while a server
// runs on the state root (the program stops it first).
HRESULT relocate(const gui::app::ArchiveMove& move, std::string& problem) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string error;
  HRESULT hr = E_POINTER;
  {
    plat::ComPtr<IZLControl> control = gui::app::VaultTree::createControl(error);
    std::string paths;
    if (control) hr = control->GetArchivePaths(move.vault, paths);
    if (SUCCEEDED(hr)) {
      std::string current;
      size_t start = 0;
      for (int i = 0; i <= move.archive && start <= paths.size(); ++i) {
        size_t end = paths.find('\n', start);
        if (end == std::string::npos) end = paths.size();
        current = paths.substr(start, end - start);
        start = end + 1;
      }
      if (!namesTheSource(current, move.source)) {
        problem = "the archive table names \"" + current + "\" for the archive, not \"" + move.source + "\"";
        hr = E_INVALIDARG;
      }
    }
    if (SUCCEEDED(hr)) {
      std::printf("moving %d\n", move.archive);
      std::fflush(stdout);
      hr = control->MoveArchive(move.vault, move.archive, move.target);
      if (SUCCEEDED(hr)) {
        std::printf("moved %d\n", move.archive);
        std::fflush(stdout);
      } else {
        // The refusal's words, not the code alone.
        plat::ComPtr<IErrorInfo> info;
        std::string description;
        if (GetErrorInfo(0, info.put()) == S_OK && info && SUCCEEDED(info->GetDescription(description)) &&
            !description.empty())
          problem = description;
      }
    }
  }
  CoUninitialize();
  if (!error.empty()) std::fprintf(stderr, "cvguihelper: %s\n", error.c_str());
  return hr;
}

// New Root Folder as the service account: every missing level of `path` made (the
// umask's private mode), walked from "/" without following a link (a link anywhere on
// the way refuses the request: the checks were of the path's text), then the service
// account's full access given to the folder (Folgard, its default ACL too).
HRESULT newFolder(const std::string& path, std::string& problem) {
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return plat::hresultFromErrno(errno);
  std::string walked;
  for (size_t start = 1; start < path.size() && dir >= 0;) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    walked += "/" + part;
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir, part.c_str(), plat::kPrivateFolderMode) != 0 && errno != EEXIST) {
        problem = walked + " cannot be made: " + std::strerror(errno);
        const int err = errno;
        ::close(dir);
        return plat::hresultFromErrno(err);
      }
      next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int err = errno;
    ::close(dir);
    dir = next;
    if (dir < 0) {
      problem = walked + (err == ELOOP || err == ENOTDIR ? " is a link or not a folder"
                                                         : ": " + std::string(std::strerror(err)));
      return plat::hresultFromErrno(err);
    }
  }
  if (dir >= 0) ::close(dir);
  // An account without a name (no entry in the account database) owns what it made and
  // is given nothing more, as the configuration program does.
  const std::string account = gzServiceAccountName();
  if (account.empty()) return S_OK;
  if (const DWORD rc = guiGrantFullAccess(path, account); rc != 0) {
    problem = "the service account's access to " + path + " cannot be given";
    return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}

// The service as the configuration program knows it (kit/ServiceControl.h), with this
// process's state root. A start runs the installed preparation step beside the service
// program first, as the unit does; its message is the problem of a failed start.
LONG controlService(const std::string& what, std::string& problem) {
  const std::unique_ptr<plat::ServiceControl> control = gui::ServiceControl::openInstalled();
  LONG rc = ERROR_SUCCESS;
  if (what == "start")
    rc = control->start();
  else if (what == "stop")
    rc = control->stop();
  else
    rc = control->control(SERVICE_CONTROL_SETTINGS_CHANGED);
  problem = control->problem();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  plat::useStateRootUmask();  // what this tool makes in a state root is private
  // Through pkexec (or set-ID): the installed state root and components only, whatever
  // the caller names (platform/Installation.h); --root names that root or is refused.
  plat::confineWhenRunForAnotherAccount();
  const std::vector<plat::CommandOption> options = {plat::stateRootOption()};
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp)) {
    std::fprintf(stderr, "cvguihelper: %s\n", problem.c_str());
    return 2;
  }
  gui::app::HelperRequest request;
  if (!gui::app::parseHelperRequest(operands, request, problem)) {
    std::fprintf(stderr, "cvguihelper: %s\nusage: %s\n", problem.c_str(), kHelp.usage);
    return 2;
  }
  std::string input = readInput(gui::app::helperInputLimit(request.verb));
  HRESULT hr = fromWin32(gui::app::checkHelperRequest(request, input, problem));
  if (hr == S_OK) {
    std::vector<uint8_t> bytes(input.begin(), input.end());
    switch (request.verb) {
      case gui::app::HelperVerb::Registry:
        hr = fromWin32(gui::app::checkRoadRegistryChange(input, true, problem));
        break;
      case gui::app::HelperVerb::SecretStore:
        hr = plat::secretStore(request.operand, bytes);
        break;
      case gui::app::HelperVerb::SecretCheck:
        hr = plat::secretMatches(request.operand, bytes);
        break;
      case gui::app::HelperVerb::SecretRemove:
        hr = plat::secretRemove(request.operand);
        break;
      case gui::app::HelperVerb::RemoveFolder:
        hr = removeFolder(request.operand);
        break;
      case gui::app::HelperVerb::NewFolder:
        hr = newFolder(request.operand, problem);
        break;
      case gui::app::HelperVerb::Service:
        hr = fromWin32(controlService(request.operand, problem));
        break;
      case gui::app::HelperVerb::Relocate: {
        gui::app::ArchiveMove move;
        hr = gui::app::parseArchiveMoveInput(input, move, problem) ? relocate(move, problem) : E_INVALIDARG;
        break;
      }
    }
    plat::wipeSecret(bytes);
  }
  plat::wipeSecret(input);
  if (FAILED(hr) && !problem.empty()) std::fprintf(stderr, "cvguihelper: %s\n", problem.c_str());
  return answer(hr);
}
