#pragma once

// The pushgateway push: every push interval, and once more when its owner
// stops it, all metrics of the registry in the Prometheus text exposition
// format 0.0.4, sent as an HTTP POST to
//   <endpoint without trailing "/"> "/metrics/job/" <job> "/instance/" <instance>
// with job and instance percent-encoded (encode_label_value). Current values,
// never increments; no state between pushes; every failed push is logged
// (WARN "pushgateway: HTTP request failed" {error}, or WARN "pushgateway: push
// failed with non-2xx status" {status, body}); none stops the task and none
// reaches the owner. An empty text sends nothing (DEBUG "pushgateway: no
// metrics to push, skipping").
//
// The HTTP client (libcurl: http and https) is made once per task and reused,
// so a kept-alive connection serves the next push. It runs on the runtime's
// blocking threads, never on its I/O threads. Every request is bounded by
// PushgatewayConfig::request_timeout, so a hanging gateway holds a blocking
// thread (and the task) for at most that long; the owner's close waits at
// most kPushgatewayShutdownLimit in any case.
//
// Stopping: see metrics/reporter.h (the stop flag is the handle's own).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/duration.h"
#include "metrics/reporter.h"
#include "metrics_registry.h"

namespace korvane::metrics {

using PushgatewayHandle = ReporterHandle;

// How long close waits for the push task.
inline constexpr Duration kPushgatewayShutdownLimit = std::chrono::seconds(5);

struct PushgatewayConfig {
  std::string endpoint;
  std::string job;
  // Always present once the task starts (generated when not configured).
  std::string instance;
  Duration push_interval = std::chrono::seconds(10);
  // Bound on one whole request (connect, send, response). Raising it lets a
  // slow gateway answer; lowering it frees the blocking thread sooner.
  Duration request_timeout = std::chrono::seconds(5);
  RegistryRef registry = global_registry();
};

// Copies A-Z, a-z, 0-9, "-", ".", "_", "~"; writes every other byte of the
// UTF-8 text as "%" and two upper-case hexadecimal digits.
std::string encode_label_value(std::string_view value);

// "korvane_" + the name in snake case: "." becomes "_"; an upper-case letter
// becomes "_" + its lower case, except at the start, after "." or after
// another upper-case letter (so a run of capitals stays together); letters,
// digits, "_" and ":" are kept; anything else becomes "_".
std::string prometheus_metric_name(std::string_view name);

// Per counter, then per gauge, in registry order:
//   "# HELP <P> Korvane client counter: <name>" / "...gauge: <name>"
//   "# TYPE <P> counter" / "# TYPE <P> gauge"
//   "<P> <value>"
// each line ended by "\n"; the empty text when the registry holds nothing.
std::string render_exposition_text(const MetricsRegistry& registry = MetricsRegistry::global());

std::string pushgateway_url(std::string_view endpoint, std::string_view job,
                            std::string_view instance);

// The URL as logs show it: a password in its user information (the text
// before "@" in the authority, with or without a scheme) becomes "***", and
// user information without a ":" (a bare token) becomes "***" as a whole.
// The request itself uses the URL unchanged: libcurl sends the user
// information as Basic authentication.
std::string url_for_display(std::string_view url);

// The local IPv4 address that routes to the outside (a UDP connect, which
// sends nothing), or "127.0.0.1" when it cannot be learned. Makes system
// calls but never blocks on the network.
std::string detect_local_ip();

// The instance used when none is configured: "<detect_local_ip()>:<pid>".
std::string generated_pushgateway_instance();

// Logs INFO "pushgateway reporter starting" {push_url (as url_for_display
// shows it), interval_secs} and starts the task on the shared runtime; never
// fails.
std::unique_ptr<PushgatewayHandle> spawn_pushgateway_reporter(PushgatewayConfig config);

}  // namespace korvane::metrics
