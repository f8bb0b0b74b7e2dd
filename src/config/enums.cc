/*
 * Maps configuration text to the enumerations and back to fixed names. Each parser normalises a
 * copy of its input by its own rule and compares that copy with the accepted spellings; what
 * matches nothing becomes an error text, or Default for the access advice. Parsing and debug text
 * of write types walk the same table, kWriteTypes, so a row added there serves both.
 */
#include "config/enums.h"

#include "text/unicode.h"

namespace korvane {

Result<WriteType, std::string> parse_write_type(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  std::string expected;
  // One pass both searches and collects the accepted texts, so the list is complete exactly when
  // no row matched and the error needs it.
  for (const WriteTypeRow& row : kWriteTypes) {
    if (lower == row.text) return row.value;
    if (!expected.empty()) expected += ", ";
    expected += row.text;
  }
  return "unknown write type '" + std::string(text) + "'. Expected one of: " + expected;
}

Result<AuthType, std::string> parse_auth_type(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower == "nosasl" || lower == "no_sasl") return AuthType::NoSasl;
  if (lower == "simple") return AuthType::Simple;
  // This name and the next are recognised only to give a more precise message; the result is still
  // an error.
  if (lower == "custom") {
    return std::string("CUSTOM authentication is not yet implemented; use NOSASL or SIMPLE");
  }
  if (lower == "kerberos") {
    return std::string("KERBEROS authentication is not yet implemented; use NOSASL or SIMPLE");
  }
  return "unknown authentication type '" + std::string(text) +
         "'. Currently supported: nosasl, simple";
}

Result<EvictionPolicy, std::string> parse_eviction_policy(std::string_view text) {
  // " lru " becomes "LRU" and matches; an unknown " arc " is reported as "ARC", not as it was
  // typed.
  const std::string upper = text::ascii_upper(text::trim(text));
  if (upper == "LRU") return EvictionPolicy::Lru;
  if (upper == "LFU") return EvictionPolicy::Lfu;
  return "unknown cache evictor type: " + upper;
}

Result<MasterPoolSchedule, std::string> parse_master_pool_schedule(std::string_view text) {
  std::string squeezed;
  // Dropping single bytes is sound in UTF-8, where '-' and '_' never occur inside a longer
  // sequence. "Round-Robin" and "round_robin" both become "roundrobin".
  for (char c : text::unicode_lower(text)) {
    if (c != '-' && c != '_') squeezed.push_back(c);
  }
  if (squeezed == "roundrobin") return MasterPoolSchedule::RoundRobin;
  if (squeezed == "p2c") return MasterPoolSchedule::P2c;
  return "unknown master pool schedule: " + squeezed;
}

ShortCircuitAdvise parse_short_circuit_advise(std::string_view text) {
  // Trimmed first: a value padded by hand (an environment variable is taken
  // exactly as set) still names the advice it spells.
  const std::string lower = text::ascii_lower(text::trim(text));
  if (lower == "seq" || lower == "sequential") return ShortCircuitAdvise::Sequential;
  if (lower == "rand" || lower == "random") return ShortCircuitAdvise::Random;
  return ShortCircuitAdvise::Default;
}

std::string_view debug_text(WriteType value) {
  for (const WriteTypeRow& row : kWriteTypes) {
    // A value without a row, such as one cast from an unlisted integer, falls through to
    // "Unknown".
    if (row.value == value) return row.name;
  }
  return "Unknown";
}

std::string_view debug_text(AuthType value) {
  return value == AuthType::NoSasl ? "NoSasl" : "Simple";
}

std::string_view debug_text(EvictionPolicy value) {
  return value == EvictionPolicy::Lru ? "Lru" : "Lfu";
}

std::string_view debug_text(MasterPoolSchedule value) {
  return value == MasterPoolSchedule::RoundRobin ? "RoundRobin" : "P2c";
}

std::string_view debug_text(ShortCircuitAdvise value) {
  switch (value) {
    case ShortCircuitAdvise::Sequential:
      return "Sequential";
    case ShortCircuitAdvise::Random:
      return "Random";
    case ShortCircuitAdvise::Default:
      return "Default";
  }
  return "Default";
}

std::string_view display_text(AuthType value) {
  return value == AuthType::NoSasl ? "nosasl" : "simple";
}

}  // namespace korvane
