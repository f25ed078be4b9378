#include "control/ArchiveMove.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "FrameHelpers.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "vaultdb/ArchiveHold.h"

namespace {

constexpr const char* kSource = "SCConnection::mhMoveArchive";
constexpr int kArchiveFolders = 16;
// As the WaitHandler of file requests.
constexpr auto kKeepWaitingPeriod = std::chrono::seconds(5);

uint32_t waitSeconds() {
  // The bound of the wait for running holders (settings::kArchiveMoveWaitSeconds).
  return settings::guiReadMachineDwordOr(settings::kArchiveMoveWaitSeconds);
}

HRESULT moveHeld(IZLArchiveMover& mover, const std::string& vault, int32_t archive, const std::string& destination) {
  plat::ComScope com;
  const uint32_t seconds = waitSeconds();
  ArchiveMoveHold folders;
  // Only this folder is held: requests for the vault's other folders go on meanwhile.
  if (!folders.acquire(vault, seconds * 1000, archive)) {
    gpoGetUserInterface()->mvLogWarning(
        E_KESH_LOCKED,
        "Archive folder " + std::to_string(archive) + " of vault '" + vault +
            "' was not moved: " + gzWhyTheHoldWasNotHad(goArchiveHoldState(vault), seconds) +
            ". Nothing was moved; move it again when they have ended.",
        kSource, kCatServerControl);
    return E_KESH_LOCKED;
  }
  const HRESULT hr = mover.MoveArchiveHeldByServer(vault, archive, destination);
  // The kept roots are read again before any waiting request forms its path. Also after
  // a failure: the registry may name the new folder even when the old one stayed.
  serverSignals().callListeners(kServerEventArchivesMoved, 0);
  if (FAILED(hr)) {
    std::string detail;
    plat::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(detail);
    gpoGetUserInterface()->mvLogError(hr,
                                      "Archive folder " + std::to_string(archive) + " of vault '" + vault +
                                          "' could not be moved to '" + destination + "'." +
                                          (detail.empty() ? std::string() : "\n" + detail),
                                      kSource, kCatServerControl);
  }
  return hr;
}

}  // namespace

HRESULT ghMoveArchiveInServer(IZLControl& control, CWinSocket& socket, const std::string& vault, int32_t archive,
                              const std::string& destination) {
  // Refused before anything waits.
  if (!gbIsValidVaultName(vault) || archive < 0 || archive >= kArchiveFolders) return E_INVALIDARG;
  plat::ComPtr<IZLArchiveMover> mover;
  if (FAILED(control.QueryInterface(IID_OF(IZLArchiveMover), mover.putVoid())) || !mover) return E_NOTIMPL;

  std::future<HRESULT> done =
      std::async(std::launch::async, [&] { return moveHeld(*mover.get(), vault, archive, destination); });
  bool clientGone = false;
  while (done.wait_for(kKeepWaitingPeriod) != std::future_status::ready) {
    if (clientGone) continue;
    try {
      frames::writeInt32(socket, E_ZLC_WAIT, 60, kSource);
    } catch (const CWinSocketException&) {
      // The client is gone; the move goes on to its end all the same (and is audited).
      clientGone = true;
    }
  }
  return done.get();
}

void gvFinishInterruptedArchiveMoves() {
  const char* source = "gvFinishInterruptedArchiveMoves";
  plat::ComScope com;
  plat::ComPtr<IZLControl> control;
  plat::ComPtr<IZLArchiveMover> mover;
  if (FAILED(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL)) || !control ||
      FAILED(control->QueryInterface(IID_OF(IZLArchiveMover), mover.putVoid())) || !mover)
    return;
  std::string report;
  const HRESULT hr = mover->FinishInterruptedMoves(report);
  if (FAILED(hr)) {
    gpoGetUserInterface()->mvLogError(hr, "The archive moves a stop of the server cut off could not be looked at.",
                                      source, kCatStartup);
    return;
  }
  if (report.empty()) return;
  for (const std::string& line : plat::splitLines(report))
    if (!line.empty()) gpoGetUserInterface()->mvLogWarning(hr, line, source, kCatStartup);
  // A request that formed its path before the clean-up names what the table names.
  serverSignals().callListeners(kServerEventArchivesMoved, 0);
}
