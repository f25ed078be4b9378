// How an agent's lists are kept in cv_agent_rights: one row per entry, `kind` naming
// the list and `seq` the entry's place in it. The kind numbers are stored: never
// renumber them.
#pragma once

#include <soci/soci.h>

#include <string>
#include <vector>

#include "querrow/SpUserRecords.h"

namespace querrow::detail {

enum class RightKind : int {
  SystemPermission = 1,       // key1 permission
  FolderRight = 2,            // key1 folder, key2 rights, text path
  StateRight = 3,             // key1 state, key2 rights, text state
  TransitionRight = 4,        // key1 transition, key2 state, key3 rights
  BlockWarning = 5,           // key1 warning, key2 operation
  SearchCardRight = 6,        // key1 id, key2 granted, text
  BOMRight = 7,               // key1 id, key2 value1, key3 value2, text
  TemplateRight = 8,          // key1 id, key2 granted, text
  TaskRight = 9,              // key1 id, key2 granted, text
  FolderCacheOption = 10,     // key1 folder, key2 value, text path
  FolderCopyTreeOption = 11,  // key1 folder, key2 value, text path
  FolderBranchOption = 12,    // key1 folder, key2 value, text path
  ColumnSet = 13,             // key1 id, key2 flag
  DefaultFilePermission = 14  // key1 permission
};

struct RightRow {
  RightKind kind;
  int key1 = 0, key2 = 0, key3 = 0;
  std::string text;
};

// The rows of the agent's lists, in kind and list order.
std::vector<RightRow> rightRows(const SpUmAgent& agent);
// Rebuilds the agent's lists from rows in kind and list order (not marking it).
void applyRightRows(SpUmAgent& agent, const std::vector<RightRow>& rows);

// Replaces the agent's rows by `rows`.
void writeRightRows(soci::session& s, int agentId, const std::vector<RightRow>& rows);
std::vector<RightRow> readRightRows(soci::session& s, int agentId);

}  // namespace querrow::detail
