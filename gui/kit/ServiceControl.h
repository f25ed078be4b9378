#pragma once
// The configuration program's control of the server's service: its state (which
// enables the Start, Stop and Restart commands), start, stop and restart with a wait
// for the state asked for, and the settings-changed notice (control 128).
//
// Everything goes through the platform layer's service control (systemd over D-Bus, or
// the pid file and signals); nothing is run through a shell. The waits never block the
// event loop: each poll is a timer of a local event loop, so windows keep painting and a
// service that does not answer within its wait hint ends the wait with a message. A
// progress sink (the ProgressDialog of a running program, nothing in tests) shows the
// wait. Every message goes through the Prompter.
#include <QString>

#include <functional>
#include <memory>

#include "kit/Prompter.h"
#include "platform/ServiceControl.h"

namespace gui {

// How long a start waits for the running state and how often it asks, from the wait
// hint (ms): below 1000 -> 1000 / 100, above 10000 -> 10000 / 1000, else h / (h / 10).
struct WaitPlan {
  int timeoutMs;
  int pollMs;
  bool operator==(const WaitPlan&) const = default;
};
WaitPlan waitPlanFor(int waitHintMs);

// Shows a wait: a title, one line of text and a bar from 0 to `maximum`.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void begin(const QString& title, const QString& text, int maximum) = 0;
  virtual void setValue(int value) = 0;
  virtual void end() = 0;
};

// Which service commands a state allows: Start when stopped, Stop and Restart when
// running; none when the state is unknown (0) or pending.
struct ServiceCommandStates {
  bool start = false, stop = false, restart = false;
  bool operator==(const ServiceCommandStates&) const = default;
};
ServiceCommandStates serviceCommandStates(DWORD state);

class ServiceControl {
 public:
  // The service's wait hint when none is set: the platform's back ends give none, and
  // the service program is running within a few seconds on a healthy machine.
  static constexpr int kDefaultWaitHintMs = 10000;

  // `control` is the platform's control of the service; `progress` may be null (no
  // progress shown, as for "/start").
  ServiceControl(std::unique_ptr<plat::ServiceControl> control, Prompter& prompter, ProgressSink* progress = nullptr);

  // The control of the installed service "CorvaneService" (the service program beside
  // this program, or CORVANE_SERVICE_PROGRAM).
  static std::unique_ptr<plat::ServiceControl> openInstalled();

  // SERVICE_STOPPED .. SERVICE_RUNNING; 0 when the state cannot be read.
  DWORD state();

  // Start when stopped, stop when running, restart = stop then start. With progress
  // the wait is shown and a failure told; without, nothing is shown. True when the
  // service reached the state asked for (or was in it already).
  bool start(bool showProgress, const QString& title = {});
  bool stop(bool showProgress, const QString& title = {});
  bool restart(bool showProgress, const QString& title = {});
  // Why the last start or stop did not reach its state, in words ("Access is denied.",
  // "it did not answer within 10 seconds"); empty after one that did. For a caller that
  // shows nothing itself ("/start" says it on standard error).
  const QString& lastFailure() const { return failure_; }

  // Sends control 128. A service that is not running is not an error (it reads the
  // settings when it starts); any other failure is told with text 111.
  bool notifySettingsChanged();

  void setStartWaitHint(int ms) { startWaitHintMs_ = ms; }
  void setStopWaitHint(int ms) { stopWaitHintMs_ = ms; }

 private:
  enum class Outcome { Reached, Failed, TimedOut };
  // Polls every plan.pollMs until the state is `want`, a query fails or more than
  // plan.timeoutMs have passed, keeping the event loop running.
  Outcome waitFor(DWORD want, const WaitPlan& plan, bool showProgress, const QString& title, const QString& text);
  void tellFailure(const QString& failed, Outcome outcome, int timeoutMs);
  // The words of lastFailure(): a refused call (the back end's own words when it has
  // them), an outcome of the wait, a state that allows no start or stop.
  QString reasonOf(LONG rc) const;
  static QString reasonOf(Outcome outcome, int timeoutMs);
  static QString reasonOfState(DWORD state);

  std::unique_ptr<plat::ServiceControl> control_;
  Prompter& prompter_;
  ProgressSink* progress_;
  int startWaitHintMs_ = kDefaultWaitHintMs;
  int stopWaitHintMs_ = kDefaultWaitHintMs;
  QString failure_;
};

}  // namespace gui
