// Service control: the states and controls of a service in the service manager's
// numbering, one interface through which callers query, start, stop and signal the
// service program, and the pid file the running service holds.
//
// Two back ends sit behind the interface: systemd over D-Bus when systemd is the running
// init, else a pid file and signals (CI machines and containers run no systemd). Stop is
// SIGTERM and the user control 128 ("settings changed") is SIGHUP in both.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Types.h"

// Current states of a service.
enum : DWORD {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

// Controls sent to a service. 128 and up are the service's own ("user") controls; the
// service program knows one of them.
enum : DWORD {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_SETTINGS_CHANGED = 128,
};

namespace plat {

// Which service is meant.
struct ServiceIdentity {
  std::string name;                        // "CorvaneService"; the pid file is "<state root>/<name>.pid"
  std::string unit;                        // the systemd unit, "corvane.service"
  std::string program;                     // absolute path of the service program
  std::string serviceSwitch = "-Service";  // the argument that runs the program as the service
  // What the service's unit gives the program beyond its account, which a start by the
  // pid-file back end (no service manager) gives it too: groups beyond the account's own
  // (SupplementaryGroups=; names a system lacks are left out), the file mode mask
  // (UMask=) and the open-files limit (LimitNOFILE=; 0 leaves the caller's).
  std::vector<std::string> unitGroups = {};
  mode_t unitMask = 027;
  unsigned long unitOpenFiles = 0;
  // The unit's step before each start (ExecStartPre=), absolute; empty: none. The
  // pid-file back end runs it before the program, with the program's identity and
  // environment, and fails the start with its output when it ends with another status
  // than 0.
  std::string preparation = {};
};

// The server's service ("CorvaneService", unit corvane.service) running `program`, with
// what its installed unit gives it (service/corvane.service.in: UMask=0027,
// LimitNOFILE=65536; service/InstallUnit.cmake: SupplementaryGroups=shadow, through which
// the password check of system accounts reads /etc/shadow, and ExecStartPre= with
// corvane-prepare beside the program, where the installed layout has it; a build folder
// has none). One description for the service program and the configuration program; a
// test holds it against the unit.
ServiceIdentity serverServiceIdentity(const std::string& program);
// The name of the installed preparation step beside the service program.
extern const char* const kServicePreparationName;

enum class ServiceBackEnd {
  Automatic,  // systemd when it is the running init, else the pid file
  Systemd,
  PidFile,
};

// Controls one service. Every call returns a Win32 error number (ERROR_SUCCESS, or for
// example ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_ACCESS_DENIED). No call waits for the service to
// reach the state it asked for; callers poll queryState.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual ServiceBackEnd backEnd() const = 0;
  // SERVICE_STOPPED .. SERVICE_RUNNING.
  virtual LONG queryState(DWORD& state) = 0;
  // Asks for a start; ERROR_SERVICE_ALREADY_RUNNING when it runs. The pid-file back end
  // starts the program as the unit would: started by the superuser on a state root that
  // another account owns, as that account with its groups (initgroups) and the unit's;
  // started by any other account, as that account with the groups it has (no other can
  // be added; the service says what it then lacks, such as the group shadow for the
  // password check of system accounts, in its event log); in both, with the unit's file
  // mode mask and open-files limit. Before the program it runs the identity's
  // preparation step as the program would run; a step that fails fails the start
  // (ERROR_SERVICE_SPECIFIC_ERROR, its output in problem()) and the program is not run.
  virtual LONG start() = 0;
  // Why the last call failed in words, where the back end knows more than the number
  // (the output of a failed preparation step); empty otherwise.
  virtual std::string problem() const { return {}; }
  // The same as control(SERVICE_CONTROL_STOP).
  virtual LONG stop() = 0;
  // SERVICE_CONTROL_STOP / _SHUTDOWN (SIGTERM), SERVICE_CONTROL_SETTINGS_CHANGED
  // (SIGHUP), SERVICE_CONTROL_INTERROGATE (only checks that it runs); other codes give
  // ERROR_INVALID_SERVICE_CONTROL. ERROR_SERVICE_NOT_ACTIVE when it does not run.
  virtual LONG control(DWORD code) = 0;
  // Makes the service manager read the unit files again (after a unit was written or
  // removed); nothing to do for the pid-file back end.
  virtual LONG reloadUnits() = 0;
};

// The back end in force: the forced one (below), else CORVANE_SERVICE_BACKEND
// ("systemd" or "pidfile"), else systemd when it is the running init (sd_booted), else
// the pid file.
ServiceBackEnd serviceBackEnd();
// Test hook: forces the back end for this process; Automatic ends the forcing.
void forceServiceBackEnd(ServiceBackEnd backEnd);

// A control of the service through the given back end (Automatic: serviceBackEnd()).
std::unique_ptr<ServiceControl> openServiceControl(const ServiceIdentity& service,
                                                   ServiceBackEnd backEnd = ServiceBackEnd::Automatic);

// "<state root>/<name>.pid".
std::string servicePidFilePath(const std::string& serviceName);

// The pid of the process that holds the pid file locked, as the file names it; 0 when
// no process holds it (no file, a file left behind by a process that ended, or a file
// that names no process id).
pid_t lockedPid(const std::string& path);

// True when the process runs the program (its /proc/<pid>/exe is that file, also when
// the file was replaced or removed since the process started it).
bool processRunsProgram(pid_t pid, const std::string& program);

// The pid file the running service holds: its process id in decimal and a line feed,
// under a write lock on the open file (an open-file-description lock) for as long as the
// service runs. The lock, not the file's existence, says that a service runs on this
// state root: a file left behind by a crash is not locked, and a pid named by it that a
// new process got meanwhile is not taken for the service.
class PidFile {
 public:
  PidFile() = default;
  ~PidFile();  // release()
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Takes the lock on the file (made when missing) and writes this process's id into it.
  // ERROR_SERVICE_ALREADY_RUNNING when another process holds it (holder() then names that
  // process when the file names it), another Win32 code when the file cannot be made or
  // written. Nothing of the other process's file is changed.
  LONG claim(const std::string& path);
  // Removes the file when it is still the one claimed and names this process, then lets
  // the lock go. Does nothing when nothing was claimed.
  void release();

  bool held() const { return fd_ >= 0; }
  pid_t holder() const { return holder_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  pid_t holder_ = 0;
};

}  // namespace plat
