/*
 * Checks how a routine's qualified name is cut out of a compiler's function signature. A table
 * feeds fixed signatures to routineNameOf(), and a small struct calls routineName() from a member,
 * a static member and a lambda to see that the caller's own name comes back, without return type
 * or parameters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Routine.h"

namespace {

struct Sample {
  std::string routine() { return routineName(); }
  static std::string fromStatic(int) { return routineName(); }
  std::string fromLambda() {
    // The call sits inside the lambda, yet the expected name is the enclosing member: the lambda
    // part is dropped.
    return [] { return routineName(); }();
  }
};

}  // namespace

// The names the compiler gives, as function_name() spells them for each kind of routine.
TEST(Routine, NamesOfCompilerFunctionNames) {
  struct Case {
    const char* functionName;
    const char* expected;
  } cases[] = {
      {"HRESULT RequestConnection::mhRead()", "RequestConnection::mhRead"},
      {"void RequestConnection::mvHandleGetUsers()", "RequestConnection::mvHandleGetUsers"},
      {"static int32_t RequestConnection::mlGetVaultVersion(const std::string&)",
       "RequestConnection::mlGetVaultVersion"},
      {"std::map<std::basic_string<char>, int> Table::mpoLoad(int) const", "Table::mpoLoad"},
      {"RequestConnection::mhGetFile()::<lambda()>", "RequestConnection::mhGetFile"},
      {"bool Filter::operator()(int) const", "Filter::operator()"},
      {"gvFree", "gvFree"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(routineNameOf(c.functionName), c.expected) << c.functionName;
}

TEST(Routine, TheCallingRoutine) {
  Sample sample;
  EXPECT_EQ(sample.routine(), "{anonymous}::Sample::routine");
  EXPECT_EQ(Sample::fromStatic(1), "{anonymous}::Sample::fromStatic");
  EXPECT_EQ(sample.fromLambda(), "{anonymous}::Sample::fromLambda");
}
