// The client-count interfaces of the service program: a client reads the number of
// connected clients through IArchiveService and registers one ICVCallback that is told
// of every change. Other processes reach them through the client-count socket
// (ClientCountServer); inside the process they are plain objects.
#pragma once

#include <cstdint>

#include "platform/Com.h"
#include "platform/Types.h"

struct ICVCallback : IUnknown {
  // The number of connected clients changed.
  virtual HRESULT SetConnectedClients(int32_t lClientCount) = 0;
};
PLAT_DECLARE_IID(ICVCallback, 0x2F8F84EF, 0xFBCC, 0x44FA, 0x9E, 0x03, 0x7B, 0xF5, 0xB3, 0x1C, 0x41, 0x82);

struct IArchiveService : IUnknown {
  // The last count the server reported (0 before the first report).
  virtual HRESULT GetConnectedClients(int32_t* plClientCount) = 0;
  // Keeps the callback (one reference), releasing one kept before.
  virtual HRESULT ConnectInterface(ICVCallback* poCallback) = 0;
  // Releases the kept callback.
  virtual HRESULT ReleaseInterface() = 0;
};
PLAT_DECLARE_IID(IArchiveService, 0x66422B59, 0xB22B, 0x4901, 0x95, 0xDC, 0x28, 0x9B, 0x7A, 0x86, 0x0D, 0x96);

// Class identifiers.
inline constexpr CLSID CLSID_ArchiveService{
    0xA11DAAAC, 0x102B, 0x4B7F, {0xA4, 0xD7, 0xC4, 0x99, 0x4E, 0xBB, 0x02, 0xFD}};
inline constexpr CLSID CLSID_CVCallback{0x415D9D5A, 0x5D3C, 0x4651, {0xAE, 0x57, 0x6E, 0x90, 0x68, 0xAD, 0xE2, 0xC5}};
// The type library the class entries name, and the program's AppID.
inline constexpr GUID LIBID_CORVANESERVICELib{
    0xBCD97015, 0x1ECE, 0x4A7F, {0xB3, 0x65, 0xAA, 0x98, 0x5F, 0x82, 0x6E, 0xC6}};
inline constexpr GUID APPID_CorvaneService{
    0x6C620FE7, 0x66C1, 0x4113, {0xAF, 0xD5, 0xCA, 0x46, 0xE6, 0x88, 0xE7, 0xB6}};
