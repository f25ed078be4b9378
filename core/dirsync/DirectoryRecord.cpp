/*
 * Turns directory text into user records and picks mail addresses out of proxy lists.
 * ghCollectUserAttributes cuts the text into groups of 28 lines and hands two of them to
 * gvSplitAccountText, which fills the two further addresses through gzExtractMailAddress; that one
 * finds a candidate with the loose address test and confirms it with the strict one. The functions
 * share no changing state, so the results depend on the arguments alone.
 */
#include "dirsync/DirectoryRecord.h"

#include <regex>

#include "platform/Text.h"

namespace {

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string gzGetInitials(std::string_view name) {
  std::string initials;
  if (name.empty()) return initials;
  size_t at = 0;
  for (;;) {
    // "anna maria lind " gives "AML": the blank after "lind" runs to the end of the text, so the
    // loop stops instead of reading past it.
    initials += asciiUpper(name[at]);
    size_t blank = name.find(' ', at);
    if (blank == std::string_view::npos) break;
    while (blank < name.size() && name[blank] == ' ') ++blank;
    if (blank >= name.size()) break;
    at = blank;
  }
  return initials;
}

bool gbLooksLikeMailAddress(std::string_view text) {
  const size_t at = text.find('@');
  return at != std::string_view::npos && text.find('.', at + 1) != std::string_view::npos;
}

bool gbIsValidEmail(std::string_view text) {
  static const std::regex pattern("^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+.[a-zA-Z0-9.-]+$", std::regex::ECMAScript);
  return std::regex_match(text.begin(), text.end(), pattern);
}

std::string gzExtractMailAddress(std::string_view text) {
  std::string result(text);
  std::vector<std::string> pieces;
  gvSplitString(text, ':', pieces);
  for (const std::string& p : pieces)
    if (!p.empty() && gbLooksLikeMailAddress(p)) {
      result = p;
      break;
    }
  return gbIsValidEmail(result) ? result : std::string();
}

void gvSplitAccountText(std::string_view list, std::string_view email, std::string& first, std::string& second) {
  first = kNoMailAddress;
  if (list.find(';') == std::string_view::npos) {
    if (!list.empty()) {
      if (gbLooksLikeMailAddress(list)) {
        first = gzExtractMailAddress(list);
        if (plat::iequals(first, email)) first.clear();
      } else {
        // A single value that is no address is kept as it stands, whereas such parts of a list are
        // skipped.
        first = std::string(list);
      }
    }
  } else {
    std::vector<std::string> parts;
    gvSplitString(list, ';', parts);
    for (const std::string& part : parts) {
      if (part.empty() || !gbLooksLikeMailAddress(part)) continue;
      if (first == kNoMailAddress) {
        first = gzExtractMailAddress(part);
        if (plat::iequals(first, email)) first = kNoMailAddress;
        continue;
      }
      if (second == kNoMailAddress) {
        second = gzExtractMailAddress(part);
        if (plat::iequals(second, email) || plat::iequals(second, first)) second = kNoMailAddress;
        if (!second.empty() && second != kNoMailAddress) break;
      }
    }
  }
  if (first == kNoMailAddress) first.clear();
  if (second == kNoMailAddress) second.clear();
}

std::string gzGetPropertyMappingText(const std::vector<PropertyMappingEntry>& entries) {
  std::string text;
  for (const PropertyMappingEntry& e : entries) text += e[1] + "," + e[2] + ";";
  return text;
}

void ghCollectUserAttributes(std::string_view text, std::vector<ADUserInfo>& records) {
  std::vector<std::string> lines;
  gvSplitString(text, '\n', lines);
  // An empty piece after the last line feed does no harm: 57 pieces give the groups at 0 and 28,
  // and 56 + 28 is beyond the end.
  for (size_t at = 0; at + ADUserInfo::kFieldCount <= lines.size(); at += ADUserInfo::kFieldCount) {
    ADUserInfo record;
    record.mvReset();
    for (size_t i = 0; i < kUserLineOrder.size(); ++i) {
      const ADUserInfo::Field f = kUserLineOrder[i];
      if (f != ADUserInfo::ProxyAddresses && f != ADUserInfo::ProxyAddresses1) record[f] = lines[at + i];
    }
    std::string first;
    std::string second = lines[at + 21];
    // Runs after the loop because the split compares with the record's Mail, which the loop has
    // filled.
    gvSplitAccountText(lines[at + 20], record[ADUserInfo::Mail], first, second);
    record[ADUserInfo::ProxyAddresses] = first;
    record[ADUserInfo::ProxyAddresses1] = second;
    records.push_back(std::move(record));
  }
}
