#pragma once

// The small enumerations that the configuration record carries, with their
// parse rules and texts. A parse failure yields the error text; the property
// and environment readers drop it and keep the field's previous value.

#include <cstdint>
#include <string>
#include <string_view>

#include "enum_table.h"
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

// Each write type's name (its debug text and the Python attribute) and the
// text that parse_write_type accepts in any ASCII letter case; in wire order.
// The texts are literals, so their data() ends with a null.
struct WriteTypeRow {
  WriteType value;
  std::string_view name;
  std::string_view text;
};

inline constexpr WriteTypeRow kWriteTypes[] = {
    {.value = WriteType::MustCache, .name = "MustCache", .text = "must_cache"},
    {.value = WriteType::TryCache, .name = "TryCache", .text = "try_cache"},
    {.value = WriteType::CacheThrough, .name = "CacheThrough", .text = "cache_through"},
    {.value = WriteType::Through, .name = "Through", .text = "through"},
    {.value = WriteType::AsyncThrough, .name = "AsyncThrough", .text = "async_through"},
};
// AsyncThrough is the last write type.
inline constexpr int kWriteTypeCount = static_cast<int>(WriteType::AsyncThrough);
static_assert(is_enum_table(kWriteTypes, &WriteTypeRow::value, kWriteTypeCount, 1),
              "kWriteTypes: one row per write type, in wire order");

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
