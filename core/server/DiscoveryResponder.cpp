/*
 * Answers discovery datagrams on one thread with a 516-byte reply that is filled in once, before
 * the receive loop, and sent unchanged for each accepted request. The socket must be open before
 * the thread starts, because the loop reads from it at once. The loop drains the socket without
 * blocking and polls only when a receive fails. To stop it, the owner signals, waits for the ended
 * event and only then closes the descriptors, since the thread uses both until that event is set.
 */
#include "server/DiscoveryResponder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "ComputerName.h"
#include "Connections.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

constexpr const char* kSource = "DiscoveryResponder::muiRun";

UserInterface* ui() { return gpoGetUserInterface(); }

std::string cut(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) : s; }

// The machine's DNS host name (its first label), else its short name, as UTF-16 units.
std::u16string discoveryHostName() {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so even a
  // truncated name ends in a zero.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    std::string h(host);
    // "srv1.example.org" becomes "srv1"; a name that begins with a dot is kept whole, as cutting
    // it would leave nothing.
    size_t dot = h.find('.');
    if (dot != std::string::npos && dot > 0) h.resize(dot);
    return plat::utf8ToUtf16(h);
  }
  return plat::utf8ToUtf16(ComputerName::gzGetName());
}

}  // namespace

void DiscoveryResponder::mvOpen(const addrinfo& address) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket_ == INVALID_SOCKET)
    throw CWinSocketException(E_ZLC_SOCKET_CANT_CREATE, "Could not create broadcast socket.");
  int one = 1;
  ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket_, address.ai_addr, address.ai_addrlen) != 0) {
    // errno is taken before the message is built, because the calls that build it may change it.
    const int wsa = plat::wsaFromErrno(errno);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_BIND,
                              "Could not bind the discovery socket to UDP " +
                                  CWinSocket::mzEndpointText(address.ai_addr) +
                                  " (the server key's BroadcastPort, else its ServerPort).",
                              {}, wsa);
  }
}

void DiscoveryResponder::mvStart(uint16_t serverPort, const ThreadStarter& start) {
  serverPort_ = serverPort;
  // Reset before the thread exists: done afterwards, it could wipe out the end of a thread that
  // finished at once, and the stop would wait in vain.
  ended_.reset();
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = start([this] { muiRun(); }, "broadcast");
  // A thread that does not run must not hold up the shutdown.
  if (!thread_) ended_.set();
}

void DiscoveryResponder::mvSignalStop() {
  // The event is set before the write, so the thread that the descriptor wakes finds the stop at
  // its next check.
  stop_.set();
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void DiscoveryResponder::mvClose(bool wake) {
  if (socket_ != INVALID_SOCKET) {
    ::close(socket_);
    // Marking the socket as gone makes a second call harmless and keeps a reused descriptor number
    // from being closed.
    socket_ = INVALID_SOCKET;
  }
  if (wake && wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

// Reads the registry anew on each call, so a vault added or removed counts from the next request
// on.
bool DiscoveryResponder::mbServesVault(const GUID& vaultId) {
  Registry vaults;
  if (!vaults.mbOpen(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ)) return false;
  std::string name;
  for (DWORD i = 0; vaults.mbEnumKey(i, &name); ++i) {
    const std::optional<std::string> text = settings::goReadMachineString(settings::kVaultID, 0, name);
    GUID id;
    if (!text || text->size() != 36) continue;  // only the bare form parses; a braced one never matches
    if (!plat::guidFromString(*text, id) || !(id == vaultId)) continue;
    // A vault whose install has not ended is not served yet, nor one under removal: it is
    // not offered either.
    return !settings::goReadMachineString(settings::kInstallPending, 0, name) &&
           !settings::goReadMachineString(settings::kRemovePending, 0, name);
  }
  return false;
}

uint32_t DiscoveryResponder::muiRun() {
  try {
    uint8_t reply[516] = {0};
    uint32_t kind = 0x22020002;
    std::memcpy(reply, &kind, 4);
    // Low byte first: port 3030 (0x0BD6) is sent as D6 0B.
    reply[4] = static_cast<uint8_t>(serverPort_ & 0xFF);
    reply[5] = static_cast<uint8_t>(serverPort_ >> 8);
    std::u16string host = discoveryHostName();
    // At most 200 units fill bytes 6 to 405, so bytes 406 and 407 stay zero and end the name
    // before the load at 408.
    for (size_t i = 0; i < host.size() && i < 200; ++i) {
      reply[6 + 2 * i] = static_cast<uint8_t>(host[i] & 0xFF);
      reply[7 + 2 * i] = static_cast<uint8_t>(host[i] >> 8);
    }
    uint32_t load = static_cast<uint32_t>(Connections::mpoGetInstance()->miGetCount()) * 100u;
    std::memcpy(reply + 408, &load, 4);

    for (;;) {
      uint8_t request[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      // MSG_TRUNC gives the datagram's real length, so 513 bytes are not taken for 512.
      ssize_t n = ::recvfrom(socket_, request, sizeof request, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n == 512) {
        if (request[3] < 8) continue;
        static const uint8_t zero[16] = {0};
        // A request whose identifier is all zeros names no vault and is answered without the
        // look-up.
        if (std::memcmp(request + 4, zero, 16) != 0) {
          GUID id;
          std::memcpy(&id, request + 4, 16);
          if (!mbServesVault(id)) continue;
        }
        ::sendto(socket_, reply, sizeof reply, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
        // Checked here too, because a steady flow of answered requests never reaches the poll
        // below.
        if (stop_.wait(0) == WAIT_OBJECT_0 || socket_ == INVALID_SOCKET) break;
        continue;
      }
      // Datagrams of another size are dropped; zero is an empty datagram, not the end of a stream.
      if (n >= 0) continue;
      int err = errno;
      if (err == EBADF || err == ENOTSOCK || err == ESHUTDOWN)
        throw CWinSocketException(E_ZLC_SOCKET_CANT_RECEIVE, "Unrecoverable broadcast error.");
      // Nothing waiting: wait for a datagram or the server's stop (its wake descriptor),
      // without a time-out; without a wake descriptor the stop event is looked at every
      // 250 ms.
      pollfd pfd[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(pfd, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 250);
      if (stop_.wait(0) == WAIT_OBJECT_0 || socket_ == INVALID_SOCKET) break;
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction(kSource);
    // The text is cut before the last sentence is added, so a long error cannot push that sentence
    // out.
    ui()->mvLogError(e.mhGetCode(), cut(e.mzGetErrorText()) + "\nBroadcast disabled.", e.mzGetFunction(), kCatNone);
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.\nBroadcast disabled.", kSource, kCatNone);
  }
  // Reached after a caught exception as well, so that the server's stop does not sit out its time
  // limit for this thread.
  ended_.set();
  return 0;
}
