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
#include "platform/testing/TempStateRoot.h"

namespace {

// Puts a fake look-up in place of the real one. It notes each domain it is asked for in asked_ and
// knows CORP.TEST alone, so a case can check both the answer and whether a look-up happened.
// Remembered answers outlive a case, so they are dropped on both sides of it.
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
    // The fake captures this and writes to asked_, so it has to be taken out before the fixture is
    // destroyed.
    gvSetDomainControllerLookup({});
    gvForgetDomainControllers();
  }
  plat::testing::TempStateRoot root_;
  std::vector<std::string> asked_;
};

TEST_F(DomainControllerTest, LocalDomainsAreNeverLookedUp) {
  // Starts as the opposite of the expected value, so the call itself must set it.
  bool local = false;
  for (const std::string& domain : {std::string("BUILTIN"), std::string("builtin"), ComputerName::gzGetName(),
                                    plat::asciiLower(ComputerName::gzGetName())}) {
    EXPECT_EQ(gzGetDomainController(domain, local), "") << domain;
    EXPECT_TRUE(local) << domain;
  }
  EXPECT_TRUE(asked_.empty());
}

TEST_F(DomainControllerTest, ConfiguredFirstThenOneLookUpPerDomain) {
  // The entry without an equals sign must not keep the EAST entry after it from being found.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServerKey, "DomainControllers", REG_MULTI_SZ,
                              plat::toMultiString({"broken", "EAST=dc-east.example.test"})),
            ERROR_SUCCESS);
  bool local = true;
  EXPECT_EQ(gzGetDomainController("east", local), "\\\\dc-east.example.test");
  EXPECT_FALSE(local);
  EXPECT_EQ(gzGetDomainController("CORP.TEST", local), "\\\\dc1.corp.test");
  // Differs from the line before in case alone, so the remembered answer must serve it and asked_
  // gets no second entry.
  EXPECT_EQ(gzGetDomainController("corp.test", local), "\\\\dc1.corp.test");
  EXPECT_EQ(gzGetDomainController("NOWHERE", local), "");
  EXPECT_EQ(gzGetDomainController("NOWHERE", local), "");
  // "east" is absent because the configured map answered it; the second NOWHERE was served from
  // the remembered failure.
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

}  // namespace
