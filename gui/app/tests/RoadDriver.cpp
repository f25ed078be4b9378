// A test driver of the privileged road: the configuration program's presenters, run as
// an administrator's account beside a state root of another account (the service's),
// with the road's launcher named on the command line (the hook that pkexec fills in the
// program). The end-to-end test (RoadEndToEndTest.cpp) starts it as one account and reads
// every change back from outside.
//
//   cvroaddriver --root DIR --helper PROGRAM --cvbackup PROGRAM --launcher PROGRAM [ARG...] -- STEP...
//
// Steps: notifications N | login-type N | admin-password (old and new on standard input,
// one a line) | backup FOLDER (the backup password on standard input, after the Admin
// passwords) | root-folder NAME PATH | delete-folder FOLDER | service-state (prints
// "running" or "stopped") | service-start | service-stop | relocate VAULT FOLDER N (Relocate
// of a vault whose archives lie in one folder: its last N sixteenths go to the root folder
// FOLDER, the administrator agreeing to stop the service; prints "asked: " and the
// questions before the step's line) | vault-login VAULT PORT USER (the vault settings'
// connection to the server of this computer: the log-in dialog, played by the driver,
// first gives USER a wrong password and then the one on standard input, and prints
// "login-attempts A B (server NAME)" with the dialog's answers; then the server
// replicates the vault's settings) | archive-locations VAULT (the archive location page: prints
// "location PATH FIRST-LAST COUNT account|no-account" per location, then saves its
// credentials) | credential PATH (the account dialog of a folder on another computer, for
// a new root folder: OK with this account and a password; prints "told: " and what the
// administrator was told) | network-name PATH (prints "network-name NAME", the folder's
// network name).
// Without --launcher the road is the program's own: pkexec, polkit's answer from pkcheck
// and the start-up check of the installed program (RoadCheck.h).
// It prints "refused: TEXT" and ends with 3 when the start-up check refuses this user;
// else one line per step, "ok STEP" or "failed STEP: what the user was told", and ends
// with 0 when every step succeeded, 1 otherwise.
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "BackupSettingsRecord.h"
#include "RegistryKeys.h"
#include "accounts/AdminPassword.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsSheet.h"
#include "app/PrivilegedHelper.h"
#include "app/RoadCheck.h"
#include "app/VaultTree.h"
#include "backup/BackupStore.h"
#include "kit/ServiceControl.h"
#include "kit/testing/ScriptedPrompter.h"
#include "locations/ArchiveLocation.h"
#include "locations/Credential.h"
#include "locations/NetworkName.h"
#include "locations/Relocation.h"
#include "locations/RootFolder.h"
#include "platform/Com.h"
#include "platform/SecretStore.h"
#include "platform/Time.h"
#include "vault/RemoteServer.h"
#include "vault/RemoteServerManager.h"
#include "vault/VaultLogin.h"

namespace {

using gui::Answer;
using gui::testing::ScriptedPrompter;

std::string told(const ScriptedPrompter& prompter) {
  std::string text;
  for (const gui::Prompt& p : prompter.asked) text += (text.empty() ? "" : " | ") + p.text.toStdString();
  return text;
}

std::string line() {
  std::string text;
  std::getline(std::cin, text);
  return text;
}

// The log-in dialog as the administrator plays it: a wrong password first, then the
// right one; tells what each attempt was answered.
class PlayedLoginDialog final : public gui::vault::VaultLoginDialogRunner {
 public:
  PlayedLoginDialog(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  int run(gui::vault::VaultLoginCallback& callback) override {
    const QString user = QString::fromStdString(user_);
    const int wrong = callback.verifyAttempt(user, QStringLiteral("not the password"), {});
    const int right = callback.verifyAttempt(user, QString::fromStdString(password_), {});
    std::printf("login-attempts %d %d (server %s)\n", wrong, right, callback.resourceName().toUtf8().constData());
    return right == gui::vault::VaultLogin::kTaken ? 1 : 0;
  }

 private:
  std::string user_, password_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string root, helperProgram, cvbackup;
  std::vector<std::string> launcher, steps;
  int i = 1;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--helper" && i + 1 < argc) {
      helperProgram = argv[++i];
    } else if (a == "--cvbackup" && i + 1 < argc) {
      cvbackup = argv[++i];
    } else if (a == "--launcher") {
      for (++i; i < argc && std::string(argv[i]) != "--"; ++i) launcher.push_back(argv[i]);
      --i;
    }
  }
  for (++i; i < argc; ++i) steps.push_back(argv[i]);
  ::setenv("CORVANE_ROOT", root.c_str(), 1);

  const gui::app::Launcher launch = [launcher](const std::string&) { return launcher; };
  gui::app::PrivilegedHelper helper(helperProgram, root);
  gui::app::RoadCheckEnvironment env{helperProgram};
  if (!launcher.empty()) {
    helper.setLauncher(launch);
    env.defaultLauncher = false;
    // Stands in for pkcheck: an empty change through the launcher says whether the road
    // lets this user through.
    env.authority = [&helper](const std::string&) {
      return helper.applyRegistry("Windows Registry Editor Version 5.00\n\n") == E_ACCESSDENIED ? 1 : 0;
    };
  }
  if (const std::string problem = gui::app::roadProblem(helper, env); !problem.empty()) {
    std::printf("refused: %s\n", problem.c_str());
    return 3;
  }
  helper.installRoutes();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  bool all = true;
  for (size_t s = 0; s < steps.size(); ++s) {
    const std::string step = steps[s];
    ScriptedPrompter prompter{Answer::Yes, Answer::Yes, Answer::Yes};
    bool ok = false;
    if (step == "notifications" && s + 1 < steps.size()) {
      gui::accounts::SettingsSheet sheet({});
      gui::accounts::NotificationsPage page(prompter);
      sheet.mvAddPage(page);
      page.mvLoad();
      page.mvSetInterval(steps[++s]);
      ok = sheet.mbApply();
    } else if (step == "admin-password") {
      gui::accounts::AdminPasswordChange change(kServerKey, prompter);
      change.mvLoad();
      change.oldPassword = line();
      change.newPassword = line();
      change.confirmation = change.newPassword;
      ok = change.mbOk();
    } else if (step == "backup" && s + 1 < steps.size()) {
      gui::app::PrivilegedHelper tool(cvbackup, root);
      if (!launcher.empty()) tool.setLauncher(launch);
      gui::backup::CvbackupStore store([&tool](const std::vector<std::string>& verb) { return tool.commandFor(verb); });
      QByteArray password = QByteArray::fromStdString(line());
      QString failure;
      BackupSettingsRecord record = BackupSettingsRecord::defaults(plat::systemTimeOf(2030, 1, 15));
      record.folder = steps[++s];
      ok = store.storePassword(password, failure) == S_OK && store.save(record, {}, failure) == S_OK;
      if (!ok) prompter.error(failure);
    } else if (step == "root-folder" && s + 2 < steps.size()) {
      gui::locations::RootFolderPresenter presenter(prompter);
      presenter.mvSetServiceAccount("");
      presenter.name = steps[++s];
      presenter.path = steps[++s];
      ok = presenter.mbCreate();
    } else if (step == "service-state" || step == "service-start" || step == "service-stop") {
      gui::app::RoadServiceControl control(gui::ServiceControl::openInstalled(), helper);
      DWORD state = 0;
      if (step == "service-state") {
        ok = control.queryState(state) == ERROR_SUCCESS;
        std::printf("%s\n", state == SERVICE_RUNNING ? "running" : "stopped");
        continue;
      }
      gui::ServiceControl service(
          std::make_unique<gui::app::RoadServiceControl>(gui::ServiceControl::openInstalled(), helper), prompter);
      ok = step == "service-start" ? service.start(false) : service.stop(false);
    } else if (step == "relocate" && s + 3 < steps.size()) {
      const std::string vault = steps[++s], folder = steps[++s];
      const int count = std::stoi(steps[++s]);
      std::string error;
      gui::locations::RelocationPresenter presenter(vault, prompter, gui::app::VaultTree::createControl(error));
      gui::ServiceControl service(
          std::make_unique<gui::app::RoadServiceControl>(gui::ServiceControl::openInstalled(), helper), prompter);
      presenter.mvSetServiceControl(&service);
      ok = presenter.mbOpen() && presenter.mvRows().size() == 1;
      if (ok) {
        presenter.mvSetCount(0, 16 - count);
        const int row = presenter.miAddRow();
        presenter.mvSetPath(row, folder);
        presenter.mvSetCount(row, count);
        ok = presenter.mbRun();
      }
      std::printf("asked: %s\n", told(prompter).c_str());
    } else if (step == "delete-folder" && s + 1 < steps.size()) {
      const HRESULT hr = helper.removeFolder(steps[++s]);
      ok = hr == S_OK;
      if (!ok) prompter.error(QStringLiteral("0x%1").arg(static_cast<uint32_t>(hr), 8, 16, QChar('0')));
    } else if (step == "vault-login" && s + 3 < steps.size()) {
      const std::string vault = steps[++s];
      const int port = std::stoi(steps[++s]);
      const std::string user = steps[++s];
      PlayedLoginDialog dialog(user, line());
      gui::vault::RemoteServerManager manager(
          [] {
            return std::make_unique<gui::vault::ControlRemoteServer>(gui::vault::ControlRemoteServer::localOptions());
          },
          gui::vault::kRightsCreate, &dialog, &prompter);
      manager.setVault(vault);
      const HRESULT connected = manager.connect("", port);
      const HRESULT replicated = connected == S_OK ? manager.replicateVault() : connected;
      ok = connected == S_OK && replicated == S_OK && manager.userName() == user;
      if (!ok)
        prompter.error(QStringLiteral("connect 0x%1, replicate 0x%2")
                           .arg(static_cast<uint32_t>(connected), 8, 16, QChar('0'))
                           .arg(static_cast<uint32_t>(replicated), 8, 16, QChar('0')));
    } else if (step == "archive-locations" && s + 1 < steps.size()) {
      std::string error;
      gui::locations::ArchiveLocationPresenter page(steps[++s], prompter, gui::app::VaultTree::createControl(error));
      ok = page.mbLoad();
      for (int n = 0; ok && n < page.miCount(); ++n) {
        page.mvSelect(n);
        const gui::locations::ArchiveLocation& at = page.mvLocations()[static_cast<size_t>(n)];
        std::printf("location %s %X-%X %d %s\n", page.mzPath().c_str(), at.first, at.last, at.count,
                    page.mbAccountEnabled() ? "account" : "no-account");
      }
      ok = ok && page.mbSaveCredentials();
    } else if (step == "credential" && s + 1 < steps.size()) {
      gui::locations::CredentialForm form(gui::locations::CredentialForm::Mode::CheckAndStore, steps[++s]);
      form.password = "not stored";
      const bool accepted = form.mbOk(prompter);
      std::printf("told: %s\n", told(prompter).c_str());
      // Refused with its reason, and nothing stored for the host.
      ok = !accepted && !prompter.asked.empty() &&
           gui::locations::gzStoredUsername(gui::locations::gzHostOfPath(form.mzPath())).empty();
    } else if (step == "network-name" && s + 1 < steps.size()) {
      gui::locations::NetworkName names(gui::locations::gpoProcessMountTable(), gui::locations::gpoSambaShareTable());
      std::string name;
      ok = names.mbToNetworkName(steps[++s], name, prompter);
      std::printf("network-name %s\n", name.c_str());
    } else {
      std::printf("failed %s: unknown step\n", step.c_str());
      all = false;
      continue;
    }
    if (ok)
      std::printf("ok %s\n", step.c_str());
    else
      std::printf("failed %s: %s\n", step.c_str(), told(prompter).c_str());
    all = all && ok;
  }
  CoUninitialize();
  gui::app::PrivilegedHelper::clearRoutes();
  return all ? 0 : 1;
}
