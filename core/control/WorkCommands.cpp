// The works commands of the control connection (WorkCommands.h): one small step per
// command, found by its code.
#include "control/WorkCommands.h"

#include <iterator>
#include <vector>

#include "ControlArguments.h"
#include "Operations.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "works/WorkRegistry.h"

namespace {

void upgradeVault(WorkRegistry& works, Blob& args, Blob& reply) {
  const GUID vaultId = controlargs::gDecode<controlargs::UpgradeVault>(args).vault;
  reply << static_cast<int32_t>(works.mlStartWork(gpoMakeVaultUpgrade(vaultId), 0, "Upgrading"));
}

void getWorkIds(WorkRegistry& works, Blob& args, Blob& reply) {
  const int32_t mask = controlargs::gDecode<controlargs::WorkStates>(args).mask;
  std::vector<long> ids;
  works.mvGetWorkIDs(mask, ids);
  for (long id : ids) {
    WorkDataRecord data;
    // A work deleted since the list was taken is left out.
    try {
      works.mvGetWorkData(id, data);
    } catch (const plat::ComError&) {
      continue;
    }
    if (!data.name.empty()) reply << static_cast<int32_t>(id);
  }
}

void getWorkData(WorkRegistry& works, Blob& args, Blob& reply) {
  const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
  WorkDataRecord data;
  works.mvGetWorkData(id, data);
  reply << data.name << data.message << data.state << data.flags << data.reserved << data.log << data.progress
        << data.progressText << data.secondNumber << data.secondText;
}

void cancelWork(WorkRegistry& works, Blob& args, Blob&) {
  works.mvCancelWork(controlargs::gDecode<controlargs::WorkId>(args).id);
}

void deleteWork(WorkRegistry& works, Blob& args, Blob&) {
  works.mbDeleteWork(controlargs::gDecode<controlargs::WorkId>(args).id);
}

void getResolveData(WorkRegistry& works, Blob& args, Blob& reply) {
  works.mvGetResolveData(controlargs::gDecode<controlargs::WorkId>(args).id, reply);
}

void setResolveData(WorkRegistry& works, Blob& args, Blob&) {
  // The id heads controlargs::ResolveAnswer; the work reads its kind and answer.
  const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
  works.mvSetResolveData(id, args);
}

// A command's step and the routine its failure is logged under.
struct WorkStep {
  int32_t code;
  const char* routine;
  void (*run)(WorkRegistry& works, Blob& args, Blob& reply);
};

constexpr WorkStep kSteps[] = {
    {Op_SCUpgradeVault, "SCConnection::mhUpgradeVault", &upgradeVault},
    {Op_SCGetWorkIDs, "SCConnection::mhGetWorkIDs", &getWorkIds},
    {Op_SCGetWorkData, "SCConnection::mhGetWorkData", &getWorkData},
    {Op_SCCancelWork, "SCConnection::mhCancelWork", &cancelWork},
    {Op_SCDeleteWork, "SCConnection::mhDeleteWork", &deleteWork},
    {Op_SCGetResolveData, "SCConnection::mhGetResolveData", &getResolveData},
    {Op_SCSetResolveData, "SCConnection::mhSetResolveData", &setResolveData},
};

}  // namespace

HRESULT WorkCommands::ghRun(ControlConversation&, int32_t code, Blob& args, Blob& reply) {
  // The last step answers every code the others do not (ControlHandlers.cpp gives this
  // handler the works commands only).
  const WorkStep* step = &kSteps[std::size(kSteps) - 1];
  for (const WorkStep& s : kSteps)
    if (s.code == code) step = &s;
  try {
    step->run(*gpoGetWorkExecutor(), args, reply);
    return S_OK;
  } catch (const plat::ComError& e) {
    // A COM failure is logged before the command answers with its code.
    gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), step->routine, kCatServerControl);
    return e.Error();
  }
}
