// What the commands say when the peer is not a Corvane server, or when a server ends
// the conversation without a result code. The peer is a second process (python3): one
// that greets like an SSH server, one that reads the request and closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

// A listener on a free loopback port that answers every connection as `mode` says:
// "ssh" sends an OpenSSH greeting first and, as sshd does while it waits for the
// client's own greeting line, reads until the client leaves; "ssh-hangs-up" reads once
// after its greeting, complains and closes, as sshd does on a line it cannot take, so
// that the client's sending may fail before it reads; "close" reads the request and
// closes without a word.
constexpr const char* kPeer = R"(
import socket, sys
mode = sys.argv[1]
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        if mode.startswith('ssh'):
            c.sendall(b'SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n')
        if mode == 'ssh':
            while c.recv(65536):
                pass
        else:
            c.recv(65536)
        if mode == 'ssh-hangs-up':
            c.sendall(b'Invalid SSH identification string.\r\n')
    except OSError:
        pass  # the client left first, or fell silent
    c.close()
)";

class Peer {
 public:
  Peer(const std::string& mode, const std::string& dir) {
    const std::string out = dir + "/peer-" + mode + ".out";
    EXPECT_TRUE(child_.Start("/usr/bin/python3", {"-c", kPeer, mode}, {}, out, dir + "/peer-" + mode + ".err"));
    // Waits for the port the peer prints once it listens.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while ((text.empty() || text.back() != '\n') && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      plat::readFile(out, text);
    }
    port = text.empty() ? 0 : std::stoi(text);
  }
  int port = 0;

 private:
  plat::testing::Child child_;
};

TEST(ToolMessages, APeerThatIsNotAServerOrClosesWithoutACodeIsNamed) {
  plat::testing::TempDir dir;
  Peer ssh("ssh", dir.path()), hangingUp("ssh-hangs-up", dir.path()), closing("close", dir.path());
  ASSERT_GT(ssh.port, 0);
  ASSERT_GT(hangingUp.port, 0);
  ASSERT_GT(closing.port, 0);
  const std::string target = dir.path() + "/keep.txt";
  ASSERT_EQ(plat::writeFileAtomic(target, "kept\n", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  const std::string bin = CV_BIN_DIR;
  struct Case {
    const Peer& peer;
    std::string command;  // after the program's path and the port
    int exitStatus;
    std::vector<std::string> said;
  };
  const std::vector<std::string> notAServer = {"is not a Corvane server", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3",
                                               "--host", "--port"};
  const std::vector<std::string> causes = {"without a result code",
                                           "vault is not served",
                                           "disk is full",
                                           "--old-crypt",
                                           "fetch of the version from another server",
                                           "cvevents"};
  const Case cases[] = {
      {ssh, "cvlogin --vault V identify", 1, notAServer},
      {ssh, "cvfile test --vault V", 1, notAServer},
      {ssh, "cvctl servername", 3, notAServer},
      {hangingUp, "cvctl servername", 3, notAServer},
      {hangingUp, "cvlogin --vault V identify", 1, notAServer},
      {closing, "cvfile get --vault V --file-id 1 --revision 1 --uid 1 " + shellQuoted(target), 1, causes},
      {closing, "cvlogin --vault V identify", 1, causes},
  };
  for (const Case& c : cases) {
    const std::string program = c.command.substr(0, c.command.find(' '));
    const std::string line = shellQuoted(bin + "/" + program) + " --host 127.0.0.1 --port " +
                             std::to_string(c.peer.port) + " --timeout 10" + c.command.substr(program.size());
    std::string output;
    EXPECT_EQ(plat::testing::run(line, &output), c.exitStatus) << c.command << ": " << output;
    for (const std::string& part : c.said)
      EXPECT_NE(output.find(part), std::string::npos) << c.command << ": " << output;
  }
  std::string kept;
  plat::readFile(target, kept);
  EXPECT_EQ(kept, "kept\n");
}

}  // namespace
