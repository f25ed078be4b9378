// The card of a vault user brought in line with its directory record.
//
// The directory record reaches this code as a plain map from the record's field names
// (the "record field" column of kCardFields: "JobTitle", "Email2", "Domain", ...) to
// the values the directory gave for them; a field with several values counts with its
// first, a missing field as the empty text. The vault's property mapping (SpSettings::
// mhGetADPropertyMapping) switches card fields off: an entry whose card field label is
// the field's label and whose directory attribute is "DoNotMapProperty" (both without
// regard to letter case; the first entry of a label counts) keeps that field as it is.
// The three user-data fields are written only when the mapping names their logical
// names ("Userdata", "Userdata2", "Userdata3"). The principal name and the domain are
// always written.
//
// Nothing here writes the database: the caller saves the user afterwards.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "querrow/Lst.h"
#include "querrow/SpUserRecords.h"

// The directory record's values by field name.
using DirectoryValues = std::map<std::string, std::vector<std::string>>;

// The label of a card field: its text number in the string table (table "TS", group
// "CardEdit") and the English text used when the table has none. The default gives the
// English text.
using CardLabelLookup = std::function<std::string(int number, const std::string& englishDefault)>;

// One row of the card: the order in which fields are written, the label's number and
// English text (0 and "" for the two rows without a label), the user's field, and the
// record's field.
struct CardFieldRow {
  int order;
  int labelNumber;
  const char* englishLabel;
  SpCardField field;
  const char* recordField;
};
extern const std::array<CardFieldRow, 27> kCardFields;

// The block warnings a new user gets when the vault has no template user, in order.
extern const std::array<SpBlockWarning, 7> kDefaultBlockWarnings;

// Whether the mapping switches the card field of `label` off.
bool gbIsCardFieldSwitchedOff(const Lst<SpPropertyMapping>& mapping, const std::string& label);
// Whether some entry's logical name equals `name` without regard to letter case.
bool gbMappingHasLogicalName(const Lst<SpPropertyMapping>& mapping, const std::string& name);
// Whether the texts differ (exactly, letter case included).
bool gbTextsDiffer(const std::string& a, const std::string& b);

// The record's value of a field as the card takes it: the first value, and for the
// second and third e-mail address "@" (a directory's placeholder for none, in any
// letter case) as the empty text.
std::string gsCardValue(const DirectoryValues& record, const CardFieldRow& row);

// Writes the card from the record (see above), in the table's order; a null user is
// left alone. Every field is set with the user marked modified.
void gvSetUserCardFields(SpUmUser* user, const DirectoryValues& record, const Lst<SpPropertyMapping>& mapping,
                         const CardLabelLookup& labels = {});

// Compares the user's card with the record and writes it when it differs or when the
// user carries a change of its own not yet saved (its modified mark); then, when
// `refreshPicture` is given, calls it for the user and marks the user as one whose
// picture alone was looked at exactly when the card had not changed. Returns whether
// the card was written. A null user is left alone (false).
//
// Second and third e-mail addresses are compared in the form the card takes them, so a
// record whose address is the placeholder "@" does not count as changed on every run.
bool gbFillUserCard(SpUmUser* user, const DirectoryValues& record, const Lst<SpPropertyMapping>& mapping,
                    const std::function<void(SpUmUser&)>& refreshPicture, const CardLabelLookup& labels = {});
