/*
 * Starts, stops and restarts a service through a platform control object and turns each result
 * into a bool, a failure text and, if wanted, a message. A command first reads the state, then
 * sends the request, then polls in waitFor until the wanted state, a failed query or the time
 * limit ends the wait. The reasonOf functions word the cause into failure_, which is cleared when
 * the next start or stop begins. A missing control object reads as state 0, so start and stop
 * return before they would use it.
 */
#include "kit/ServiceControl.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "kit/ServiceAccountAccess.h"
#include "platform/Errors.h"
#include "platform/Process.h"

namespace gui {

namespace {

const char* const kTitle = "Velloran Corvane";
// ERROR_SHUTDOWN_IN_PROGRESS: the machine is going down, the service with it.
constexpr LONG kShutdownInProgress = 1115;

}  // namespace

// The poll interval is a tenth of the time limit in all three cases: a hint of 1500 gives {1500,
// 150}, and 200 is raised to {1000, 100}. The lower bound also keeps a zero or negative hint from
// giving a zero interval.
WaitPlan waitPlanFor(int waitHintMs) {
  if (waitHintMs < 1000) return {1000, 100};
  if (waitHintMs > 10000) return {10000, 1000};
  return {waitHintMs, waitHintMs / 10};
}

ServiceCommandStates serviceCommandStates(DWORD state) {
  return {state == SERVICE_STOPPED, state == SERVICE_RUNNING, state == SERVICE_RUNNING};
}

// Takes ownership of the control. The prompter and the progress sink are only borrowed, so both
// must outlive this object.
ServiceControl::ServiceControl(std::unique_ptr<plat::ServiceControl> control, Prompter& prompter,
                               ProgressSink* progress)
    : control_(std::move(control)), prompter_(prompter), progress_(progress) {}

std::unique_ptr<plat::ServiceControl> ServiceControl::openInstalled() {
  std::string program;
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("CORVANE_SERVICE_PROGRAM"); p && *p)
    program = p;
  else
    program = plat::executableDirectory() + "/CorvaneService";
  return plat::openServiceControl(plat::serverServiceIdentity(program));
}

DWORD ServiceControl::state() {
  DWORD state = 0;
  if (!control_ || control_->queryState(state) != ERROR_SUCCESS) return 0;
  return state;
}

ServiceControl::Outcome ServiceControl::waitFor(DWORD want, const WaitPlan& plan, bool showProgress,
                                                const QString& title, const QString& text) {
  QElapsedTimer elapsed;
  elapsed.start();
  const bool shown = showProgress && progress_;
  if (shown) {
    progress_->begin(title.isEmpty() ? QString::fromUtf8(kTitle) : title, text, plan.timeoutMs);
    progress_->setValue(0);
  }
  // One poll per timer tick of a local event loop: the windows keep painting and
  // answering while the service gets going.
  QEventLoop loop;
  QTimer tick;
  tick.setInterval(plan.pollMs);
  Outcome outcome = Outcome::TimedOut;
  // The lambda captures locals by reference, which holds because loop.exec() below does not return
  // before one of its branches calls quit(). The first query comes one interval after the start,
  // not at once.
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    DWORD now = 0;
    if (control_->queryState(now) != ERROR_SUCCESS) {
      outcome = Outcome::Failed;
      loop.quit();
      return;
    }
    // The state is compared before the clock, so a service that arrives on the last tick still
    // counts as reached.
    if (now == want) {
      outcome = Outcome::Reached;
      loop.quit();
      return;
    }
    const qint64 ms = elapsed.elapsed();
    // A late tick can exceed the limit, so the value is capped at the bar's maximum.
    if (shown) progress_->setValue(static_cast<int>(std::min<qint64>(ms, plan.timeoutMs)));
    if (ms > plan.timeoutMs) {
      outcome = Outcome::TimedOut;
      loop.quit();
    }
  });
  tick.start();
  loop.exec();
  tick.stop();
  if (shown) {
    progress_->setValue(plan.timeoutMs);
    progress_->end();
  }
  return outcome;
}

void ServiceControl::tellFailure(const QString& failed, Outcome outcome, int timeoutMs) {
  QString text = failed;
  // Adding 999 rounds up to whole seconds: 1500 ms reads as 2, 10000 ms as 10.
  if (outcome == Outcome::TimedOut)
    text += QStringLiteral("\n\nThe service did not answer within %1 seconds.").arg((timeoutMs + 999) / 1000);
  prompter_.ask({Tone::Error, {}, text, {Answer::Ok}, Answer::Ok});
}

QString ServiceControl::reasonOf(LONG rc) const {
  const std::string problem = control_ ? control_->problem() : std::string();
  if (!problem.empty()) return QString::fromStdString(problem);
  return QString::fromStdString(gzSystemReason(HRESULT_FROM_WIN32(rc)));
}

QString ServiceControl::reasonOf(Outcome outcome, int timeoutMs) {
  if (outcome == Outcome::TimedOut)
    return QStringLiteral("it did not answer within %1 seconds").arg((timeoutMs + 999) / 1000);
  return QStringLiteral("its state could not be read");
}

QString ServiceControl::reasonOfState(DWORD state) {
  return state == 0 ? QStringLiteral("its state could not be read")
                    : QStringLiteral("it is starting or stopping already");
}

bool ServiceControl::start(bool showProgress, const QString& title) {
  failure_.clear();
  const DWORD now = state();
  if (now == SERVICE_RUNNING) return true;
  // Covers the pending states and 0. It also keeps a null control_ from reaching the call to
  // start() below.
  if (now != SERVICE_STOPPED) {
    failure_ = reasonOfState(now);
    return false;
  }
  const QString failed = QStringLiteral("Failed to start Corvane Service");
  const WaitPlan plan = waitPlanFor(startWaitHintMs_);
  // An accepted request does not yet mean a running service; that is what the wait finds out.
  if (const LONG rc = control_->start(); rc != ERROR_SUCCESS) {
    failure_ = reasonOf(rc);
    if (showProgress) tellFailure(failed, Outcome::Failed, plan.timeoutMs);
    return false;
  }
  const Outcome outcome = waitFor(SERVICE_RUNNING, plan, showProgress, title, QStringLiteral("Starting service..."));
  if (outcome == Outcome::Reached) return true;
  failure_ = reasonOf(outcome, plan.timeoutMs);
  if (showProgress) tellFailure(failed, outcome, plan.timeoutMs);
  return false;
}

bool ServiceControl::stop(bool showProgress, const QString& title) {
  failure_.clear();
  const DWORD now = state();
  if (now == SERVICE_STOPPED) return true;
  // As in start(), this return also covers a null control_.
  if (now != SERVICE_RUNNING) {
    failure_ = reasonOfState(now);
    return false;
  }
  const QString failed = QStringLiteral("Failed to stop Corvane Service");
  const WaitPlan plan = waitPlanFor(stopWaitHintMs_);
  if (const LONG rc = control_->stop(); rc != ERROR_SUCCESS) {
    failure_ = reasonOf(rc);
    if (showProgress) tellFailure(failed, Outcome::Failed, plan.timeoutMs);
    return false;
  }
  const Outcome outcome = waitFor(SERVICE_STOPPED, plan, showProgress, title, QStringLiteral("Stopping service..."));
  if (outcome == Outcome::Reached) return true;
  failure_ = reasonOf(outcome, plan.timeoutMs);
  if (showProgress) tellFailure(failed, outcome, plan.timeoutMs);
  return false;
}

bool ServiceControl::restart(bool showProgress, const QString& title) {
  // A failed stop skips the start, so failure_ still holds the reason for the stop. A service
  // already stopped passes the first step and is simply started.
  return stop(showProgress, title) && start(showProgress, title);
}

bool ServiceControl::notifySettingsChanged() {
  // With no control object the code is one that the next line does not excuse, so the user is
  // told.
  const LONG rc = control_ ? control_->control(SERVICE_CONTROL_SETTINGS_CHANGED) : ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_NOT_ACTIVE || rc == kShutdownInProgress) return true;
  prompter_.error(
      QStringLiteral("Failed to contact server!\n\nIf this is a replicated vault, restart the Velloran Corvane\n"
                     "service to get the settings replicated to other servers."));
  return false;
}

}  // namespace gui
