#pragma once

// The small enumerations that the configuration record carries, with their
// parse rules and texts. A parse failure yields the error text; the property
// and environment readers drop it and keep the field's previous value.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane {

// Wire values of the protocol's write-type enumeration.
enum class WriteType : std::int32_t {
  MustCache = 1,
  TryCache = 2,
  CacheThrough = 3,
  Through = 4,
  AsyncThrough = 5,
};

enum class AuthType : std::uint8_t { NoSasl = 0, Simple = 1 };

enum class EvictionPolicy : std::uint8_t { Lru = 0, Lfu = 1 };

enum class MasterPoolSchedule : std::uint8_t { RoundRobin = 0, P2c = 1 };

// Memory-access advice for a mapped block file; Default gives none.
enum class ShortCircuitAdvise : std::uint8_t { Sequential = 0, Random = 1, Default = 2 };

// ASCII letters lower-cased, no trimming: "must_cache", "try_cache",
// "cache_through", "through", "async_through".
Result<WriteType, std::string> parse_write_type(std::string_view text);
// ASCII letters lower-cased, no trimming: "nosasl"/"no_sasl", "simple".
Result<AuthType, std::string> parse_auth_type(std::string_view text);
// Trimmed, ASCII upper-cased: "LRU", "LFU".
Result<EvictionPolicy, std::string> parse_eviction_policy(std::string_view text);
// Unicode lower-cased, "-" and "_" removed, no trimming: "roundrobin", "p2c".
Result<MasterPoolSchedule, std::string> parse_master_pool_schedule(std::string_view text);
// Never fails: the text is trimmed and ASCII lower-cased; "seq"/"sequential",
// "rand"/"random"; anything else, the empty text included, is Default.
ShortCircuitAdvise parse_short_circuit_advise(std::string_view text);

// Debug texts: the names ("MustCache", "NoSasl", "Lru", "RoundRobin", "Sequential").
std::string_view debug_text(WriteType value);
std::string_view debug_text(AuthType value);
std::string_view debug_text(EvictionPolicy value);
std::string_view debug_text(MasterPoolSchedule value);
std::string_view debug_text(ShortCircuitAdvise value);

// Display text of an authentication type, as log fields show it: "nosasl", "simple".
std::string_view display_text(AuthType value);

}  // namespace korvane
