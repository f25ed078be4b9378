/*
 * Turns an agent's typed lists into one flat vector of RightRow and back, and keeps that vector in
 * cv_agent_rights. On a save, rightRows flattens the agent and writeRightRows replaces its rows in
 * the table; on a load, readRightRows fetches them and applyRightRows feeds them to an agent. Both
 * conversions must agree on what the keys and the text mean for a kind, so a change to one needs
 * the matching change in the other. The table functions keep no state of their own and work on the
 * caller's session.
 */
#include "AgentRows.h"

#include "RowValues.h"

namespace querrow::detail {

namespace {

// Keys and text that a list has no use for stay 0 and empty, so entries of every kind fit the same
// table columns.
RightRow row(RightKind kind, int key1, int key2 = 0, int key3 = 0, std::string text = {}) {
  return {kind, key1, key2, key3, std::move(text)};
}

}  // namespace

std::vector<RightRow> rightRows(const SpUmAgent& a) {
  std::vector<RightRow> rows;
  // GetNext moves p on to the next entry, so the loop has no step of its own and ends once p turns
  // null.
  auto each = [](const auto& list, auto f) {
    for (LstPosition p = list.GetHeadPosition(); p;) f(list.GetNext(p));
  };
  each(a.moGetSystemPermissions(), [&](int32_t v) { rows.push_back(row(RightKind::SystemPermission, v)); });
  each(a.moGetFolderRights(), [&](const SpFolderRight& r) {
    rows.push_back(row(RightKind::FolderRight, r.miFolderId, r.miRights, 0, r.moPath.str()));
  });
  each(a.moGetStatusRights(), [&](const SpStateRight& r) {
    rows.push_back(row(RightKind::StateRight, r.miStateId, r.miRights, 0, r.moState.str()));
  });
  // A transition needs two ids, so its rights move to key3, while folder and state rights sit in
  // key2.
  each(a.moGetTransitionRights(), [&](const SpTransitionRight& r) {
    rows.push_back(row(RightKind::TransitionRight, r.miTransitionId, r.miStateId, r.miRights));
  });
  each(a.moGetBlockWarnings(),
       [&](const SpBlockWarning& w) { rows.push_back(row(RightKind::BlockWarning, w.miWarning, w.miOperation)); });
  // Serves the three lists of SpFlagRight. The granted flag is stored as 1 or 0 in key2, and
  // applyRightRows reads it back with a test against 0.
  auto flags = [&](RightKind kind, const Lst<SpFlagRight>& list) {
    each(list,
         [&](const SpFlagRight& r) { rows.push_back(row(kind, r.miId, r.mbGranted ? 1 : 0, 0, r.moText.str())); });
  };
  flags(RightKind::SearchCardRight, a.moGetSearchCardRights());
  each(a.moGetBOMRights(), [&](const SpBOMRight& r) {
    rows.push_back(row(RightKind::BOMRight, r.miId, r.miValue1, r.miValue2, r.moText.str()));
  });
  flags(RightKind::TemplateRight, a.moGetTemplateRights());
  flags(RightKind::TaskRight, a.moGetTaskRights());
  auto options = [&](RightKind kind, const Lst<SpFolderOption>& list) {
    each(list, [&](const SpFolderOption& o) { rows.push_back(row(kind, o.miFolderId, o.miValue, 0, o.moPath.str())); });
  };
  options(RightKind::FolderCacheOption, a.moGetFolderCacheOptions());
  options(RightKind::FolderCopyTreeOption, a.moGetFolderCopyTreeOptions());
  options(RightKind::FolderBranchOption, a.moGetFolderBranchOptions());
  each(a.moGetCustomColumnSets(),
       [&](const SpColumnSet& c) { rows.push_back(row(RightKind::ColumnSet, c.miId, c.mbFlag ? 1 : 0)); });
  each(a.moGetDefaultFilePermissions(), [&](int32_t v) { rows.push_back(row(RightKind::DefaultFilePermission, v)); });
  return rows;
}

// Nothing here empties the agent's lists first, apart from the system permissions, which are set
// as a whole. fillAgent calls it on an agent it has just been given newly built.
void applyRightRows(SpUmAgent& a, const std::vector<RightRow>& rows) {
  Lst<int32_t> system;
  for (const RightRow& r : rows) {
    // A kind without a case is passed over silently, so a new list needs a case here as well as
    // its rows in rightRows.
    switch (r.kind) {
      case RightKind::SystemPermission:
        system.AddTail(r.key1);
        break;
      case RightKind::FolderRight:
        a.mvAddFolderRights(r.key1, r.text, r.key2, false);
        break;
      case RightKind::StateRight:
        a.mvSetStatusRights(r.key1, r.text, r.key2, false);
        break;
      case RightKind::TransitionRight:
        a.mvSetTransitionRights(r.key1, r.key2, r.key3, false);
        break;
      case RightKind::BlockWarning:
        a.mvAddBlockWarning({r.key1, r.key2}, false);
        break;
      case RightKind::SearchCardRight:
        a.mvSetSearchCardRights(r.key1, r.text, r.key2 != 0, false);
        break;
      case RightKind::BOMRight:
        a.mvSetBOMRights(r.key1, r.text, r.key2, r.key3, false);
        break;
      case RightKind::TemplateRight:
        a.mvSetTemplateRights(r.key1, r.text, r.key2 != 0, false);
        break;
      case RightKind::TaskRight:
        a.mvSetTaskRights(r.key1, r.text, r.key2 != 0, false);
        break;
      case RightKind::FolderCacheOption:
        a.mvAddFolderCacheOption(r.key1, r.text, r.key2, false);
        break;
      case RightKind::FolderCopyTreeOption:
        a.mvAddFolderCopyTreeOption(r.key1, r.text, r.key2, false);
        break;
      case RightKind::FolderBranchOption:
        a.mvAddFolderBranchOption(r.key1, r.text, r.key2, false);
        break;
      case RightKind::ColumnSet:
        a.mvAddCustomColumnSet(r.key1, r.key2 != 0, false);
        break;
      case RightKind::DefaultFilePermission:
        a.mvAddDefaultFilePermission(r.key1, false);
        break;
    }
  }
  // The setter takes the complete list, hence the collecting above. It also runs when there were
  // no such rows, and then sets an empty list.
  a.mvSetSystemPermissions(system, false);
}

void writeRightRows(soci::session& s, int agentId, const std::vector<RightRow>& rows) {
  int agent = agentId;
  // Removing the old rows first drops entries the agent no longer has; with an empty vector the
  // agent ends up with no rows.
  s << "DELETE FROM cv_agent_rights WHERE agent_id = :a", soci::use(agent);
  int seq = 0;
  for (const RightRow& r : rows) {
    // The number runs on across kinds instead of restarting: two system permissions and one folder
    // right get 1, 2 and 3. Within a kind it still rises in list order, which is what the ordering
    // in readRightRows relies on.
    int kind = static_cast<int>(r.kind), k1 = r.key1, k2 = r.key2, k3 = r.key3, n = ++seq;
    std::string text = r.text;
    s << "INSERT INTO cv_agent_rights (agent_id, kind, seq, key1, key2, key3, text)"
         " VALUES (:a, :kind, :seq, :k1, :k2, :k3, :t)",
        soci::use(agent), soci::use(kind), soci::use(n), soci::use(k1), soci::use(k2), soci::use(k3), soci::use(text);
  }
}

std::vector<RightRow> readRightRows(soci::session& s, int agentId) {
  int agent = agentId;
  soci::rowset<soci::row> rows = (s.prepare << "SELECT kind, key1, key2, key3, text FROM cv_agent_rights"
                                               " WHERE agent_id = :a ORDER BY kind, seq",
                                  soci::use(agent));
  std::vector<RightRow> out;
  for (const soci::row& r : rows)
    out.push_back({static_cast<RightKind>(rowInt(r, 0)), static_cast<int>(rowInt(r, 1)), static_cast<int>(rowInt(r, 2)),
                   static_cast<int>(rowInt(r, 3)), rowText(r, 4)});
  return out;
}

}  // namespace querrow::detail
