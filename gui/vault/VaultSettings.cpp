/*
 * Runs the vault settings dialog apart from its controls: bringing a replicated vault up to date
 * before editing, saving the pages, and reading the vault's properties. Pages report changes
 * through pageModified(), which enables Apply; apply() then saves them and sends one notice. The
 * pages, the prompter and the control are only referred to and must outlive their use here.
 */
#include "vault/VaultSettings.h"

#include <cstdlib>

#include "ErrorTexts.h"
#include "SettingsCatalogue.h"
#include "kit/Strings.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace gui::vault {

using strings::text;

VaultSettings::VaultSettings(std::string vault, int vaultType, Prompter& prompter, std::function<bool()> notify)
    : vault_(std::move(vault)), vaultType_(vaultType), prompter_(prompter), notify_(std::move(notify)) {}

// A backslash separates levels of a registry path, so a name containing one would lead to another
// key; it counts as not replicated, as does an empty name.
bool VaultSettings::isReplicated(const std::string& vault) {
  // As the server reads it (kReplicate): a switch that may be stored as a text.
  if (vault.empty() || vault.find('\\') != std::string::npos) return false;
  return settings::gbReadMachineSwitch(settings::kReplicate, 0, vault);
}

QString replicationFailureText(HRESULT hr) {
  return text(113, QStringLiteral("TS"),
              QStringLiteral("Failed to replicate settings.\nPlease make sure this corvane is started and\nthat your "
                             "replication settings are correctly set up.\n\nError description: %s\n\nDo you wish to "
                             "continue editing the vault settings?\nThe vault settings might not be correctly "
                             "updated."))
      .replace(QStringLiteral("%s"), QString::fromStdString(gzVaultErrorText(hr)));
}

// The returned function keeps the bare pointer, so the control must still exist when it is called.
// If a call fails, port is 0.
VaultSettings::ServerAddress VaultSettings::serverOf(IZLControl* control) {
  return [control](std::string& name, int& port) -> HRESULT {
    if (!control) return E_FAIL;
    int32_t number = 0;
    HRESULT hr = control->GetServerName(name);
    if (SUCCEEDED(hr)) hr = control->get_ServerPort(&number);
    port = number;
    return hr;
  };
}

// Each step runs only if the one before succeeded, and the first failing code supplies the
// question's text. True after a failure means that the user chose to go on; No is the preset
// answer.
bool VaultSettings::replicateSettings(const ServerAddress& server, RemoteServerManager& manager) {
  if (!isReplicated(vault_)) return true;
  std::string name;
  int port = 0;
  HRESULT hr = server ? server(name, port) : E_FAIL;
  if (SUCCEEDED(hr)) hr = manager.connect(name, port);
  if (SUCCEEDED(hr)) {
    manager.setVault(vault_);
    hr = manager.replicateVault();
  }
  if (SUCCEEDED(hr)) return true;
  return prompter_.ask({Tone::Warning, {}, replicationFailureText(hr), {Answer::Yes, Answer::No}, Answer::No}) ==
         Answer::Yes;
}

void VaultSettings::setApplyEnabled(bool on) {
  applyEnabled_ = on;
  if (onApplyEnabled) onApplyEnabled(on);
}

// Does not stop at a failing page, so the others are still saved and can report their own
// failures.
bool VaultSettings::saveAll() {
  bool all = true;
  for (VaultSettingsPage* page : pages_)
    if (!page->save()) all = false;
  return all;
}

// If one page saves and another fails, no notice goes out and Apply stays enabled; the next
// successful Apply sends one notice for both.
bool VaultSettings::apply() {
  if (!saveAll()) return false;
  if (notify_) notify_();
  ++notices_;
  setApplyEnabled(false);
  return true;
}

bool VaultSettings::ok() {
  if (!applyEnabled_) return true;
  return apply();
}

VaultProperties readVaultProperties(IZLControl* control, const std::string& vault, std::string& problem) {
  VaultProperties properties;
  if (!control) {
    problem = "The vault-control component is not available.";
    return properties;
  }
  std::string answer;
  HRESULT hr = control->GetProperties(vault, "SQLDbName\nServer\nDescription\n", answer);
  if (SUCCEEDED(hr)) {
    // The lines come in the order asked for. A shorter answer leaves the remaining texts empty.
    const std::vector<std::string> lines = splitNewlineAnswer(answer);
    if (lines.size() > 0) properties.databaseName = QString::fromStdString(lines[0]);
    if (lines.size() > 1) properties.databaseServer = QString::fromStdString(lines[1]);
    if (lines.size() > 2) properties.description = QString::fromStdString(lines[2]);
  } else {
    problem = gzVaultErrorText(hr);
  }
  // The locations are asked for even when the properties failed; if both fail, problem holds the
  // later reason.
  answer.clear();
  hr = control->GetArchivePaths(vault, answer);
  if (FAILED(hr)) {
    problem = gzVaultErrorText(hr);
  } else if (!parseArchiveRuns(answer, properties.locations, problem)) {
    // Drops runs parsed before the error, so that a partial list is not shown.
    properties.locations = ArchiveRuns();
  }
  return properties;
}

}  // namespace gui::vault
