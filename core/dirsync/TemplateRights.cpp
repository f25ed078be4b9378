/*
 * Gives a vault user in memory its starting rights, taken from a template user's record. Each list
 * of the template is walked and its entries are added to the new user one by one, while system
 * permissions and the settings map are set as a whole at the end. The default file permissions are
 * not in that record and take a database read by the template's id.
 */
#include "dirsync/TemplateRights.h"

#include "dirsync/CardMapping.h"
#include "platform/ResultCodes.h"
#include "querrow/SpDocument.h"

namespace {

// GetNext hands out the current item and moves the position on, so an empty list never calls f.
template <class T, class F>
void each(const Lst<T>& list, F f) {
  for (LstPosition p = list.GetHeadPosition(); p;) f(list.GetNext(p));
}

}  // namespace

void gvCopyTemplatePermissions(SpUmUser& user, const SpUmUser* t, SpMgrPtr session) {
  // Leaves before the first use of t. The default warnings belong to this branch alone: a template
  // without block warnings gives the user none.
  if (!t) {
    for (const SpBlockWarning& w : kDefaultBlockWarnings) user.mvAddBlockWarning(w, true);
    return;
  }
  each(t->moGetMemberships(), [&](const SpUmUser::Membership& m) {
    user.mvAddMembership(m.miGroupId, m.moGroupName, m.miValue, m.mbFlag, true);
  });
  each(t->moGetFolderRights(),
       [&](const SpFolderRight& r) { user.mvAddFolderRights(r.miFolderId, r.moPath, r.miRights, true); });
  each(t->moGetStatusRights(),
       [&](const SpStateRight& r) { user.mvSetStatusRights(r.miStateId, r.moState, r.miRights, true); });
  each(t->moGetTransitionRights(), [&](const SpTransitionRight& r) {
    user.mvSetTransitionRights(r.miTransitionId, r.miStateId, r.miRights, true);
  });
  each(t->moGetBlockWarnings(), [&](const SpBlockWarning& w) { user.mvAddBlockWarning(w, true); });
  each(t->moGetSearchCardRights(),
       [&](const SpFlagRight& r) { user.mvSetSearchCardRights(r.miId, r.moText, r.mbGranted, true); });
  each(t->moGetBOMRights(),
       [&](const SpBOMRight& r) { user.mvSetBOMRights(r.miId, r.moText, r.miValue1, r.miValue2, true); });
  each(t->moGetTemplateRights(),
       [&](const SpFlagRight& r) { user.mvSetTemplateRights(r.miId, r.moText, r.mbGranted, true); });
  each(t->moGetTaskRights(), [&](const SpFlagRight& r) { user.mvSetTaskRights(r.miId, r.moText, r.mbGranted, true); });
  each(t->moGetFolderCacheOptions(),
       [&](const SpFolderOption& o) { user.mvAddFolderCacheOption(o.miFolderId, o.moPath, o.miValue, true); });
  each(t->moGetFolderCopyTreeOptions(),
       [&](const SpFolderOption& o) { user.mvAddFolderCopyTreeOption(o.miFolderId, o.moPath, o.miValue, true); });
  each(t->moGetCustomColumnSets(), [&](const SpColumnSet& c) { user.mvAddCustomColumnSet(c.miId, c.mbFlag, true); });
  each(t->moGetFolderBranchOptions(),
       [&](const SpFolderOption& o) { user.mvAddFolderBranchOption(o.miFolderId, o.moPath, o.miValue, true); });
  // A caller may pass a null session; this read is then left out and the copy goes on with the
  // steps below.
  if (session) {
    Lst<int32_t> permissions;
    if (SpDocument(*session.get()).mhGetDefaultFilePermissions(t->miGetId(), permissions) == S_OK)
      each(permissions, [&](int32_t p) { user.mvAddDefaultFilePermission(p, true); });
  }
  // These two calls hand over the template's whole list and map, unlike the entry-by-entry
  // additions above.
  user.mvSetSystemPermissions(t->moGetSystemPermissions(), true);
  user.mvSetSettingsVarMap(t->moGetSettingsVarMap(), true);
}
