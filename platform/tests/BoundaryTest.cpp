/*
 * Checks where an exception ends up when it leaves a thread body, a handler passed to atBoundary
 * or a worker pool task. For threads and handlers the exception becomes an HRESULT for the caller;
 * in all three cases one error entry goes to the Application event log. Each test gets its own
 * temporary state root and reads the entries back through loggedFailures(), which picks them out
 * by the source name given in SetUp.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/WorkerPool.h"
#include "platform/testing/TempStateRoot.h"

namespace {

class BoundaryTest : public ::testing::Test {
 protected:
  // The state root exists before the registry is reset, and TearDown resets the registry again
  // before the root goes, so neither reset runs without one.
  void SetUp() override {
    state_.emplace();
    plat::resetRegistryForTests();
    plat::setBoundaryEventSource("boundary-test");
  }
  void TearDown() override {
    plat::resetRegistryForTests();
    state_.reset();
  }

  // The messages of the error entries the boundary wrote.
  static std::vector<std::string> loggedFailures() {
    std::vector<plat::EventLogEntry> entries;
    // ASSERT_EQ needs a void function, so a failed read is only recorded here and the loop goes
    // on.
    EXPECT_EQ(plat::eventLogRead("Application", entries), ERROR_SUCCESS);
    std::vector<std::string> messages;
    for (const auto& e : entries)
      if (e.source == "boundary-test" && e.type == EVENTLOG_ERROR_TYPE && !e.strings.empty())
        messages.push_back(e.strings.front());
    return messages;
  }

  std::optional<plat::testing::TempStateRoot> state_;
};

// What a thread body lets out, the code its owner reads (the numbers as the Windows
// headers give them) and the text the log entry carries.
struct ThrowCase {
  const char* name;
  std::function<void()> body;
  HRESULT code;
  const char* text;
};

// An errno arrives as a Win32 code under 0x8007: ENOENT gives file not found, 2, hence 0x80070002.
// The last two cases share 0x8000FFFF, so only their text tells them apart.
const std::vector<ThrowCase>& throwCases() {
  static const std::vector<ThrowCase> cases = {
      {"com", [] { throw plat::ComError(static_cast<HRESULT>(0x80070005), "no access to the folder"); },
       static_cast<HRESULT>(0x80070005), "no access to the folder"},
      {"alloc", [] { throw std::bad_alloc(); }, static_cast<HRESULT>(0x8007000E), "out of memory"},
      {"errno", [] { throw std::system_error(ENOENT, std::generic_category(), "opening the list"); },
       static_cast<HRESULT>(0x80070002), "opening the list"},
      {"runtime", [] { throw std::runtime_error("the peer went away"); }, static_cast<HRESULT>(0x8000FFFF),
       "the peer went away"},
      {"other", [] { throw 42; }, static_cast<HRESULT>(0x8000FFFF), "an unknown exception"},
  };
  return cases;
}

TEST_F(BoundaryTest, AThreadBodyThatThrowsIsLoggedAndItsOwnerSeesTheCode) {
  for (const ThrowCase& c : throwCases()) {
    SCOPED_TRACE(c.name);
    auto thread = plat::ThreadHandle::start(c.body, 0, std::string("thrower ") + c.name);
    ASSERT_EQ(thread->wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(thread->result(), c.code);
    const std::vector<std::string> logged = loggedFailures();
    ASSERT_FALSE(logged.empty());
    // rfind from position 0 matches only at the start: case "com" must begin with "thread 'thrower
    // com': ".
    EXPECT_EQ(logged.back().rfind(std::string("thread 'thrower ") + c.name + "': ", 0), 0u) << logged.back();
    // A search, not equality, because system_error appends its own description to "opening the
    // list".
    EXPECT_NE(logged.back().find(c.text), std::string::npos) << logged.back();
  }
  // Entries pile up over the loop, so equal counts show that no throw was logged twice.
  EXPECT_EQ(loggedFailures().size(), throwCases().size());
}

TEST_F(BoundaryTest, AThreadBodyThatReturnsEndsWithSOkAndLogsNothing) {
  plat::Event go(true);
  // The body blocks until go is set, so the S_FALSE check cannot race with its end.
  auto thread = plat::ThreadHandle::start([&] { go.wait(INFINITE); }, 0, "quiet");
  EXPECT_EQ(thread->result(), S_FALSE);  // still running
  go.set();
  ASSERT_EQ(thread->wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(thread->result(), S_OK);
  EXPECT_TRUE(loggedFailures().empty());
}

TEST_F(BoundaryTest, AHandlerKeepsItsOwnResultAndAFailureBecomesItsCode) {
  // S_FALSE is a success code other than S_OK, so this would catch a boundary that flattened
  // success.
  EXPECT_EQ(plat::atBoundary("handler", [] { return static_cast<HRESULT>(S_FALSE); }), S_FALSE);
  EXPECT_TRUE(loggedFailures().empty());
  // The lambda only throws, so without the written return type it would be deduced as void.
  const HRESULT hr = plat::atBoundary("handler of connection 7", []() -> HRESULT {
    throw plat::ComError(static_cast<HRESULT>(0x80004005), "the request was cut short");
  });
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80004005));
  ASSERT_EQ(loggedFailures().size(), 1u);
  EXPECT_EQ(loggedFailures().front().rfind("handler of connection 7: ", 0), 0u);
}

TEST_F(BoundaryTest, APoolTaskThatThrowsIsLoggedAndItsThreadTakesTheNextTask) {
  plat::WorkerPool pool(1, 0, 60000, "checks");
  ASSERT_TRUE(pool.mbRun([] { throw std::runtime_error("the folder went away"); }));
  plat::Event ran(true);
  ASSERT_TRUE(pool.mbRunNext([&] { ran.set(); }));
  ASSERT_EQ(ran.wait(10000), WAIT_OBJECT_0);
  // One thread start for two tasks shows that the throw did not cost the pool its thread.
  EXPECT_EQ(pool.mullGetThreadStarts(), 1u);
  const std::vector<std::string> logged = loggedFailures();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged.front(), "task of worker pool 'checks': the folder went away");
}

}  // namespace
