// Test support: the test program's one PostgreSQL cluster, started by the first case
// that asks for it and stopped when the program's tests end.
#pragma once

#include <gtest/gtest.h>

#include "platform/testing/PostgresCluster.h"

namespace plat::testing {

namespace detail {
inline PostgresCluster* programCluster = nullptr;

class ProgramClusterStopper : public ::testing::Environment {
 public:
  void TearDown() override {
    delete programCluster;
    programCluster = nullptr;
  }
};

inline ::testing::Environment* const programClusterStopper =
    ::testing::AddGlobalTestEnvironment(new ProgramClusterStopper);
}  // namespace detail

inline PostgresCluster& programCluster() {
  if (!detail::programCluster) {
    detail::programCluster = new PostgresCluster;
    if (!detail::programCluster->start()) ADD_FAILURE() << "PostgreSQL cluster: " << detail::programCluster->log();
  }
  return *detail::programCluster;
}

}  // namespace plat::testing
