// The boundary of a thread body or a handler: the place where an exception may not pass
// (a thread's start function, a connection's handler, a callback the caller does not
// guard). What reaches it is logged once, with the name of the thread or handler, to the
// event log (and its syslog copy), and becomes the failure code the owner reads, so a
// failure never ends the process and never goes unseen.
//
// Codes: a COM error (plat::ComError) gives its own code, an allocation failure
// E_OUTOFMEMORY, a std::system_error the code of its errno, anything else E_UNEXPECTED.
// The entry is an error entry of the boundary's event source, "<name>: <what>" (the
// exception's what(), or "an unknown exception" for one that is no std::exception).
//
// Swallowing without a trace is for destructors and for the logging calls themselves;
// every other `catch (...)` calls reportCaughtException or passes the exception on
// (docs/developer-notes.md, "Errors"; scripts/check-error-model.py checks it).
#pragma once

#include <cxxabi.h>

#include <string>
#include <type_traits>
#include <utility>

#include "platform/ResultCodes.h"
#include "platform/Types.h"

namespace plat {

// The code that the exception being handled stands for (see above), without logging.
// Only inside a catch block.
HRESULT resultOfCaughtException() noexcept;

// Logs the exception being handled as a failure at the boundary `name` and returns its
// code (resultOfCaughtException). Only inside a catch block. Never throws: a log that
// cannot be written costs the caller nothing.
HRESULT reportCaughtException(const std::string& name) noexcept;

// Runs `body` at the boundary `name`: S_OK (or the body's own HRESULT, when it returns
// one) when it returns, else the code of what it let out, logged (reportCaughtException).
// Only the unwinding of a thread that ends itself (pthread_exit) passes through.
template <class F>
HRESULT atBoundary(const std::string& name, F&& body) {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, HRESULT>) {
      return body();
    } else {
      body();
      return S_OK;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the body ended its thread (pthread_exit, cancellation): not a failure to catch
  } catch (...) {
    return reportCaughtException(name);
  }
}

// The event source under which boundary failures are logged; the program's own name
// until a program sets it (the service program sets its service name, so the entries
// land in its log).
void setBoundaryEventSource(const std::string& source);
std::string boundaryEventSource();

}  // namespace plat
