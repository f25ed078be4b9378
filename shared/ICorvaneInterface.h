// The host callback interface: the service program implements it and hands it to the
// server library, which sends every message and the connected-client count through it.
#pragma once

#include <string>

#include "platform/Com.h"
#include "platform/Types.h"

struct ICorvaneInterface : IUnknown {
  // The number of connected clients changed.
  virtual HRESULT SetConnectedClients(int32_t count) = 0;
  virtual HRESULT LogInformation(const std::string& message, const std::string& source, HRESULT code,
                                 WORD category) = 0;
  virtual HRESULT LogError(HRESULT code, const std::string& message, const std::string& source, WORD category) = 0;
  virtual HRESULT LogWarning(HRESULT code, const std::string& message, const std::string& source, WORD category) = 0;
};
PLAT_DECLARE_IID(ICorvaneInterface, 0x6F1C2B7A, 0x3D4E, 0x4A51, 0x9C, 0x0B, 0x5E, 0x21, 0x7A, 0x44, 0xC8, 0x13);

// Event-log categories of the server's messages.
enum LogCategory : WORD {
  kCatNone = 0,
  kCatStartup = 1,
  kCatShutdown = 2,
  kCatFileOperation = 3,
  kCatAuthentication = 4,
  kCatReplication = 5,
  kCatUserManagement = 6,
  kCatNotification = 7,
  kCatBackup = 8,
  kCatServerControl = 9,
  kCatColdStorage = 10,
  kCatDirectorySync = 11,
};

// The entry points of the server library, bound by name by the service program.
extern "C" {
using ghInitializeServerFn = HRESULT (*)(ICorvaneInterface* host);
using ghStartServerFn = HRESULT (*)(ICorvaneInterface* host);
using ghStartServerExFn = HRESULT (*)();
using ghStopServerFn = HRESULT (*)();
using ghSettingsChangedFn = HRESULT (*)();
}
