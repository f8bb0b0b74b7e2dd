#pragma once

// A file-system context for suites that read and write through it: the
// given configuration, kept by the configuration reloader, and no site file
// for the metrics reporting to read.

#include <gtest/gtest.h>

#include <memory>

#include "config/korvane_config.h"
#include "context.h"
#include "testing/support/run.h"

namespace korvane::testing {

inline std::shared_ptr<FileSystemContext> connect_with(const KorvaneConfig& config) {
  ContextOptions o;
  o.reloader_load = [config]() -> Result<KorvaneConfig, ConfigLoadError> { return config; };
  o.metrics.load = []() -> Result<KorvaneConfig, ConfigLoadError> {
    return ConfigLoadError{"korvane-site.properties", "not read by tests"};
  };
  auto made = run_inside_runtime(FileSystemContext::connect(config, std::move(o)));
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? *made : nullptr;
}

}  // namespace korvane::testing
