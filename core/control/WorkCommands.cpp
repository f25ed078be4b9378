// The works commands of the control connection (WorkCommands.h).
#include "control/WorkCommands.h"

#include "ControlArguments.h"
#include "Operations.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "works/WorkRegistry.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

// A COM failure of a handler that logs it before answering with its code.
HRESULT logged(const plat::ComError& e, const char* handler) {
  ui()->mvLogError(e.Error(), e.Description(), std::string("SCConnection::") + handler, kCatServerControl);
  return e.Error();
}

}  // namespace

HRESULT WorkCommands::ghRun(ControlConversation&, int32_t code, Blob& args, Blob& reply) {
  WorkRegistry* works = gpoGetWorkExecutor();
  const char* handler = "mhGetWorkIDs";
  try {
    switch (code) {
      case Op_SCUpgradeVault: {
        handler = "mhUpgradeVault";
        const GUID vaultId = controlargs::gDecode<controlargs::UpgradeVault>(args).vault;
        reply << static_cast<int32_t>(works->mlStartWork(gpoMakeVaultUpgrade(vaultId), 0, "Upgrading"));
        return S_OK;
      }
      case Op_SCGetWorkIDs: {
        const int32_t mask = controlargs::gDecode<controlargs::WorkStates>(args).mask;
        std::vector<long> ids;
        works->mvGetWorkIDs(mask, ids);
        for (long id : ids) {
          WorkDataRecord data;
          // A work deleted since the list was taken is left out.
          try {
            works->mvGetWorkData(id, data);
          } catch (const plat::ComError&) {
            continue;
          }
          if (!data.name.empty()) reply << static_cast<int32_t>(id);
        }
        return S_OK;
      }
      case Op_SCGetWorkData: {
        handler = "mhGetWorkData";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        WorkDataRecord data;
        works->mvGetWorkData(id, data);
        reply << data.name << data.message << data.state << data.flags << data.reserved << data.log << data.progress
              << data.progressText << data.secondNumber << data.secondText;
        return S_OK;
      }
      case Op_SCCancelWork: {
        handler = "mhCancelWork";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mvCancelWork(id);
        return S_OK;
      }
      case Op_SCDeleteWork: {
        handler = "mhDeleteWork";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mbDeleteWork(id);
        return S_OK;
      }
      case Op_SCGetResolveData: {
        handler = "mhGetResolveData";
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mvGetResolveData(id, reply);
        return S_OK;
      }
      default: {
        handler = "mhSetResolveData";
        // The id heads controlargs::ResolveAnswer; the work reads its kind and answer.
        const int32_t id = controlargs::gDecode<controlargs::WorkId>(args).id;
        works->mvSetResolveData(id, args);
        return S_OK;
      }
    }
  } catch (const plat::ComError& e) {
    return logged(e, handler);
  }
}
