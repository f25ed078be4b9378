/*
 * Decides whether a vault user's card differs from its directory record and, if so, writes the
 * record into it. gbFillUserCard compares field by field and, on a difference or an unsaved
 * change, hands the user to gvSetUserCardFields, which walks kCardFields and leaves out the rows
 * that written() refuses. Both take their values through gsCardValue, so a value is compared in
 * the same form in which it is written. The property mapping and the label lookup are passed along
 * unchanged, and no state is kept between calls.
 */
#include "dirsync/CardMapping.h"

#include "platform/Text.h"

namespace {

constexpr const char* kDoNotMap = "DoNotMapProperty";

// The text must equal the label used in the mapping, or a switch-off entry is not recognised. An
// empty lookup, the callers' default, is tested first because calling an empty std::function
// throws.
std::string label(const CardLabelLookup& labels, const CardFieldRow& row) {
  if (row.labelNumber == 0) return {};
  return labels ? labels(row.labelNumber, row.englishLabel) : std::string(row.englishLabel);
}

const CardFieldRow& rowOf(SpCardField field) {
  for (const CardFieldRow& row : kCardFields)
    if (row.field == field) return row;
  // Reached only for a field without a row; the fields asked for below all have one. A field added
  // there without a row would be compared with the job title.
  return kCardFields.front();
}

// The logical name that lets a user-data row be written (empty for other rows).
const char* userDataName(SpCardField field) {
  switch (field) {
    case SpCardField::UserData:
      return "Userdata";
    case SpCardField::UserData2:
      return "Userdata2";
    case SpCardField::UserData3:
      return "Userdata3";
    default:
      return "";
  }
}

// Whether the row is written for this mapping.
bool written(const CardFieldRow& row, const Lst<SpPropertyMapping>& mapping, const CardLabelLookup& labels) {
  if (row.labelNumber == 0) return true;
  // The switch-off is tested before the logical name, so a user-data row needs both: a mapping
  // that names "Userdata2" but gives "User data2" the attribute "DoNotMapProperty" leaves that
  // field alone.
  if (gbIsCardFieldSwitchedOff(mapping, label(labels, row))) return false;
  const char* logical = userDataName(row.field);
  return *logical == '\0' || gbMappingHasLogicalName(mapping, logical);
}

}  // namespace

// Rows are written by their position here; the order number is not read in this code. The last
// column is looked up in the record with an exact, case-sensitive match, so a misspelled name
// reads as a missing value and empties the card field.
const std::array<CardFieldRow, 27> kCardFields = {{
    {1, 294, "Job title", SpCardField::Title, "JobTitle"},
    {2, 303, "Full name", SpCardField::FullName, "FullName"},
    {3, 293, "Department", SpCardField::Department, "Department"},
    {4, 280, "Last name", SpCardField::LastName, "LastName"},
    {5, 291, "mobile phone", SpCardField::Mobile, "MobilePhone"},
    {6, 289, "Work phone", SpCardField::Telephone, "WorkPhone"},
    {7, 281, "Middle name", SpCardField::MiddleName, "MiddleName"},
    {8, 292, "Company", SpCardField::Company, "Company"},
    {9, 290, "Home phone", SpCardField::HomePhone, "HomePhone"},
    {10, 295, "Office", SpCardField::OfficeLocation, "Office"},
    {11, 296, "Address", SpCardField::OfficeAddress, "Address"},
    {12, 297, "Zip code", SpCardField::ZipCode, "ZipCode"},
    {13, 298, "City", SpCardField::City, "City"},
    {14, 299, "State", SpCardField::State, "State"},
    {15, 300, "Country", SpCardField::Country, "Country"},
    {16, 282, "Prefix", SpCardField::NamePrefix, "Prefix"},
    {17, 283, "Suffix", SpCardField::NameSuffix, "Suffix"},
    {18, 284, "Email", SpCardField::Email, "Email"},
    {19, 285, "Email2", SpCardField::Email2, "Email2"},
    {20, 286, "Email3", SpCardField::Email3, "Email3"},
    {21, 279, "First name", SpCardField::FirstName, "FirstName"},
    {22, 304, "Initials", SpCardField::Initials, "Initials"},
    {23, 305, "User data", SpCardField::UserData, "UserData"},
    {24, 287, "User data2", SpCardField::UserData2, "UserData2"},
    {25, 288, "User data3", SpCardField::UserData3, "UserData3"},
    {26, 0, "", SpCardField::UserPrincipalName, "UserPrincipalName"},
    {27, 0, "", SpCardField::Domain, "Domain"},
}};

// The first number is no key: 44 occurs with 4, 2 and 3, so an entry is identified by the pair.
const std::array<SpBlockWarning, 7> kDefaultBlockWarnings = {{
    {44, 4},
    {44, 2},
    {55, 4},
    {10007, 4},
    {10008, 4},
    {44, 3},
    {66, 3},
}};

bool gbIsCardFieldSwitchedOff(const Lst<SpPropertyMapping>& mapping, const std::string& label) {
  // Without this, a row without a label would match a mapping entry whose label is empty.
  if (label.empty()) return false;
  for (LstPosition p = mapping.GetHeadPosition(); p;) {
    const SpPropertyMapping& entry = mapping.GetNext(p);
    // The first entry with the label decides either way: a normal attribute for "City" followed by
    // a second "City" entry with "DoNotMapProperty" gives false.
    if (plat::iequals(entry.moCardFieldLabel.str(), label))
      return plat::iequals(entry.moDirectoryAttribute.str(), kDoNotMap);
  }
  return false;
}

bool gbMappingHasLogicalName(const Lst<SpPropertyMapping>& mapping, const std::string& name) {
  for (LstPosition p = mapping.GetHeadPosition(); p;)
    if (plat::iequals(mapping.GetNext(p).moLogicalName.str(), name)) return true;
  return false;
}

bool gbTextsDiffer(const std::string& a, const std::string& b) { return a != b; }

std::string gsCardValue(const DirectoryValues& record, const CardFieldRow& row) {
  auto it = record.find(row.recordField);
  std::string value = it == record.end() || it->second.empty() ? std::string() : it->second.front();
  if ((row.field == SpCardField::Email2 || row.field == SpCardField::Email3) && value == "@") value.clear();
  return value;
}

void gvSetUserCardFields(SpUmUser* user, const DirectoryValues& record, const Lst<SpPropertyMapping>& mapping,
                         const CardLabelLookup& labels) {
  if (!user) return;
  // A field the record lacks is written as empty text, so it clears what the card held.
  for (const CardFieldRow& row : kCardFields)
    if (written(row, mapping, labels)) user->mvSetCardField(row.field, gsCardValue(record, row), true);
}

bool gbFillUserCard(SpUmUser* user, const DirectoryValues& record, const Lst<SpPropertyMapping>& mapping,
                    const std::function<void(SpUmUser&)>& refreshPicture, const CardLabelLookup& labels) {
  if (!user) return false;
  // The fields compared first, in this order; the first difference decides.
  static constexpr SpCardField kCompared[] = {
      SpCardField::OfficeAddress,
      SpCardField::City,
      SpCardField::Company,
      SpCardField::Country,
      SpCardField::Department,
      SpCardField::Email,
      SpCardField::Email2,
      SpCardField::Email3,
      SpCardField::FirstName,
      SpCardField::FullName,
      SpCardField::HomePhone,
      SpCardField::Initials,
      SpCardField::Title,
      SpCardField::LastName,
      SpCardField::MiddleName,
      SpCardField::Mobile,
      SpCardField::OfficeLocation,
      SpCardField::NamePrefix,
      SpCardField::State,
      SpCardField::NameSuffix,
      SpCardField::Telephone,
      SpCardField::ZipCode,
      SpCardField::UserPrincipalName,
  };
  bool changed = false;
  for (SpCardField field : kCompared)
    if (gbTextsDiffer(gsCardValue(record, rowOf(field)), user->moGetCardField(field).str())) {
      changed = true;
      break;
    }
  // This must be read before the card is written, since writing marks the user modified itself.
  if (!changed) changed = user->meGetModifiedFlag() != SpUmObj::Unchanged;
  if (!changed)
    for (SpCardField field : {SpCardField::UserData, SpCardField::UserData2, SpCardField::UserData3}) {
      const CardFieldRow& row = rowOf(field);
      // Only rows that would be written are compared; otherwise a vault that does not map the
      // user-data fields would see the same difference on every run.
      if (written(row, mapping, labels) && gbTextsDiffer(gsCardValue(record, row), user->moGetCardField(field).str())) {
        changed = true;
        break;
      }
    }
  // One difference rewrites every row the mapping lets through, not just the one that differed.
  if (changed) gvSetUserCardFields(user, record, mapping, labels);
  if (refreshPicture) {
    refreshPicture(*user);
    // Set after the callback and only when there is one; the returned value speaks of the card
    // alone, whatever the callback did.
    user->mvSetOnlyPictureUpdatedDuringSync(!changed);
  }
  return changed;
}
