#pragma once

// ConfigReloader: the rate-limited re-read of the two transparent-acceleration
// flags from the site properties file, for a running context. Nothing else of
// a running context's configuration ever changes.
//
// reload_if_due() does blocking file I/O under a blocking mutex when a reload
// is due: call it from a blocking thread, never on a runtime I/O thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "config/korvane_config.h"
#include "config/site_file.h"
#include "error.h"

namespace korvane {

struct AccelerationFlags {
  bool transparent_acceleration_enabled;
  bool veyranger_enabled;

  friend bool operator==(const AccelerationFlags&, const AccelerationFlags&) = default;
};

class ConfigReloader {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  using LoadFn = std::function<Result<KorvaneConfig, ConfigLoadError>()>;

  static constexpr Duration kCheckInterval = std::chrono::seconds(30);

  // Flags from `config`; the last check is now, so the first call within the
  // interval reads nothing.
  explicit ConfigReloader(const KorvaneConfig& config);
  // For tests: an injected clock, interval and loader (KorvaneConfig::load by default).
  ConfigReloader(const KorvaneConfig& config, NowFn now, Duration interval = kCheckInterval,
                 LoadFn load = {});

  ConfigReloader(const ConfigReloader&) = delete;
  ConfigReloader& operator=(const ConfigReloader&) = delete;

  // The stored flags, re-read first when at least the interval has passed
  // since the end of the previous attempt. Never fails: a failed re-read is
  // logged at WARN and keeps the previous flags.
  AccelerationFlags reload_if_due();

 private:
  bool due(Clock::time_point now) const;  // mutex held

  const NowFn now_;
  const Duration interval_;
  const LoadFn load_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_check_;
  AccelerationFlags flags_;
};

}  // namespace korvane
