// The domain-controller locator: local domains, the configured map, one look-up per
// domain (a failed one remembered too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComputerName.h"
#include "DomainController.h"
#include "RegistryKeys.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempStateRoot.h"

namespace {

class DomainControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gvForgetDomainControllers();
    gvSetDomainControllerLookup([this](const std::string& domain) {
      asked_.push_back(domain);
      return domain == "CORP.TEST" ? std::string("dc1.corp.test") : std::string();
    });
  }
  void TearDown() override {
    gvSetDomainControllerLookup({});
    gvForgetDomainControllers();
  }
  plat::testing::TempStateRoot root_;
  std::vector<std::string> asked_;
};

TEST_F(DomainControllerTest, LocalDomainsAreNeverLookedUp) {
  bool local = false;
  for (const std::string& domain : {std::string("BUILTIN"), std::string("builtin"), ComputerName::gzGetName(),
                                    plat::asciiLower(ComputerName::gzGetName())}) {
    EXPECT_EQ(gzGetDomainController(domain, local), "") << domain;
    EXPECT_TRUE(local) << domain;
  }
  EXPECT_TRUE(asked_.empty());
}

TEST_F(DomainControllerTest, ConfiguredFirstThenOneLookUpPerDomain) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServerKey, "DomainControllers", REG_MULTI_SZ,
                              plat::toMultiString({"broken", "EAST=dc-east.example.test"})),
            ERROR_SUCCESS);
  bool local = true;
  EXPECT_EQ(gzGetDomainController("east", local), "\\\\dc-east.example.test");
  EXPECT_FALSE(local);
  EXPECT_EQ(gzGetDomainController("CORP.TEST", local), "\\\\dc1.corp.test");
  EXPECT_EQ(gzGetDomainController("corp.test", local), "\\\\dc1.corp.test");
  EXPECT_EQ(gzGetDomainController("NOWHERE", local), "");
  EXPECT_EQ(gzGetDomainController("NOWHERE", local), "");
  EXPECT_EQ(asked_, (std::vector<std::string>{"CORP.TEST", "NOWHERE"}));
}

// Without a name service that knows the domain the answer is empty, and it comes back.
TEST(DomainControllerLookUp, AnUnknownDomainHasNoController) {
  plat::testing::TempStateRoot root;
  gvForgetDomainControllers();
  bool local = true;
  EXPECT_EQ(gzGetDomainController("no-such-domain.invalid", local), "");
  EXPECT_FALSE(local);
  EXPECT_EQ(gzGetDomainController("bad name/with slash", local), "");
  gvForgetDomainControllers();
}

// The best service record of replies that Python builds from the DNS layout: lowest
// priority first, then the highest weight; compressed and plain owner names; replies
// that hold no record or are cut short give nothing.
TEST(DomainControllerReply, TheBestServiceRecordIsTheTarget) {
  const std::string build =
      "(lambda name, srv: (lambda q: struct.pack('>HHHHHH', 1, 0x8180, 1, len(srv), 0, 0) + q + "
      "struct.pack('>HH', 33, 1) + b''.join(b'\\xc0\\x0c' + struct.pack('>HHIH', 33, 1, 600, 6 + len(name(t))) + "
      "struct.pack('>HHH', p, w, 389) + name(t) for p, w, t in srv))(name('_ldap._tcp.dc._msdcs.corp.test')))"
      "(lambda n: b''.join(bytes([len(l)]) + l.encode() for l in n.split('.')) + b'\\0', ";
  const struct {
    const char* records;
    const char* best;
  } cases[] = {
      {"[(10, 50, 'dc2.corp.test'), (0, 100, 'dc1.corp.test')]", "dc1.corp.test"},
      {"[(5, 10, 'light.corp.test'), (5, 90, 'heavy.corp.test')]", "heavy.corp.test"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    const plat::testing::Bytes reply = plat::testing::pythonBytes(build + c.records + ")");
    ASSERT_FALSE(reply.empty()) << c.records;
    EXPECT_EQ(gzBestServiceTarget(reply.data(), reply.size()), c.best) << c.records;
    EXPECT_EQ(gzBestServiceTarget(reply.data(), reply.size() / 2), "") << c.records;
  }
  EXPECT_EQ(gzBestServiceTarget(nullptr, 0), "");
}

}  // namespace
