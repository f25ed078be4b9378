// Test support for the server core: a state root with the settings a server needs,
// free ports, a recording host, a server run from start-up to shutdown and a discovery
// client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IZLControl.h"
#include "RecordingHost.h"
#include "Registry.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Sync.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempStateRoot.h"
#include "server/MainClass.h"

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

using plat::testing::freePort;

// The vault control module as an installation registers it (the registry entries its
// self-registration writes for the class the server creates).
inline void registerVaultControl() {
  plat::registerInprocServer(CLSID_ZLControl, "ZLControl Class", std::string(CV_BIN_DIR) + "/libZLControlService.so",
                             "ZLControlService.ZLControl.1", "Apartment");
}

// The keys a server checks for at start-up, and a port.
inline void writeServerSettings(uint16_t port) {
  registerVaultControl();
  for (const char* sub : {"", "\\CanCreate", "\\CanAttachTo", "\\VelloranUsers", "\\Computers", "\\Vaults"})
    createKey(kServer + sub);
  setDword(kServer, "ServerPort", port);
  setDword(kServer, "ListenThreads", 2);
}

// Runs one server on its own object from start-up to shutdown: its loop runs on a thread
// of its own from a successful start-up until stop() or the object's end.
class RunningServer {
 public:
  // The port comes from the settings the test wrote.
  RunningServer() {
    result_ = main_.mhStartup();
    if (result_ == S_OK) loop_ = plat::ThreadHandle::start([this] { main_.mvRunServer(); });
  }
  ~RunningServer() { stop(); }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    main_.mvStop();
    if (loop_) loop_->wait(20000);
  }
  HRESULT result() const { return result_; }
  MainClass& main() { return main_; }

 private:
  MainClass main_;
  HRESULT result_ = E_FAIL;
  std::shared_ptr<plat::ThreadHandle> loop_;
  bool stopped_ = false;
};

// Sends one datagram of `size` bytes (kind byte 3 and vault id given) to 127.0.0.1:port
// with Python's socket module and returns the reply as hex, or "none" after the wait.
inline std::string discover(uint16_t port, size_t size, int kindByte3 = 8, const std::string& vaultHex = "",
                            double waitSeconds = 2.5) {
  std::string code =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.settimeout(" +
      std::to_string(waitSeconds) +
      ")\n"
      "d=bytearray(" +
      std::to_string(size) +
      ")\n"
      "d[3]=" +
      std::to_string(kindByte3) +
      "\n"
      "v=bytes.fromhex(\"" +
      vaultHex +
      "\")\n"
      "d[4:4+len(v)]=v\n"
      "s.sendto(bytes(d),(\"127.0.0.1\"," +
      std::to_string(port) +
      "))\n"
      "try:\n"
      " r,_=s.recvfrom(2048); sys.stdout.write(r.hex())\n"
      "except socket.timeout:\n"
      " sys.stdout.write(\"none\")\n";
  return plat::testing::pythonOutput(code);
}

}  // namespace servertest
