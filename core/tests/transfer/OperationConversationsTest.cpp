// What the server does after each kind of operation, against the operation's row of
// facts (OperationFacts.h): whether the operation moves a file on the data socket, how
// long the server keeps the conversation open for a next request (keep-alive), and
// whether it keeps the data socket for it. The clients keep both of their sockets open
// whatever the operation (their keepSockets hooks), so what is seen is the server's
// doing alone: the moment it closes each socket.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <vector>

#include "LoginClient.h"
#include "OperationFacts.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSink;
using cvclient::LocalSource;
using cvclient::LoginClient;

class OperationConversations : public TransferTest {
 protected:
  // The vault's connect type, which the connect-type request answers.
  void configure() override {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "ConnectType", 7),
              ERROR_SUCCESS);
  }
};

// Milliseconds from the call until the server closed each socket (a read finds the end
// of the stream, or fails); -1 for one still open after `limitMs`. A socket on which
// bytes arrive instead counts as closed at -2 (the server must say nothing more).
std::vector<int64_t> closingTimes(const std::vector<SOCKET>& sockets, int64_t limitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::vector<int64_t> at(sockets.size(), -1);
  for (;;) {
    std::vector<pollfd> open;
    std::vector<size_t> which;
    for (size_t i = 0; i < sockets.size(); ++i)
      if (at[i] == -1) {
        open.push_back(pollfd{sockets[i], POLLIN | POLLRDHUP, 0});
        which.push_back(i);
      }
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (open.empty() || elapsed >= limitMs) return at;
    if (::poll(open.data(), open.size(), static_cast<int>(limitMs - elapsed)) <= 0) continue;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    for (size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents == 0) continue;
      char byte = 0;
      const ssize_t n = ::recv(open[k].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      at[which[k]] = n > 0 ? -2 : now;
    }
  }
}

// One operation of the table of cases: what it runs on a client that keeps its sockets
// (`file` for file operations, else `login`), and the file bytes it moves (-1: none).
struct Case {
  const char* what;
  int32_t op;
  int32_t archiveType;
  int64_t bytes;
  std::function<HRESULT(FileClient&, LoginClient&)> run;
};

TEST_P(OperationConversations, DataSocketAndKeepAliveAreTheTablesFacts) {
  const int32_t doc = 41;
  const int32_t addIn = 42;
  const Bytes v1 = pattern(3000, 1);
  const Bytes v2 = pattern(7000, 2);
  const Bytes v2b = pattern(4097, 3);
  const std::vector<Case> cases = {
      {"a new document (upload, mode 0)", Op_AddFile, 0, static_cast<int64_t>(v1.size()),
       [&](FileClient& c, LoginClient&) {
         return c.AddFile(request(doc), LocalSource{-1, file(v1), -1});
       }},
      {"a document version (download)", Op_GetFile, 0, static_cast<int64_t>(v1.size()),
       [&](FileClient& c, LoginClient&) {
         cvclient::FileRequest r = request(doc);
         r.revision = 1;
         r.versionUid = 501;
         return c.GetFile(r, LocalSink{-1, outPath()});
       }},
      {"an add-in (upload of another archive type)", Op_AddFile, kArchiveTypeAddIn, static_cast<int64_t>(v1.size()),
       [&](FileClient& c, LoginClient&) {
         return c.AddFile(request(addIn, kArchiveTypeAddIn), LocalSource{-1, file(v1), -1});
       }},
      {"an add-in (download of another archive type)", Op_GetFile, kArchiveTypeAddIn, static_cast<int64_t>(v1.size()),
       [&](FileClient& c, LoginClient&) {
         cvclient::FileRequest r = request(addIn, kArchiveTypeAddIn);
         r.revision = 1;
         return c.GetFile(r, LocalSink{-1, outPath()});
       }},
      {"the connection test (download of another archive type)", Op_GetFile, kArchiveTypeConnectionTest, -1,
       [&](FileClient& c, LoginClient&) { return c.TestConnection(kVault); }},
      {"a new version through the upload worker (upload, mode 1)", Op_PutFile, 0, static_cast<int64_t>(v2.size()),
       [&](FileClient& c, LoginClient&) {
         cvclient::FileRequest r = request(doc);
         r.revision = 1;
         return c.PutFile(r, LocalSource{-1, file(v2), -1});
       }},
      {"a rename (single step)", Op_RenameArchive, 0, -1,
       [&](FileClient& c, LoginClient&) {
         cvclient::FileRequest r = request(doc);
         r.fileName = "renamed.dat";
         return c.RenameArchive(r);
       }},
      {"nothing (single step)", Op_Nothing, 0, -1, [&](FileClient& c, LoginClient&) { return c.Nothing(); }},
      {"a replaced version (upload with payload, mode 1)", Op_ReplaceVersion3, 0, static_cast<int64_t>(v2b.size()),
       [&](FileClient& c, LoginClient&) {
         cvclient::FileRequest r = request(doc);
         r.revision = 2;
         r.payload = cvclient::gaVersionStampPayload({{5, 1}});
         return c.ReplaceVersion3(r, LocalSource{-1, file(v2b), -1});
       }},
      {"the connect type (user request)", Op_GetConnectType, 0, -1,
       [&](FileClient&, LoginClient& l) { return l.GetConnectType(kVault); }},
      {"a posted notice (notification request)", Op_BNAddEvent, 0, -1,
       [&](FileClient&, LoginClient& l) { return l.PostNotice(kVault, 3, 1, 2); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OperationFacts* facts = gpoFindOperationFacts(c.op);
    ASSERT_NE(facts, nullptr);
    FileClient file(options());
    cvclient::FaultHooks keep;
    keep.keepSockets = true;
    file.mvSetFaults(keep);
    LoginClient login(options());
    login.mvSetKeepSockets(true);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(c.run(file, login), S_OK) << file.last().text << login.last().text;
    // The client's own steps after the server's last word (a download flushes the file
    // it wrote, and its folder, before it returns) lie between the server's start of the
    // keep-alive and this moment; on a busy disk they take from a few to over a thousand
    // ms. The request's start is a moment the server's wait cannot have begun before.
    const int64_t requestMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    const bool isFile = facts->kind == OperationKind::File;
    const SOCKET control = isFile ? file.mhControlHandle() : login.mhControlHandle();
    const SOCKET data = isFile ? file.mhDataHandle() : INVALID_SOCKET;
    ASSERT_NE(control, INVALID_SOCKET);

    // Data: the operation moved the file's bytes on a data socket, or needed none.
    if (facts->data == DataFlow::None) {
      EXPECT_EQ(data, INVALID_SOCKET);
    } else {
      ASSERT_NE(data, INVALID_SOCKET);
      if (c.bytes >= 0) {
        EXPECT_EQ(file.last().bytes, c.bytes);
      }
    }

    std::vector<SOCKET> watched{control};
    if (data != INVALID_SOCKET) watched.push_back(data);
    const int64_t keepAliveMs = facts->keepAliveSeconds * 1000;
    const std::vector<int64_t> closed = closingTimes(watched, keepAliveMs + 5000);
    // Keep-alive: the server ends the conversation at once, or after waiting its time
    // for a next request: not before its time from the request's start (50 ms for the
    // server's clock ticks), and within 2 s of its time from the request's end.
    ASSERT_GE(closed[0], 0) << "the server said more, or kept the conversation past its keep-alive";
    if (keepAliveMs == 0) {
      EXPECT_LT(closed[0], 800);
    } else {
      EXPECT_GE(requestMs + closed[0], keepAliveMs - 50)
          << "closed " << closed[0] << " ms after a request of " << requestMs << " ms";
      EXPECT_LT(closed[0], keepAliveMs + 2000);
    }
    // The data socket: kept, it ends with the conversation; else at once. (Without
    // keep-alive the two cannot be told apart.)
    if (data != INVALID_SOCKET && keepAliveMs > 0) {
      ASSERT_GE(closed[1], 0);
      if (gbKeepsDataSocket(*facts, c.archiveType)) {
        EXPECT_GE(closed[1], closed[0] - 100) << "the data socket was not kept";
      } else {
        EXPECT_LT(closed[1], 800) << "the data socket was kept";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Current, OperationConversations, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
