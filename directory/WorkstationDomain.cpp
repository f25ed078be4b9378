/*
 * Turns a Kerberos realm into an LDAP naming context and looks for that context among the
 * configured directory domains. gzGetJoinedRealm does the krb5 work inside plat::onForeignStack
 * and hands back a plain string; gzGetWorkstationDomain works on that text and the settings alone.
 * A krb5 failure shows only as an empty realm, which leads to the next fallback.
 */
#include "WorkstationDomain.h"

#include <krb5/krb5.h>

#include <algorithm>

#include "GlobalCatalog.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/ForeignStack.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// The realm of the first entry of the keytab at `path`; empty when it cannot be read.
std::string keytabRealm(krb5_context context, const std::string& path) {
  std::string realm;
  krb5_keytab keytab = nullptr;
  // A name with a colon is taken to carry its keytab type already; "/etc/krb5.keytab" becomes
  // "FILE:/etc/krb5.keytab".
  const std::string name = path.find(':') == std::string::npos ? "FILE:" + path : path;
  if (krb5_kt_resolve(context, name.c_str(), &keytab) != 0) return realm;
  krb5_kt_cursor cursor;
  if (krb5_kt_start_seq_get(context, keytab, &cursor) == 0) {
    krb5_keytab_entry entry;
    if (krb5_kt_next_entry(context, keytab, &entry, &cursor) == 0) {
      // The realm is counted data, so its length is passed, and it is copied before the entry's
      // contents are freed.
      realm.assign(entry.principal->realm.data, entry.principal->realm.length);
      krb5_free_keytab_entry_contents(context, &entry);
    }
    krb5_kt_end_seq_get(context, keytab, &cursor);
  }
  krb5_kt_close(context, keytab);
  return realm;
}

// "dc=corvane, DC=test" -> "dc=corvane,dc=test".
std::string canonicalContext(const std::string& context) {
  std::string out;
  bool afterComma = false;
  for (char c : context) {
    if (afterComma && c == ' ') continue;
    afterComma = c == ',';
    out += c;
  }
  return plat::foldCase(out);
}

}  // namespace

std::string gzGetJoinedRealm() {
  return plat::onForeignStack([] {
    std::string realm;
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) return realm;
    const std::string keytab = ::settings::goReadMachineString(::settings::kKerberosKeytab).value_or("");
    if (!keytab.empty()) realm = keytabRealm(context, keytab);
    if (realm.empty()) {
      char* name = nullptr;
      if (krb5_get_default_realm(context, &name) == 0 && name) {
        realm = name;
        krb5_free_default_realm(context, name);
      }
    }
    krb5_free_context(context);
    return realm;
  });
}

std::string gzGetWorkstationDomain() {
  const std::string realm = gzGetJoinedRealm();
  GlobalCatalogSettings settings;
  gbReadGlobalCatalogSettings(settings);  // the domain map is read even when the rest is missing
  if (realm.empty()) return settings.domains.size() == 1 ? settings.domains.front().netbiosName : std::string();
  std::string context;
  // For "CORVANE.TEST" the first dot is at 7, giving "dc=CORVANE"; from 8 no dot is left, so min()
  // yields the length 12 and "dc=TEST" is added. Start becomes 13 and the loop ends. Empty labels,
  // as after a trailing dot, add nothing.
  for (size_t start = 0; start <= realm.size();) {
    const size_t dot = std::min(realm.find('.', start), realm.size());
    if (dot > start) context += std::string(context.empty() ? "" : ",") + "dc=" + realm.substr(start, dot - start);
    start = dot + 1;
  }
  context = plat::foldCase(context);
  for (const DirectoryDomain& d : settings.domains)
    if (canonicalContext(d.namingContext) == context) return d.netbiosName;
  return plat::toUpper(realm.substr(0, realm.find('.')));
}
