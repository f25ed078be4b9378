// Test support for the server core: a state root with the settings a server needs,
// free ports, a recording host and a discovery client.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "MainClass.h"
#include "RecordingHost.h"
#include "Registry.h"
#include "UserInterface.h"
#include "platform/testing/TempStateRoot.h"

namespace servertest {

inline const std::string kServer = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

inline void createKey(const std::string& path) {
  Registry r;
  r.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS);
}

inline void setDword(const std::string& path, const char* name, DWORD v) {
  Registry r;
  r.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS);
  r.mbSetDword(name, v);
}

inline void setRaw(const std::string& path, const char* name, DWORD type, std::vector<uint8_t> bytes) {
  Registry r;
  r.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS);
  RegSetValueEx(r.hKey, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// A port that is free on both address families right now.
inline uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin6_port);
    ::close(s);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(port);
    bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(u);
    if (udpFree && port != 0) return port;
  }
  return 0;
}

// The keys a server checks for at start-up, and a port.
inline void writeServerSettings(uint16_t port) {
  for (const char* sub : {"", "\\CanCreate", "\\CanAttachTo", "\\VelloranUsers", "\\Computers", "\\Vaults"})
    createKey(kServer + sub);
  setDword(kServer, "ServerPort", port);
  setDword(kServer, "ListenThreads", 2);
}

// Sends one datagram of `size` bytes (kind byte 3 and vault id given) to 127.0.0.1:port
// with Python's socket module and returns the reply as hex, or "none" after the wait.
inline std::string discover(uint16_t port, size_t size, int kindByte3 = 8, const std::string& vaultHex = "",
                            double waitSeconds = 2.5) {
  std::string code =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.settimeout(" + std::to_string(waitSeconds) + ")\n"
      "d=bytearray(" + std::to_string(size) + ")\n"
      "d[3]=" + std::to_string(kindByte3) + "\n"
      "v=bytes.fromhex(\"" + vaultHex + "\")\n"
      "d[4:4+len(v)]=v\n"
      "s.sendto(bytes(d),(\"127.0.0.1\"," + std::to_string(port) + "))\n"
      "try:\n"
      " r,_=s.recvfrom(2048); sys.stdout.write(r.hex())\n"
      "except socket.timeout:\n"
      " sys.stdout.write(\"none\")\n";
  FILE* p = popen(("python3 -c '" + code + "'").c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace servertest
