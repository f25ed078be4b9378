/*
 * Collects a multi-valued attribute through repeated base-scope searches, each asking from a start
 * position to the end. The attribute description in the answer, read by gbParseValueRange, decides
 * what follows: stop, ask again one past the reported upper bound, or read the plain attribute.
 * Values go straight into the caller's vector, so a failure midway leaves there what earlier
 * ranges delivered.
 */
#include "RangedValues.h"

#include <ldap.h>

#include "platform/Text.h"

namespace {

bool parseNumber(std::string_view text, uint32_t& number) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the 32-bit check
  // can wait until after the loop. Refusing empty text rejects "range=-5" and "range=0-".
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

// One read of the entry with the attribute list; the entry, or a failure.
int readEntry(DirectoryClient& client, const std::string& dn, const std::string& attribute, DirectoryEntry& entry) {
  DirectorySearch search;
  search.base = dn;
  search.scope = SearchScope::Base;
  search.attributes = {attribute};
  std::vector<DirectoryEntry> entries;
  const int rc = client.miSearch(search, entries);
  if (rc != LDAP_SUCCESS) return rc;
  if (entries.size() != 1) return LDAP_NO_SUCH_OBJECT;
  entry = std::move(entries.front());
  return LDAP_SUCCESS;
}

// Appends up to the limit; false when values had to be left out.
bool append(std::vector<std::string>& values, const std::vector<std::string>& more, size_t limit) {
  for (const std::string& v : more) {
    // The limit also counts values the vector held before the call. Testing before each push lets
    // exactly `limit` values succeed.
    if (values.size() >= limit) return false;
    values.push_back(v);
  }
  return true;
}

}  // namespace

bool gbParseValueRange(std::string_view description, std::string_view attribute, ValueRange& range) {
  // The size test must come first, as it keeps the index of the ';' inside the text.
  // "memberOf;range=0-*" is no range of "member", because 'O' stands where the ';' must be.
  if (attribute.empty() || description.size() <= attribute.size() ||
      !plat::iequals(description.substr(0, attribute.size()), attribute) || description[attribute.size()] != ';')
    return false;
  std::string_view options = description.substr(attribute.size() + 1);
  while (!options.empty()) {
    const size_t cut = options.find(';');
    const std::string_view option = options.substr(0, cut);
    options = cut == std::string_view::npos ? std::string_view() : options.substr(cut + 1);
    if (option.size() < 6 || !plat::iequals(option.substr(0, 6), "range=")) continue;
    const std::string_view bounds = option.substr(6);
    const size_t dash = bounds.find('-');
    if (dash == std::string_view::npos) return false;
    ValueRange parsed;
    if (!parseNumber(bounds.substr(0, dash), parsed.low)) return false;
    const std::string_view high = bounds.substr(dash + 1);
    if (high == "*") {
      parsed.last = true;
    } else if (!parseNumber(high, parsed.high) || parsed.high < parsed.low) {
      return false;
    }
    // Assigned only once both bounds have passed, so the caller's range is unchanged on every
    // false return.
    range = parsed;
    return true;
  }
  return false;
}

int giReadAllValues(DirectoryClient& client, const std::string& dn, const std::string& attribute,
                    std::vector<std::string>& values, size_t limit, int* requests) {
  int made = 0;
  auto done = [&](int rc) {
    if (requests) *requests = made;
    return rc;
  };
  uint64_t start = 0;
  for (;;) {
    DirectoryEntry entry;
    ++made;
    int rc = readEntry(client, dn, attribute + ";range=" + std::to_string(start) + "-*", entry);
    if (rc != LDAP_SUCCESS) return done(rc);
    bool ranged = false, last = false;
    uint64_t next = start;
    for (const auto& [description, more] : entry.attributes) {
      if (plat::iequals(description, attribute)) {
        // The server gave the whole list at once.
        return done(append(values, more, limit) ? LDAP_SUCCESS : LDAP_SIZELIMIT_EXCEEDED);
      }
      ValueRange range;
      if (!gbParseValueRange(description, attribute, range)) continue;
      // After "0-1499" the next answer must begin at 1500; a gap would lose values and an overlap
      // would add some twice.
      if (range.low != start) return done(LDAP_PROTOCOL_ERROR);
      ranged = true;
      if (!append(values, more, limit)) return done(LDAP_SIZELIMIT_EXCEEDED);
      last = range.last;
      if (!last) next = uint64_t{range.high} + 1;
    }
    if (!ranged) {
      if (start != 0) return done(LDAP_SUCCESS);  // nothing beyond the last range
      // The server ignored the range option: the attribute as it is.
      ++made;
      rc = readEntry(client, dn, attribute, entry);
      if (rc != LDAP_SUCCESS) return done(rc);
      const std::vector<std::string>* all = entry.mpValues(attribute);
      // An entry without the attribute is a success that appends nothing.
      if (all && !append(values, *all, limit)) return done(LDAP_SIZELIMIT_EXCEEDED);
      return done(LDAP_SUCCESS);
    }
    if (last) return done(LDAP_SUCCESS);
    // A range that ends at 4294967295 without "*" makes next 4294967296, which 64 bits hold
    // instead of wrapping to 0 and starting over.
    if (next <= start || next > 0xFFFFFFFFull) return done(LDAP_PROTOCOL_ERROR);
    start = next;
  }
}
