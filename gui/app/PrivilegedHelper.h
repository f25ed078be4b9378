#pragma once
// The privileged road: the one path of every change the configuration program makes to
// an installed server's state root.
//
// The program runs as the administrator's own user. The registry and the secret store
// of an installed server belong to the service account (files of its state root that
// only it may write), so the changes go through a small helper program, cvguihelper,
// that knows a fixed set of verbs and checks its input (HelperRequest.h; the registry
// keys it may write are those of RoadKeys.h). The program starts it as a separate
// process:
//   - directly, when this user may write the state root's registry already (a state
//     root of the administrator's own, as ./scripts/run.sh makes);
//   - else through the launcher, pkexec by default, as the owner of the registry (the
//     service account), so polkit asks for the administrator's password (auth_admin_keep:
//     once for a few minutes) and the helper runs with the service's rights, never as
//     root. The polkit policy (packaging/) names one action per kind of change, chosen by
//     the helper's first argument, the verb.
// Secrets go to the helper on its standard input (a pipe), never as an argument.
// The helper's answer is one line on its standard output, the result code in hex.
//
// installRoutes() points the process's registry and secret store at the road
// (plat::setRegistryWriteRoute, plat::setSecretRoute), Relocate's archive moves
// (locations::gvSetArchiveMoveRoute) and New Root Folder's folders
// (locations::gvSetNewFolderRoute), when the registry is not this
// user's to write: every dialog's registry transaction then reaches the file through
// one helper run, all of it or none, and the dialogs stay as they are.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/HelperRequest.h"
#include "platform/ServiceControl.h"
#include "platform/Types.h"

namespace gui::app {

class PrivilegedWrites {
 public:
  virtual ~PrivilegedWrites() = default;
  virtual HRESULT removeFolder(const std::string& folderPath) = 0;
};

// How a run reaches the service account: the program and arguments put before the
// helper's command for the account `owner` (a name, or the uid in digits when it has no
// name). The default is {pkexec, "--user", owner}; tests name another (a hook).
using Launcher = std::function<std::vector<std::string>(const std::string& owner)>;

class PrivilegedHelper final : public PrivilegedWrites {
 public:
  // `helper`: the helper program (cvguihelper beside this program); `stateRoot`: the
  // state root it works on (pkexec passes no environment, so it goes as --root).
  PrivilegedHelper(std::string helper, std::string stateRoot, std::string pkexec = "/usr/bin/pkexec");

  HRESULT removeFolder(const std::string& folderPath) override;
  // The verbs of HelperRequest.h. The text and the bytes go on the helper's standard
  // input. secretMatches answers S_OK or S_FALSE.
  HRESULT applyRegistry(const std::string& regText);
  HRESULT storeSecret(const std::string& name, const std::vector<uint8_t>& value);
  HRESULT secretMatches(const std::string& name, const std::vector<uint8_t>& value);
  HRESULT removeSecret(const std::string& name);
  // New Root Folder's folder, made and given the service account's access by that
  // account (the new-folder verb).
  HRESULT newFolder(const std::string& path);
  // "start", "stop" or "notify" of the installed service (pid-file back end).
  HRESULT controlService(const std::string& what);
  // Relocate's move of one archive folder (the relocate verb, HelperRequest.h), all or
  // nothing. Unlike the other verbs it blocks the calling thread and needs no event
  // loop: the relocation runs it on a worker thread. `progress` gets each progress
  // line of the helper (on the calling thread) as it comes.
  HRESULT moveArchive(const ArchiveMove& move, const std::function<void(int archive, bool done)>& progress = {});

  // The helper runs through the launcher (the registry is another account's).
  bool needsLauncher() const;
  // The program and arguments of one run of the helper: the verb's first word right
  // after the program (polkit chooses the action by it), then --root, then the rest.
  std::vector<std::string> commandFor(const std::vector<std::string>& verb) const;

  // The launcher hook (see Launcher); an empty one restores pkexec.
  void setLauncher(Launcher launcher) { launcher_ = std::move(launcher); }
  const std::string& pkexec() const { return pkexec_; }
  const std::string& stateRoot() const { return stateRoot_; }

  // Routes the registry's and the secret store's writes of this process through this
  // helper while needsLauncher(); the object must outlive the routing (uninstall with
  // clearRoutes()). True when routed.
  bool installRoutes();
  static void clearRoutes();

 private:
  // One run; `input` goes on the helper's standard input (nothing: /dev/null).
  HRESULT run(const std::vector<std::string>& verb, const std::string& input = {});

  std::string helper_, stateRoot_, pkexec_;
  Launcher launcher_;
};

// The installed service's control through the road. Its state comes from `inner` (the
// pid file's lock, whatever account holds it; or systemd); where the state root is
// another account's and no systemd runs, start, stop and the settings-changed notice go
// through the helper, which runs as the service account (with systemd, systemd asks
// polkit itself). Elsewhere everything goes to `inner`.
class RoadServiceControl final : public plat::ServiceControl {
 public:
  RoadServiceControl(std::unique_ptr<plat::ServiceControl> inner, PrivilegedHelper& helper);
  plat::ServiceBackEnd backEnd() const override { return inner_->backEnd(); }
  LONG queryState(DWORD& state) override { return inner_->queryState(state); }
  LONG start() override;
  LONG stop() override;
  LONG control(DWORD code) override;
  LONG reloadUnits() override { return inner_->reloadUnits(); }

 private:
  bool routed() const;

  std::unique_ptr<plat::ServiceControl> inner_;
  PrivilegedHelper& helper_;
};

// The helper's answer: "0x" and eight hex digits, a line feed; E_UNEXPECTED for anything
// else.
HRESULT parseHelperAnswer(const std::string& text);

// A helper's result as the Win32 error the registry's callers expect.
LONG win32OfHelperResult(HRESULT hr);

}  // namespace gui::app
