// The systemd unit through which the system's service manager runs the service program:
// "corvane.service" in the unit directory.
//
// The unit directory is, in this order: the environment variable CORVANE_UNIT_DIR; the
// REG_SZ value "SystemdUnitDirectory" of the server key
// HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane; "/etc/systemd/system".
//
// The unit's text has one source, service/corvane.service.in: the unit that -RegServer
// writes and the one that `cmake --install` (and the Debian package) installs both fill
// its @NAME@ fields, this class for the first, service/InstallUnit.cmake for the second.
// A field alone on its line that is filled with nothing takes its line with it.
#pragma once

#include <string>
#include <vector>

class SystemdUnit {
 public:
  static constexpr const char* kUnitName = "corvane.service";
  static constexpr const char* kDefaultDirectory = "/etc/systemd/system";
  static constexpr const char* kDirectoryVariable = "CORVANE_UNIT_DIR";

  // The unit directory in force (see above).
  static std::string Directory();
  // "<directory>/corvane.service".
  static std::string UnitPath(const std::string& directory);
  // "<directory>/multi-user.target.wants/corvane.service", the link that starts the
  // service at boot (what "systemctl enable" makes).
  static std::string WantsLinkPath(const std::string& directory);

  // What a unit says beyond the template's fixed lines.
  struct Settings {
    std::string programPath;  // absolute
    std::string stateRoot;
    std::string displayName;
    std::string origin;  // the first comment line: who wrote the unit
    // Lines of the [Service] section, each "Name=value", given as they are: the service
    // account (User=, Group=, SupplementaryGroups=), the folders systemd makes for it
    // (StateDirectory=, LogsDirectory=) and the commands before the start (ExecStartPre=).
    std::vector<std::string> account, directories, preparation;
  };
  // Fills the template. False when a path holds a character a unit file cannot carry
  // (a control character such as a line break).
  static bool Text(const Settings& settings, std::string& text);
  // The unit -RegServer writes: runs the program as the account that starts it (systemd:
  // root) on the given state root, which it may write wherever it lies (ReadWritePaths=,
  // as the template keeps home folders read-only).
  static bool Text(const std::string& programPath, const std::string& stateRoot, const std::string& displayName,
                   std::string& text);
  // The template itself.
  static const char* Template();

  // Writes the unit (atomically, 0644) and the boot link. Returns 0 or an errno value.
  static int Write(const std::string& directory, const std::string& text);
  // Removes the unit and the boot link. Returns 0 or an errno value (a missing file is no error).
  static int Remove(const std::string& directory);
  static bool Exists(const std::string& directory);

  // True when the directory is one of the folders systemd reads its system units from.
  // (Telling systemd of a change, stopping and starting the service go through the
  // service control, platform/ServiceControl.h.)
  static bool IsSystemDirectory(const std::string& directory);
};
