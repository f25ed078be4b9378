// The directory synchronisation's settings and property mapping (SpSettings), the
// default file permissions of an agent (SpDocument) and the vault's system files
// (SpSysFile).
#include <algorithm>

#include "AgentRows.h"
#include "RowValues.h"
#include "archive/Procedure.h"
#include "platform/Text.h"
#include "querrow/SpDocument.h"
#include "querrow/SpSettings.h"
#include "querrow/SpSysFile.h"

using querrow::detail::rowInt;
using querrow::detail::rowText;
using querrow::detail::runProcedure;

namespace {

// Checked before a text goes to the database. An embedded NUL is refused separately because it is
// valid UTF-8 and would pass the first test.
bool storable(std::string_view text) { return plat::isValidUtf8(text) && text.find('\0') == std::string_view::npos; }

// The item type of system files (archive type 1, card images, plus one).
constexpr int kSysFileType = 2;
// Compared with the length in UTF-16 units, not bytes. A character outside the basic plane takes
// two units, so 130 of them already reach the limit.
constexpr size_t kMaxSysFileNameChars = 260;

// Accepts a single path component only: the two dot names and both kinds of slash are refused, so
// a stored name cannot lead into another directory by itself.
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !plat::isValidUtf8(name)) return false;
  if (plat::utf16Length(name) > kMaxSysFileNameChars) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII letters are negative. Without the cast 0xC3
    // would be -61, count as less than 0x20 and be refused as a control character.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '/' || c == '\\';
  });
}

}  // namespace

HRESULT SpSettings::mhGetADSettings(std::map<int32_t, std::string>& settings) {
  return runProcedure(mgr_, "mhGetADSettings", [&](soci::session& s) -> HRESULT {
    // Rows are gathered in a local map and moved out at the end, so an error while reading leaves
    // the caller's map as it was.
    std::map<int32_t, std::string> found;
    soci::rowset<soci::row> rows = (s.prepare << "SELECT setting_key, value FROM cv_ad_settings");
    for (const soci::row& r : rows) found[static_cast<int32_t>(rowInt(r, 0))] = rowText(r, 1);
    settings = std::move(found);
    return S_OK;
  });
}

HRESULT SpSettings::mhSetADSettings(const std::map<int32_t, std::string>& settings) {
  // The whole map is checked before the procedure starts, so one bad value refuses the call before
  // the old settings are deleted.
  for (const auto& [key, value] : settings)
    if (!storable(value)) return E_INVALIDARG;
  return runProcedure(mgr_, "mhSetADSettings", [&](soci::session& s) -> HRESULT {
    // The map replaces the stored settings as a whole. A key missing from it is gone afterwards,
    // and an empty map clears the table.
    s << "DELETE FROM cv_ad_settings";
    for (const auto& [key, value] : settings) {
      int k = key;
      std::string v = value;
      s << "INSERT INTO cv_ad_settings (setting_key, value) VALUES (:k, :v)", soci::use(k), soci::use(v);
    }
    return S_OK;
  });
}

HRESULT SpSettings::mhGetADPropertyMapping(Lst<SpPropertyMapping>& mapping) {
  return runProcedure(mgr_, "mhGetADPropertyMapping", [&](soci::session& s) -> HRESULT {
    Lst<SpPropertyMapping> found;
    soci::rowset<soci::row> rows = (s.prepare << "SELECT card_field_label, logical_name, directory_attribute"
                                                 " FROM cv_ad_property_mapping ORDER BY ordinal");
    for (const soci::row& r : rows) found.AddTail({rowText(r, 0), rowText(r, 1), rowText(r, 2)});
    mapping = std::move(found);
    return S_OK;
  });
}

HRESULT SpSettings::mhSetADPropertyMapping(const Lst<SpPropertyMapping>& mapping) {
  // As with the settings, all three texts of each entry are checked before anything is deleted.
  for (LstPosition p = mapping.GetHeadPosition(); p;) {
    const SpPropertyMapping& m = mapping.GetNext(p);
    if (!storable(m.moCardFieldLabel.str()) || !storable(m.moLogicalName.str()) ||
        !storable(m.moDirectoryAttribute.str()))
      return E_INVALIDARG;
  }
  return runProcedure(mgr_, "mhSetADPropertyMapping", [&](soci::session& s) -> HRESULT {
    s << "DELETE FROM cv_ad_property_mapping";
    // Entries are numbered from 1 in list order. mhGetADPropertyMapping sorts by this number,
    // which is how the order survives the round trip.
    int ordinal = 0;
    for (LstPosition p = mapping.GetHeadPosition(); p;) {
      const SpPropertyMapping& m = mapping.GetNext(p);
      int n = ++ordinal;
      std::string label = m.moCardFieldLabel.str(), logical = m.moLogicalName.str(),
                  attribute = m.moDirectoryAttribute.str();
      s << "INSERT INTO cv_ad_property_mapping (ordinal, card_field_label, logical_name, directory_attribute)"
           " VALUES (:o, :l, :n, :a)",
          soci::use(n), soci::use(label), soci::use(logical), soci::use(attribute);
    }
    return S_OK;
  });
}

HRESULT SpDocument::mhGetDefaultFilePermissions(int32_t agentId, Lst<int32_t>& permissions) {
  return runProcedure(mgr_, "mhGetDefaultFilePermissions", [&](soci::session& s) -> HRESULT {
    int id = agentId, count = 0;
    s << "SELECT COUNT(*) FROM cv_agents WHERE agent_id = :i", soci::into(count), soci::use(id);
    // Tells an unknown agent (S_FALSE) from a known one without permissions (S_OK and nothing
    // added). The count takes in users and groups, deleted ones too.
    if (count == 0) return S_FALSE;
    int kind = static_cast<int>(querrow::detail::RightKind::DefaultFilePermission);
    // Reads the rows that writeRightRows stored for this one list, so a change to that kind's
    // layout has to be followed here. Only key1 is in use for it.
    soci::rowset<soci::row> rows = (s.prepare << "SELECT key1 FROM cv_agent_rights WHERE agent_id = :i AND kind = :k"
                                                 " ORDER BY seq",
                                    soci::use(id), soci::use(kind));
    for (const soci::row& r : rows) permissions.AddTail(static_cast<int32_t>(rowInt(r, 0)));
    return S_OK;
  });
}

HRESULT SpSysFile::mhAddFiles(Lst<SysFileInfo>& files, bool) {
  // One bad name refuses the whole list before any id is drawn from the counter.
  for (LstPosition p = files.GetHeadPosition(); p;)
    if (!plainFileName(files.GetNext(p).moName.str())) return E_INVALIDARG;
  std::vector<int32_t> ids;
  HRESULT hr = runProcedure(mgr_, "mhAddFiles", [&](soci::session& s) -> HRESULT {
    // Starting from an empty vector keeps ids in step with the files even if the body is run more
    // than once.
    ids.clear();
    for (LstPosition p = files.GetHeadPosition(); p;) {
      const SysFileInfo& f = files.GetNext(p);
      int id = static_cast<int>(querrow::detail::nextCounter(s, "sys_file_id")), type = kSysFileType;
      std::string name = f.moName.str();
      // A new system file starts at version 0, with an item row but no holding.
      s << "INSERT INTO cv_items (item_id, item_type, latest_version, file_name) VALUES (:i, :t, 0, :n)", soci::use(id),
          soci::use(type), soci::use(name);
      ids.push_back(id);
    }
    return S_OK;
  });
  // Ids reach the caller's objects only after the procedure succeeded, so a failed call leaves
  // miFileId untouched.
  if (hr != S_OK) return hr;
  size_t i = 0;
  // Both loops walk the list from its head, so the ids match the files by position: the third file
  // takes ids[2].
  for (LstPosition p = files.GetHeadPosition(); p;) files.GetNext(p).miFileId = ids[i++];
  return hr;
}

HRESULT SpSysFile::mhRemoveFiles(const Lst<int32_t>& ids) {
  return runProcedure(mgr_, "mhRemoveFiles", [&](soci::session& s) -> HRESULT {
    for (LstPosition p = ids.GetHeadPosition(); p;) {
      int id = ids.GetNext(p), type = kSysFileType;
      // The type is part of both conditions, so an id that belongs to another type of item deletes
      // nothing. An id with no rows at all is not an error either, and the result is still S_OK.
      s << "DELETE FROM cv_holdings WHERE item_id = :i AND item_type = :t", soci::use(id), soci::use(type);
      s << "DELETE FROM cv_items WHERE item_id = :i AND item_type = :t", soci::use(id), soci::use(type);
    }
    return S_OK;
  });
}
