// The card of a user from its directory record: which fields the property mapping lets
// through, and when a card counts as changed. The expected fields are those of the card
// table of the directory synchronisation's design (orders 1-27).
#include <gtest/gtest.h>

#include <set>

#include "dirsync/CardMapping.h"

namespace {

// A record whose every field holds "new-<order>", and a user whose every card field
// holds "old".
DirectoryValues fullRecord() {
  DirectoryValues record;
  // The order number makes each value unique, so a card field filled from the wrong record field
  // shows up as a wrong number.
  for (const CardFieldRow& row : kCardFields) record[row.recordField] = {"new-" + std::to_string(row.order)};
  return record;
}

SpUmUser oldUser() {
  SpUmUser u;
  u.mvSetName("ann");
  // Starting from "old" rather than from empty fields lets the tests tell a field that was left
  // alone from one that was overwritten with an empty text.
  for (const CardFieldRow& row : kCardFields) u.mvSetCardField(row.field, "old", false);
  return u;
}

// Entries keep the order in which they are written, which matters because the first entry of a
// label decides.
Lst<SpPropertyMapping> mappingOf(std::initializer_list<SpPropertyMapping> entries) {
  Lst<SpPropertyMapping> m;
  for (const auto& e : entries) m.AddTail(e);
  return m;
}

// The orders of the rows that kept "old".
std::set<int> keptRows(const SpUmUser& u) {
  std::set<int> kept;
  // A row overwritten with an empty text counts as written, not as kept.
  for (const CardFieldRow& row : kCardFields)
    if (u.moGetCardField(row.field).str() == "old") kept.insert(row.order);
  return kept;
}

}  // namespace

TEST(CardMapping, TheMappingDecidesWhichFieldsAreWritten) {
  struct Case {
    const char* what;
    Lst<SpPropertyMapping> mapping;
    CardLabelLookup labels;
    // Orders of the rows that must still hold "old" after the fill; each other row must hold its
    // record value.
    std::set<int> kept;
  };
  // Only text 294 is translated; other numbers give back the English label. With this lookup an
  // entry "Titre" switches off row 1, while "Job title" matches no label and row 1 is written.
  CardLabelLookup french = [](int number, const std::string& english) {
    return number == 294 ? std::string("Titre") : english;
  };
  // The rows have two defaults. Rows 23 to 25 are written only when the mapping has their logical
  // name, so an empty mapping keeps {23, 24, 25} and mapping USERDATA2 alone keeps {23, 25}. The
  // others are written unless their label is paired with DoNotMapProperty, which adds row 1 to the
  // kept set for the job title.
  Case cases[] = {
      {"empty mapping: rows 1-22, 26 and 27", {}, {}, {23, 24, 25}},
      {"job title switched off", mappingOf({{"Job title", "Anything", "DONOTMAPPROPERTY"}}), {}, {1, 23, 24, 25}},
      {"labels compare without regard to case",
       mappingOf({{"JOB TITLE", "Title", "donotmapproperty"}}),
       {},
       {1, 23, 24, 25}},
      {"the first entry of a label counts",
       mappingOf({{"Email", "Mail", "mail"}, {"Email", "Mail", "DoNotMapProperty"}}),
       {},
       {23, 24, 25}},
      {"a mapped logical name lets its user-data row through",
       mappingOf({{"User data2", "USERDATA2", "info"}}),
       {},
       {23, 25}},
      {"all three user-data rows",
       mappingOf({{"x", "Userdata", "a"}, {"y", "Userdata2", "b"}, {"z", "Userdata3", "c"}}),
       {},
       {}},
      {"a switched-off label beats its logical name",
       mappingOf({{"User data", "Userdata", "DoNotMapProperty"}}),
       {},
       {23, 24, 25}},
      {"principal name and domain cannot be switched off",
       mappingOf({{"", "UserPrincipalName", "DoNotMapProperty"}, {"Domain", "Domain", "DoNotMapProperty"}}),
       {},
       {23, 24, 25}},
      {"the label comes from the string table",
       mappingOf({{"Titre", "Title", "DoNotMapProperty"}}),
       french,
       {1, 23, 24, 25}},
      {"an English label does not switch off a translated field",
       mappingOf({{"Job title", "Title", "DoNotMapProperty"}}),
       french,
       {23, 24, 25}},
  };
  for (const Case& c : cases) {
    // A fresh user for each case, since the fill overwrites the "old" values that the next case
    // depends on.
    SpUmUser u = oldUser();
    gvSetUserCardFields(&u, fullRecord(), c.mapping, c.labels);
    EXPECT_EQ(keptRows(u), c.kept) << c.what;
    for (const CardFieldRow& row : kCardFields)
      if (!c.kept.count(row.order)) {
        EXPECT_EQ(u.moGetCardField(row.field).str(), "new-" + std::to_string(row.order)) << c.what;
      }
    EXPECT_EQ(u.meGetModifiedFlag(), SpUmObj::Modified) << c.what;
  }
  gvSetUserCardFields(nullptr, fullRecord(), {});  // a null user is left alone
}

TEST(CardMapping, RecordValuesAsTheCardTakesThem) {
  // The three shapes a record value can take besides a single text: several values (City), a list
  // without values (Department), and a field that is not there at all (Title).
  DirectoryValues record{{"Email2", {"@"}},  {"Email3", {"@"}},    {"Email", {"@"}}, {"City", {"Oslo", "Bergen"}},
                         {"Department", {}}, {"Company", {"Acme"}}};
  SpUmUser u = oldUser();
  gvSetUserCardFields(&u, record, {});
  EXPECT_EQ(u.moGetCardField(SpCardField::Email2).str(), "");
  EXPECT_EQ(u.moGetCardField(SpCardField::Email3).str(), "");
  EXPECT_EQ(u.moGetCardField(SpCardField::Email).str(), "@");  // only the second and third addresses
  // Of several values the first one goes on the card.
  EXPECT_EQ(u.moGetCardField(SpCardField::City).str(), "Oslo");
  // A field without a value clears the stored "old" instead of keeping it, so a value removed from
  // the directory also leaves the card.
  EXPECT_EQ(u.moGetCardField(SpCardField::Department).str(), "");
  EXPECT_EQ(u.moGetCardField(SpCardField::Title).str(), "");  // missing from the record
  EXPECT_EQ(u.moGetCardField(SpCardField::Company).str(), "Acme");
}

TEST(CardMapping, HelpersOfTheMapping) {
  Lst<SpPropertyMapping> m = mappingOf({{"City", "Town", "l"}, {"Job title", "Title", "DoNotMapProperty"}});
  EXPECT_TRUE(gbIsCardFieldSwitchedOff(m, "job TITLE"));
  EXPECT_FALSE(gbIsCardFieldSwitchedOff(m, "City"));
  EXPECT_FALSE(gbIsCardFieldSwitchedOff(m, ""));
  EXPECT_FALSE(gbIsCardFieldSwitchedOff({}, "Job title"));
  EXPECT_TRUE(gbMappingHasLogicalName(m, "TOWN"));
  EXPECT_FALSE(gbMappingHasLogicalName(m, "Userdata"));
  // Values are compared with regard to letter case, unlike labels and logical names, so a name
  // whose capitals change still updates the card.
  EXPECT_TRUE(gbTextsDiffer("a", "A"));
  EXPECT_FALSE(gbTextsDiffer("a", "a"));
}

// When the card counts as changed, and what the picture step is told.
TEST(CardMapping, FillingTheCardWritesOnlyWhatChanged) {
  // The stored card equals the record in every field the card takes; the record's
  // second address is the placeholder "@", stored as the empty text.
  DirectoryValues same = fullRecord();
  same["Email2"] = {"@"};
  auto stored = [&] {
    SpUmUser u;
    u.mvSetName("ann");
    // Filling through the same function stores "@" as the empty text, just as an earlier run would
    // have. Userdata is mapped so that the user-data cases start from a stored value equal to the
    // record's.
    gvSetUserCardFields(&u, same, mappingOf({{"x", "Userdata", "a"}}));
    // The fill leaves the user marked Modified, and a pending change alone makes the card count as
    // changed; without this reset "nothing differs" could not come out false.
    u.mvSetModifiedFlag(SpUmObj::Unchanged);
    return u;
  };
  struct Case {
    const char* what;
    // Alters the stored user or the record just before the fill, to create the one difference
    // under test.
    std::function<void(SpUmUser&, DirectoryValues&)> change;
    Lst<SpPropertyMapping> mapping;
    bool changed;
  };
  // The same edit of UserData gives true when Userdata is mapped and false when it is unmapped or
  // switched off: a field the mapping holds back must not make the card count as changed. "@" is
  // compared as the empty text, so it equals an emptied Email3 but differs from a stored address.
  Case cases[] = {
      {"nothing differs", [](SpUmUser&, DirectoryValues&) {}, mappingOf({{"x", "Userdata", "a"}}), false},
      {"the city differs", [](SpUmUser&, DirectoryValues& r) { r["City"] = {"Bergen"}; }, {}, true},
      {"the principal name differs",
       [](SpUmUser&, DirectoryValues& r) { r["UserPrincipalName"] = {"ann@other.example"}; },
       {},
       true},
      {"a letter case differs", [](SpUmUser&, DirectoryValues& r) { r["LastName"] = {"NEW-4"}; }, {}, true},
      {"the user has a change of its own",
       [](SpUmUser& u, DirectoryValues&) { u.mvSetWarning("Not found", true); },
       {},
       true},
      {"mapped user data differs", [](SpUmUser&, DirectoryValues& r) { r["UserData"] = {"other"}; },
       mappingOf({{"x", "Userdata", "a"}}), true},
      {"unmapped user data is not compared",
       [](SpUmUser&, DirectoryValues& r) { r["UserData"] = {"other"}; },
       {},
       false},
      {"switched-off user data is not compared", [](SpUmUser&, DirectoryValues& r) { r["UserData"] = {"other"}; },
       mappingOf({{"User data", "Userdata", "DoNotMapProperty"}}), false},
      {"a placeholder third address equals the empty one",
       [](SpUmUser& u, DirectoryValues& r) {
         u.mvSetCardField(SpCardField::Email3, "", false);
         r["Email3"] = {"@"};
       },
       {},
       false},
      {"a placeholder address differs from a stored one",
       [](SpUmUser&, DirectoryValues& r) { r["Email3"] = {"@"}; },
       {},
       true},
  };
  for (const Case& c : cases) {
    SpUmUser u = stored();
    DirectoryValues record = same;
    c.change(u, record);
    // Read before the fill, which may set the flag itself; a change that was already pending must
    // survive a fill that finds no difference.
    bool pendingBefore = u.meGetModifiedFlag() != SpUmObj::Unchanged;
    int pictures = 0;
    bool changed = gbFillUserCard(&u, record, c.mapping, [&](SpUmUser&) { ++pictures; });
    EXPECT_EQ(changed, c.changed) << c.what;
    // The picture step runs once whether or not the card changed, as a picture can change on its
    // own.
    EXPECT_EQ(pictures, 1) << c.what;
    EXPECT_EQ(u.mbGetOnlyPictureUpdatedDuringSync(), !c.changed) << c.what;
    EXPECT_EQ(u.meGetModifiedFlag() != SpUmObj::Unchanged, c.changed || pendingBefore) << c.what;
    if (c.changed) {
      // Read from the altered record, so the city case expects "Bergen" and the others the
      // unchanged value.
      EXPECT_EQ(u.moGetCardField(SpCardField::City).str(), record["City"].front()) << c.what;
    }
  }
  int pictures = 0;
  // With no user there is nothing to hand to the picture step, so it must not be called.
  EXPECT_FALSE(gbFillUserCard(nullptr, same, {}, [&](SpUmUser&) { ++pictures; }));
  EXPECT_EQ(pictures, 0);
}
