// Failures at the boundary of thread bodies and handlers (see platform/Boundary.h).
#include "platform/Boundary.h"

#include <errno.h>

#include <exception>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/ResultCodes.h"

namespace plat {

namespace {

std::mutex& sourceLock() {
  static std::mutex lock;
  return lock;
}

std::string& sourceName() {
  static std::string name = program_invocation_short_name ? program_invocation_short_name : "corvane";
  return name;
}

// The code and the text of the exception being handled.
HRESULT classify(std::string& text) noexcept {
  try {
    throw;
  } catch (const ComError& e) {
    text = e.what();
    return e.Error();
  } catch (const std::bad_alloc&) {
    text = "out of memory";
    return E_OUTOFMEMORY;
  } catch (const std::system_error& e) {
    text = e.what();
    const int err = e.code().value();
    const bool isErrno =
        e.code().category() == std::generic_category() || e.code().category() == std::system_category();
    return err != 0 && isErrno ? hresultFromErrno(err) : E_UNEXPECTED;
  } catch (const std::exception& e) {
    text = e.what();
    return E_UNEXPECTED;
  } catch (...) {
    text = "an unknown exception";
    return E_UNEXPECTED;
  }
}

}  // namespace

HRESULT resultOfCaughtException() noexcept {
  std::string text;
  return classify(text);
}

HRESULT reportCaughtException(const std::string& name) noexcept {
  std::string text;
  const HRESULT hr = classify(text);
  try {
    EventLogEntry entry;
    entry.type = EVENTLOG_ERROR_TYPE;
    entry.source = boundaryEventSource();
    entry.strings.push_back(name + ": " + text);
    eventLogAppend(eventLogOfSource(entry.source), entry);
  } catch (...) {
    // The log is the last resort: a failure to write it has nowhere else to go.
  }
  return hr;
}

void setBoundaryEventSource(const std::string& source) {
  std::lock_guard<std::mutex> hold(sourceLock());
  sourceName() = source;
}

std::string boundaryEventSource() {
  std::lock_guard<std::mutex> hold(sourceLock());
  return sourceName();
}

}  // namespace plat
