// The group sender on the server side of a socketpair, read back on the client side and
// compared with bytes that Python's struct module makes. The sender's waits go through a
// scripted wait, so a test says when the idle time has passed instead of waiting for it.
#include "login/WinGroupThreaded.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "CWinSocketException.h"
#include "CryptSocket.h"
#include "platform/Com.h"
#include "platform/Sync.h"
#include "platform/testing/PythonBytes.h"

namespace {

using plat::testing::Bytes;
using plat::testing::pythonBytes;

// The sender's wait as a test drives it: while held, the sender stays in its wait; a
// scripted answer (WAIT_TIMEOUT for "the idle time passed", WAIT_FAILED) comes before
// the event; otherwise the real event wakes it. A wait of 0 ms polls the event.
class ScriptedWait {
 public:
  DWORD operator()(plat::Event& event, DWORD milliseconds) {
    if (milliseconds == 0) return event.wait(0);
    {
      std::unique_lock<std::mutex> lock(lock_);
      released_.wait(lock, [this] { return !held_; });
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (!script_.empty()) {
          const DWORD answer = script_.front();
          script_.pop_front();
          answered_.set();
          return answer;
        }
      }
      if (plat::waitForAny({&event, &poke_}, INFINITE) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
    }
  }
  void push(DWORD answer) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      script_.push_back(answer);
    }
    poke_.set();
  }
  // Waits until the sender has taken a scripted answer.
  bool mbAnswered() { return answered_.wait(60000) == WAIT_OBJECT_0; }
  void hold() {
    std::lock_guard<std::mutex> lock(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      held_ = false;
    }
    released_.notify_all();
  }
  WinGroupThreaded::Wait wait() {
    return [this](plat::Event& event, DWORD milliseconds) { return (*this)(event, milliseconds); };
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<DWORD> script_;
  plat::Event poke_{false, false};
  plat::Event answered_{false, false};
};

class WinGroupSender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    socket_.mvSetHandle(fds_[0]);
  }
  void TearDown() override {
    for (int& fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Exactly n bytes from the client side; fewer only when the server side ended (or
  // after a generous guard against a hang, which fails the test).
  Bytes read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fds_[1], POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) {
        ADD_FAILURE() << "nothing to read";
        break;
      }
      uint8_t buf[65536];
      const size_t want = std::min(sizeof buf, n - out.size());
      const ssize_t got = ::read(fds_[1], buf, want);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Everything else the server side wrote, once it is done writing.
  Bytes rest() {
    ::shutdown(fds_[0], SHUT_WR);
    Bytes out;
    uint8_t buf[65536];
    ssize_t got;
    while ((got = ::read(fds_[1], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + got);
    return out;
  }
  // A group record as Python writes it.
  static std::string record(const std::string& pythonText) {
    return "struct.pack('<i', len(" + pythonText + ".encode('utf-16-le')) + 4) + " + pythonText +
           ".encode('utf-16-le') + bytes(4)";
  }
  static Bytes cat(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  int fds_[2] = {-1, -1};
  CryptSocket socket_{false};
  ScriptedWait wait_;
};

// The records one by one: UTF-16 units (a character outside the basic plane counts
// two), the 16-bit zero and two more zero bytes.
TEST_F(WinGroupSender, RecordLayouts) {
  const struct {
    std::string name;
    std::string python;
  } cases[] = {{"", "''"},
               {"G", "'G'"},
               {"CORVANE\\Engineers", "'CORVANE\\\\Engineers'"},
               {"\xC3\x89quipe", "'\\u00c9quipe'"},
               {"\xF0\x9D\x84\x9E", "'\\U0001d11e'"}};
  WinGroupThreaded sender(socket_, wait_.wait());
  std::vector<Bytes> expected;
  for (const auto& c : cases) {
    sender.mvSendGroup(c.name);
    expected.push_back(pythonBytes(record(c.python)));
  }
  sender.mvSendKeepAlive();
  sender.mvSendEndOfTransmission();
  expected.push_back(pythonBytes("struct.pack('<ii', -1, 0)"));
  EXPECT_EQ(rest(), cat(expected));
  EXPECT_EQ(pythonBytes(record("''")), pythonBytes("struct.pack('<i', 4) + bytes(4)"));
  EXPECT_EQ(pythonBytes(record("'G'")), pythonBytes("bytes.fromhex('06000000470000000000')"));
}

// A search that finds nothing: the end record alone.
TEST_F(WinGroupSender, NothingFoundGivesTheEndRecordOnly) {
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  sender.mvStop();
  EXPECT_TRUE(sender.mbFinished());
  EXPECT_FALSE(sender.mpTakeFailure().has_value());
  EXPECT_EQ(rest(), pythonBytes("struct.pack('<i', 0)"));
}

// Idle time without a name gives a keep-alive each time; names come between them.
TEST_F(WinGroupSender, KeepAliveWhileTheSearchIsSlow) {
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  std::vector<Bytes> got;
  wait_.push(WAIT_TIMEOUT);
  got.push_back(read(4));
  sender.mvAddGroups({"CORVANE\\engineers"});
  got.push_back(read(4 + 2 * 17 + 4));
  wait_.push(WAIT_TIMEOUT);
  got.push_back(read(4));
  wait_.push(WAIT_TIMEOUT);
  got.push_back(read(4));
  sender.mvAddGroups({"CORVANE\\staff users"});
  got.push_back(read(4 + 2 * 19 + 4));
  sender.mvStop();
  got.push_back(rest());
  EXPECT_EQ(cat(got), pythonBytes("struct.pack('<i', -1) + " + record("'CORVANE\\\\engineers'") +
                                  " + struct.pack('<ii', -1, -1) + " + record("'CORVANE\\\\staff users'") +
                                  " + struct.pack('<i', 0)"));
  EXPECT_FALSE(sender.mpTakeFailure().has_value());
}

// Names handed over before the sender wakes form one batch, the most recent first (the
// names of one call in their order); names added once a batch is taken wait for the next.
TEST_F(WinGroupSender, BatchesAndTheirOrder) {
  // One name is long enough that its record cannot fit into the socket's buffers: the
  // sender is still writing it while the test adds more names.
  const std::string big(1 << 21, 'x');
  wait_.hold();
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  sender.mvAddGroups({"a"});
  sender.mvAddGroups({big});
  sender.mvAddGroups({"b", "c"});
  wait_.release();
  std::vector<Bytes> got;
  got.push_back(read(2 * (4 + 6) + 4));  // "b", "c" and the length of the long one
  sender.mvAddGroups({"d"});
  sender.mvAddGroups({"e"});
  const Bytes payload = read(2 * big.size() + 4);
  EXPECT_EQ(payload.size(), 2 * big.size() + 4);
  sender.mvStop();
  got.push_back(rest());
  EXPECT_EQ(cat(got), pythonBytes(record("'b'") + " + " + record("'c'") + " + struct.pack('<i', " +
                                  std::to_string(2 * big.size() + 4) + ") + " + record("'a'") + " + " + record("'e'") +
                                  " + " + record("'d'") + " + struct.pack('<i', 0)"));
}

// A stop writes what was queued before it, then the end record.
TEST_F(WinGroupSender, StopWritesWhatIsQueued) {
  wait_.hold();
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  sender.mvAddGroups({"first"});
  sender.mvAddGroups({"second"});
  wait_.release();
  sender.mvStop();
  EXPECT_EQ(rest(), pythonBytes(record("'second'") + " + " + record("'first'") + " + struct.pack('<i', 0)"));
}

// A client that is gone: the write fails, the thread ends on its own with the failure
// held, and no end record is attempted after it.
TEST_F(WinGroupSender, AFailedWriteIsHeldAndEndsTheSender) {
  ::close(fds_[1]);
  fds_[1] = -1;
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  sender.mvAddGroups({"CORVANE\\engineers"});
  sender.mvStop();
  EXPECT_TRUE(sender.mbFinished());
  std::optional<CWinSocketException> failure = sender.mpTakeFailure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_LT(failure->mhGetCode(), 0);
  EXPECT_EQ(failure->mzGetFunction().rfind("WinGroupThreaded::gvSendGroups<-WinGroupThreaded::mvSendGroup", 0), 0u)
      << failure->mzGetFunction();
  EXPECT_FALSE(sender.mpTakeFailure().has_value());  // handed over once
}

// The end record's own failure is held, not thrown.
TEST_F(WinGroupSender, AFailedEndRecordIsHeld) {
  ::close(fds_[1]);
  fds_[1] = -1;
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  sender.mvStop();
  std::optional<CWinSocketException> failure = sender.mpTakeFailure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->mzGetFunction().rfind("WinGroupThreaded::mvSendEndOfTransmission", 0), 0u)
      << failure->mzGetFunction();
}

// A wait that fails ends the sender with a failure and without an end record, so the
// client cannot take the cut list for a complete one.
TEST_F(WinGroupSender, AFailedWaitEndsWithoutTheEndRecord) {
  WinGroupThreaded sender(socket_, wait_.wait());
  ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
  wait_.push(WAIT_FAILED);
  ASSERT_TRUE(wait_.mbAnswered());
  sender.mvStop();
  EXPECT_TRUE(sender.mbFinished());
  std::optional<CWinSocketException> failure = sender.mpTakeFailure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->mhGetCode(), E_FAIL);
  EXPECT_EQ(rest(), Bytes());
}

// A sender that is never started writes nothing; one that is destroyed while running
// is stopped first (its end record written).
TEST_F(WinGroupSender, LifetimeWithoutAStop) {
  { WinGroupThreaded unused(socket_, wait_.wait()); }
  {
    WinGroupThreaded sender(socket_, wait_.wait());
    ASSERT_TRUE(sender.mbStart(kGroupSenderIdleMs));
    EXPECT_FALSE(sender.mbStart(kGroupSenderIdleMs));  // one thread per sender
  }
  EXPECT_EQ(rest(), pythonBytes("struct.pack('<i', 0)"));
}

}  // namespace
