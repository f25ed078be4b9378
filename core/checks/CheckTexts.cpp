/*
 * Supplies the wording of the job messages in two steps. A number is first looked up in a table of
 * English defaults and passed with its default to the translation call; the resulting format is
 * then filled with arguments that the caller has already turned into strings. The filling is a
 * hand-written scan instead of printf, so a format that asks for more than it was given reads
 * nothing beyond the argument list.
 */
#include "checks/CheckTexts.h"

#include <cctype>
#include <cstring>
#include <map>

#include "UnknownFolderText.h"
#include "base/StrFile.h"

namespace checktext {

// The table is built once, on the first call, and only read afterwards. Numbers 39, 40 and 43 have
// no entry.
std::string text(int number) {
  static const std::map<int, const char*> defaults = {
      {3, "Target version file (\"%s\") does not exist."},
      {4, "Reference version, no file should be present - but it is (\"%s\")."},
      {5, "File dates don't match; %1% (index) != %2% (db)"},
      {6, "Cold storage flag doesn't match; %1% (index) != %2% (db)"},
      {7, "true"},
      {8, "false"},
      {9, "Version UID mismatch: %1% (archive) != %2% (db)"},
      {10, "Version file is not a real gz file (\"%s\")."},
      {11, "Error when checking  %s (ID = %08x). Error code = %x (%s)"},
      {12, "Version mismatch: %s (ID = %08x), expected %d, actual %d"},
      {13, kUnknownFolderText},
      {14, "Check consistency"},
      {15, "Failed to start job.\n%s (%s)."},
      {16, "An unknown error occured when the checker were about to start."},
      {17, "Archive index error:  %s (ID = %08x, vault file %s, version %d); %s"},
      {18, " completed"},
      {19, "Repairing dates"},
      {20, "An unknown error occured when the repairer were about to start."},
      {21, "Successfully repaired date."},
      {22, "Failed to repair date in index.xml."},
      {23, "Nothing repaired for this file."},
      {24, "Repairing GZ"},
      {25, "Failed to rename file to not have gz extension."},
      {26, "Removed gz extension from false gz-file."},
      {27, "Failed to set that version isn't compressed in index.xml."},
      {28, "Repairing indexes"},
      {29, "Set that the file isn't compressed in index.xml."},
      {30, "Failed to repair archive. Couldn't set that version isn't compressed."},
      {31, "Set correct version UID in index.xml."},
      {32, "Failed to repair archive. Couldn't change version UID in index.xml."},
      {33, "Repairing reference maps"},
      {34, "Version (\"%s\") does not exist. Trying to add reference."},
      {35, "Successfully added reference!"},
      {36, "Failed to add reference for file.\n%s"},
      {37, "Failed to find any version to reference."},
      {38, "Failed to repair file %s. Failed to contact database."},
      {41, "Trying to get file from %s:%d"},
      {42, "Couldn't find any corvane to get file from."},
      {44, "\nFailed to get file from %s:%d, %s"},
      {45, "Successfully got file from corvane with ID %d (%s)."},
      {46, "Failed to repair file %s.%s\nFailed to get file from any corvane."},
      {47, "Repairing replication servers"},
      {48, "Failed to get information about corvanes from database!"},
      {49, "Trying to get file from other corvane(s)..."},
      {50, "Deleted file %s."},
      {51, "Failed to repair file %s. Delete of file failed."},
      {52, "Failed to repair version. Cold storage mismatch is not repaired."},
      {53, " for vault "},
      {54, " on corvane "},
  };
  auto it = defaults.find(number);
  return gpzTranslate(number, it == defaults.end() ? "" : it->second);
}

// Scans the format once, left to right. Inserted arguments are not scanned again, so a percent
// sign inside a path stays as it is. Only printf directives advance `next`; positional ones leave
// it alone.
std::string fill(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // "%N%": positional.
    size_t j = i + 1;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    // The distance counts the opening percent sign, so at most two digits pass: "%12%" gives 3,
    // "%123%" gives 4 and is refused. This also keeps std::stoi within range.
    if (j > i + 1 && j < format.size() && format[j] == '%' && j - i <= 3) {
      const size_t n = static_cast<size_t>(std::stoi(format.substr(i + 1, j - i - 1)));
      // Number 0 or one past the last argument inserts nothing, yet the directive is still
      // consumed.
      if (n >= 1 && n <= args.size()) out += args[n - 1];
      i = j;
      continue;
    }
    // A printf directive: flags, width, a length ("l", "ll", "h", "I64"), a conversion.
    j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789.", format[j]) && format[j] != '\0') ++j;
    // `j` is at most the format's size, which compare accepts without throwing.
    if (format.compare(j, 3, "I64") == 0) j += 3;
    while (j < format.size() && (format[j] == 'l' || format[j] == 'h')) ++j;
    // strchr also matches the terminating zero, hence the extra test for a zero character. Width
    // and flags are skipped, not applied: for "%08x" the caller must pass the padded hex digits.
    if (j < format.size() && std::strchr("sdiuxXcS", format[j]) && format[j] != '\0') {
      if (next < args.size()) out += args[next++];
      i = j;
      continue;
    }
    // Not a known directive: only the percent sign is copied and the scan resumes right after it,
    // so "50% of" comes out unchanged.
    out += '%';
  }
  return out;
}

}  // namespace checktext
