// The domain this server belongs to, from the realm of its keytab or krb5.conf and the
// global catalog's domain map. The keytabs are written by ktutil (MIT's own tool), the
// krb5.conf files here, one table row each on a state root of its own.
#include "WorkstationDomain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "GlobalCatalog.h"
#include "RegistryKeys.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using plat::testing::shellQuoted;

// A keytab holding one key of `principal`, written by ktutil.
bool writeKeytab(const std::string& path, const std::string& principal, std::string& output) {
  const std::string script =
      "addent -password -p " + principal + " -k 1 -e aes256-cts-hmac-sha1-96\nsecret\nwkt " + path + "\nquit\n";
  return plat::testing::run("printf %s " + shellQuoted(script) + " | ktutil", &output) == 0 &&
         plat::testing::pathExists(path);
}

struct Case {
  const char* label;
  const char* defaultRealm;          // krb5.conf's default_realm; null: none
  const char* keytabPrincipal;       // the server key's keytab's one key; null: no KerberosKeytab
  std::vector<std::string> domains;  // the global catalog's Domains
  const char* realm;                 // gzGetJoinedRealm
  const char* domain;                // gzGetWorkstationDomain
};

TEST(WorkstationDomain, RealmOfTheKeytabOrKrb5ConfNamedByTheDomainMap) {
  const Case cases[] = {
      {"default realm named by the map",
       "CORVANE.TEST",
       nullptr,
       {"CORVANE=dc=corvane,dc=test"},
       "CORVANE.TEST",
       "CORVANE"},
      {"map entry of another name, spaced and in capitals",
       "EXAMPLE.ORG",
       nullptr,
       {"OTHER=dc=other,dc=org", "CORP=DC=example, DC=org"},
       "EXAMPLE.ORG",
       "CORP"},
      {"realm the map lacks: its first label",
       "SALES.EXAMPLE.ORG",
       nullptr,
       {"CORP=dc=example,dc=org"},
       "SALES.EXAMPLE.ORG",
       "SALES"},
      {"keytab's realm before krb5.conf's",
       "CORVANE.TEST",
       "HOST/srv.example.org@EXAMPLE.ORG",
       {"CORVANE=dc=corvane,dc=test", "CORP=dc=example,dc=org"},
       "EXAMPLE.ORG",
       "CORP"},
      {"no realm, one domain in the map", nullptr, nullptr, {"CORP=dc=example,dc=org"}, "", "CORP"},
      {"no realm, two domains: none", nullptr, nullptr, {"CORP=dc=example,dc=org", "B=dc=b"}, "", ""},
      {"nothing at all", nullptr, nullptr, {}, "", ""},
  };
  const char* before = ::getenv("KRB5_CONFIG");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plat::testing::TempStateRoot state;
    plat::testing::TempDir dir;
    const std::string conf = dir / "krb5.conf";
    ASSERT_EQ(plat::writeFileAtomic(conf,
                                    c.defaultRealm ? "[libdefaults]\n\tdefault_realm = " + std::string(c.defaultRealm) +
                                                         "\n\tdns_lookup_realm = false\n"
                                                   : std::string("[libdefaults]\n\tdns_lookup_realm = false\n"),
                                    0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
              0);
    ::setenv("KRB5_CONFIG", conf.c_str(), 1);
    if (c.keytabPrincipal) {
      std::string output;
      ASSERT_TRUE(writeKeytab(dir / "server.keytab", c.keytabPrincipal, output)) << output;
      ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "KerberosKeytab", dir / "server.keytab"),
                ERROR_SUCCESS);
    }
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\" + kGlobalCatalogKey, "Domains",
                                REG_MULTI_SZ, plat::toMultiString(c.domains)),
              ERROR_SUCCESS);
    EXPECT_EQ(gzGetJoinedRealm(), c.realm);
    EXPECT_EQ(gzGetWorkstationDomain(), c.domain);
  }
  if (before)
    ::setenv("KRB5_CONFIG", saved.c_str(), 1);
  else
    ::unsetenv("KRB5_CONFIG");
}

}  // namespace
