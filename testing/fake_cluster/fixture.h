#pragma once
// GoogleTest fixture that runs a fake cluster in-process for each test.
// Override options() to size or configure it:
//
//   class ReaderTest : public korvane::fake::FakeClusterTest {
//     korvane::fake::ClusterOptions options() const override {
//       korvane::fake::ClusterOptions o;
//       o.workers = 3;
//       return o;
//     }
//   };
#include <gtest/gtest.h>

#include <memory>

#include "fake_cluster/fake_cluster.h"

namespace korvane::fake {

class FakeClusterTest : public ::testing::Test {
 protected:
  virtual ClusterOptions options() const { return {}; }

  void SetUp() override { cluster_ = std::make_unique<FakeCluster>(options()); }
  void TearDown() override { cluster_.reset(); }

  FakeCluster& cluster() { return *cluster_; }

 private:
  std::unique_ptr<FakeCluster> cluster_;
};

}  // namespace korvane::fake
