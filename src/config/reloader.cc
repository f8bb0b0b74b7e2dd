#include "config/reloader.h"

#include "log/log.h"

namespace korvane {

namespace {
constexpr std::string_view kTarget = "korvane_sdk::config";
}

ConfigReloader::ConfigReloader(const KorvaneConfig& config)
    : ConfigReloader(config, [] { return Clock::now(); }) {}

ConfigReloader::ConfigReloader(const KorvaneConfig& config, NowFn now, Duration interval,
                               LoadFn load)
    : now_(std::move(now)),
      interval_(interval),
      load_(load ? std::move(load) : LoadFn([] { return KorvaneConfig::load(); })),
      last_check_(now_()),
      flags_{config.transparent_acceleration_enabled,
             config.transparent_acceleration_veyranger_enabled} {}

bool ConfigReloader::due(Clock::time_point now) const {
  if (!last_check_) return true;
  // A clock that went backwards counts as no time elapsed.
  const auto elapsed = now > *last_check_ ? now - *last_check_ : Clock::duration::zero();
  return elapsed >= interval_;
}

AccelerationFlags ConfigReloader::reload_if_due() {
  const Clock::time_point now = now_();
  {
    std::lock_guard lock(mutex_);
    if (!due(now)) return flags_;
  }
  std::lock_guard lock(mutex_);
  // Another caller may have finished a reload while we waited for the lock;
  // it then returns the fresh flags instead of reading the file again.
  if (!due(now)) return flags_;

  auto loaded = load_();
  if (loaded) {
    flags_ = {loaded->transparent_acceleration_enabled,
              loaded->transparent_acceleration_veyranger_enabled};
    KLOG_DEBUG(
        kTarget, "config refreshed from properties file",
        log::display("transparent_acceleration_enabled", flags_.transparent_acceleration_enabled),
        log::display("veyranger_enabled", flags_.veyranger_enabled));
  } else {
    KLOG_WARN(kTarget, "failed to reload config: " + loaded.error().to_string() +
                           ", keeping previous values");
  }
  // The interval runs from the end of this attempt, successful or not.
  last_check_ = now_();
  return flags_;
}

}  // namespace korvane
