// The client-count socket in this process.
#include "ClientCountServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <memory>

#include "CServiceModule.h"
#include "TestHelpers.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/testing/TempStateRoot.h"

using svctest::LineClient;

namespace {

// Starts a server on a socket inside a temporary state root for each test and stops it afterwards.
// Tests change the count through module and watch the effect through the socket.
class ClientCountServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    path = root.path() + "/cc.sock";
    ASSERT_EQ(server.Start(path), 0);
  }
  void TearDown() override {
    server.Stop();
    plat::resetRegistryForTests();
  }
  // Opens a new connection per call, so it also shows that the server still accepts. "(none)" can
  // never equal a count, which lets callers compare or poll without a separate failure check.
  std::string Get() {
    LineClient c(path);
    std::string line;
    if (!c.Send("GET\n") || !c.ReadLine(line)) return "(none)";
    return line;
  }

  // The order matters: root is built first and destroyed last, so the module and the server live
  // wholly within the temporary state root, and the server goes before the module it refers to.
  plat::testing::TempStateRoot root;
  CServiceModule module;
  ClientCountServer server{module};
  std::string path;
};

}  // namespace

TEST_F(ClientCountServerTest, TheSocketIsForOwnerAndGroupOnly) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask leaves the permission bits: read and write for owner and group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The server was started on another path; this checks only that the default follows the state
  // root in force.
  EXPECT_EQ(ClientCountServer::DefaultPath(), root.path() + "/corvane-service.sock");
}

TEST_F(ClientCountServerTest, GetAnswersTheLastCount) {
  EXPECT_EQ(Get(), "0");
  module.Host()->SetConnectedClients(4);
  EXPECT_EQ(Get(), "4");
  // Several requests on one connection.
  LineClient c(path);
  std::string line;
  // Both requests go out in one write, the first ending in CR LF. The server has to split them,
  // accept either line ending and answer twice.
  ASSERT_TRUE(c.Send("GET\r\nGET\n"));
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "4");
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "4");
}

TEST_F(ClientCountServerTest, WatchGivesTheCountAndEveryChange) {
  module.Host()->SetConnectedClients(3);
  LineClient w(path);
  ASSERT_TRUE(w.Send("WATCH\n"));
  std::string line;
  ASSERT_TRUE(w.ReadLine(line));
  EXPECT_EQ(line, "3");
  // Two changes are made before anything is read, so both must arrive in order; a server that sent
  // only the latest value would fail on "4".
  module.Host()->SetConnectedClients(4);
  module.Host()->SetConnectedClients(0);
  ASSERT_TRUE(w.ReadLine(line));
  EXPECT_EQ(line, "4");
  ASSERT_TRUE(w.ReadLine(line));
  EXPECT_EQ(line, "0");
}

TEST_F(ClientCountServerTest, ClosingTheWatcherReleasesItsCallback) {
  LineClient w(path);
  ASSERT_TRUE(w.Send("WATCH\n"));
  std::string line;
  ASSERT_TRUE(w.ReadLine(line));
  EXPECT_TRUE(module.HasKeptCallback());
  w.Close();
  // The server notices the closed connection in its own time, so the release is waited for rather
  // than checked at once.
  EXPECT_TRUE(svctest::waitUntil([&] { return !module.HasKeptCallback(); }));
}

TEST_F(ClientCountServerTest, ALaterWatcherReplacesTheEarlierOne) {
  LineClient first(path), second(path);
  std::string line;
  ASSERT_TRUE(first.Send("WATCH\n"));
  ASSERT_TRUE(first.ReadLine(line));
  ASSERT_TRUE(second.Send("WATCH\n"));
  ASSERT_TRUE(second.ReadLine(line));
  // There is one watcher at a time: the earlier connection is closed, not just left without news.
  EXPECT_TRUE(first.SeesEnd());
  module.Host()->SetConnectedClients(9);
  ASSERT_TRUE(second.ReadLine(line));
  EXPECT_EQ(line, "9");
  // A GET connection that comes and goes leaves the watcher alone.
  EXPECT_EQ(Get(), "9");
  module.Host()->SetConnectedClients(10);
  ASSERT_TRUE(second.ReadLine(line));
  EXPECT_EQ(line, "10");
}

TEST_F(ClientCountServerTest, AWatcherThatDoesNotReadIsDroppedWithoutHoldingUpTheServer) {
  LineClient w(path);
  // A small receive buffer makes the unread lines fill the connection sooner.
  int small = 4096;
  ::setsockopt(w.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(w.Send("WATCH\n"));
  // Polls without reading, so that the line stays in the buffer and the client remains one that
  // does not read.
  ASSERT_TRUE(svctest::waitUntil([&] {
    // The first line shows the watch is in place.
    pollfd p{w.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200000; ++i) module.Host()->SetConnectedClients(1000000 + i);
  auto took = std::chrono::steady_clock::now() - start;
  // If setting the count waited for the watcher to read, the loop would stall. The bound of three
  // seconds for 200000 changes leaves room for a slow machine. The last value set is 1000000 +
  // 199999 = 1199999, which the later Get expects.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 3000);
  // Its connection ends after the lines that fitted.
  EXPECT_TRUE(w.SeesEnd());
  // And the server goes on answering.
  EXPECT_EQ(Get(), "1199999");
}

// A connection that asks nothing ends at its idle bound, counted from its last
// question; a watcher never does. Between them the server sleeps without a time-out
// (nothing can idle out), and a connection that comes after a quiet spell is served at
// once and bounded again.
TEST_F(ClientCountServerTest, AQuietConnectionEndsAtItsIdleBoundAndAWatcherStays) {
  // A second server on the same module with its own path, so the short idle bound does not touch
  // the fixture's server.
  ClientCountServer quick(module);
  quick.SetIdleMsForTests(300);
  const std::string quickPath = root.path() + "/quick.sock";
  ASSERT_EQ(quick.Start(quickPath), 0);
  LineClient watcher(quickPath);
  ASSERT_TRUE(watcher.Send("WATCH\n"));
  std::string line;
  ASSERT_TRUE(watcher.ReadLine(line));

  // The first round never asks, so its bound runs from the connection; the second asks once, so
  // its bound runs from that question.
  for (bool asks : {false, true}) {
    LineClient c(quickPath);
    ASSERT_TRUE(c.Connected());
    if (asks) {
      ASSERT_TRUE(c.Send("GET\n"));
      ASSERT_TRUE(c.ReadLine(line)) << asks;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.SeesEnd(5000)) << asks;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The clock here starts a little after the server's own, so the lower limit is 200 and not the
    // full 300 ms. The upper limit shows that the end came from the bound and not from the 5000 ms
    // wait.
    EXPECT_GE(waited, 200) << asks;
    EXPECT_LT(waited, 3000) << asks;
    // Only the watcher is left: a quiet spell with nothing to time out.
    plat::sleepMs(400);
  }
  module.Host()->SetConnectedClients(7);
  // Reads until a second passes without a line, and keeps the last one. The watcher has by now
  // outlived the 300 ms bound several times.
  std::string last;
  while (watcher.ReadLine(line, 1000)) last = line;
  EXPECT_EQ(last, "7");
  LineClient late(quickPath);
  ASSERT_TRUE(late.Send("GET\n"));
  ASSERT_TRUE(late.ReadLine(line));
  EXPECT_EQ(line, "7");
  // The bound must apply again after the server has slept without a time-out.
  EXPECT_TRUE(late.SeesEnd(5000));
  quick.Stop();
}

TEST_F(ClientCountServerTest, UnknownCommandsAndOverlongLinesEndTheConnection) {
  {
    LineClient c(path);
    std::string line;
    ASSERT_TRUE(c.Send("HELLO\n"));
    ASSERT_TRUE(c.ReadLine(line));
    EXPECT_EQ(line, "ERR unknown command");
    EXPECT_TRUE(c.SeesEnd());
  }
  {
    LineClient c(path);
    std::string line;
    // No line feed is sent, so the server must refuse on length alone instead of waiting for the
    // line to end.
    ASSERT_TRUE(c.Send(std::string(ClientCountServer::kMaxLine + 10, 'G')));
    ASSERT_TRUE(c.ReadLine(line));
    EXPECT_EQ(line, "ERR line too long");
    EXPECT_TRUE(c.SeesEnd());
  }
  // Neither refused connection may have harmed the server for others.
  EXPECT_EQ(Get(), "0");
}

TEST_F(ClientCountServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  std::vector<std::unique_ptr<LineClient>> open;
  // Waiting for the answer proves that the connection holds a slot before the next one is opened.
  // The vector keeps them all open.
  for (size_t i = 0; i < ClientCountServer::kMaxConnections; ++i) {
    open.push_back(std::make_unique<LineClient>(path));
    std::string line;
    ASSERT_TRUE(open.back()->Send("GET\n"));
    ASSERT_TRUE(open.back()->ReadLine(line));  // accepted and served
  }
  LineClient extra(path);
  // The result is ignored because the server may already have closed the connection.
  extra.Send("GET\n");
  EXPECT_TRUE(extra.SeesEnd());
  open.pop_back();
  // The slot is free only once the server has seen the close. Until then Get returns "(none)" and
  // the wait goes on.
  EXPECT_TRUE(svctest::waitUntil([&] { return Get() == "0"; }));
}

TEST_F(ClientCountServerTest, ASecondServerDoesNotTakeALivePath) {
  CServiceModule other;
  ClientCountServer second(other);
  // A live path must be refused without removing its socket file; the Get below shows that the
  // first server still answers there.
  EXPECT_EQ(second.Start(path), EADDRINUSE);
  EXPECT_EQ(Get(), "0");
}

TEST_F(ClientCountServerTest, AStaleSocketFileIsReplaced) {
  // Frees the path so that the bind below can create its own file there.
  server.Stop();
  // A socket file nobody listens on, as a crashed process leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Bound but never set to listen, and closing the descriptor leaves the file behind, so a
  // connection to it finds no one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_EQ(server.Start(path), 0);
  EXPECT_EQ(Get(), "0");
}

TEST_F(ClientCountServerTest, SomethingElseAtThePathIsLeftAlone) {
  ClientCountServer second(module);
  const std::string file = root.path() + "/plain-file";
  { std::ofstream(file) << "x"; }
  // Only a socket may be replaced: for a plain file Start reports EEXIST, and the content check
  // shows that it was neither removed nor emptied.
  EXPECT_EQ(second.Start(file), EEXIST);
  EXPECT_EQ(svctest::readText(file), "x");
}
