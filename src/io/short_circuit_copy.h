#pragma once

// One short-circuit attempt at a block range for the readers that copy into
// their own buffer (the whole-file reader and the file input stream). The
// steps and their order are the same for both; what each counts and logs
// per decision differs, so the caller records the decision itself.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "block/short_circuit/factory.h"
#include "error.h"

namespace korvane {

struct ShortCircuitCopy {
  ShortCircuitDecision decision = ShortCircuitDecision::Skipped;
  // Hit: the bytes copied into the destination (all of it).
  std::size_t copied = 0;
  // FallbackOpen, FallbackRead, SemanticError: why.
  std::optional<ShortCircuitError> error;
  // SemanticError: the opened reader's logical length.
  std::uint64_t block_length = 0;
};

// `ask_first`: ask should_short_circuit first (no factory, or a no: Skipped);
// a caller that already knows the block is local skips the question. Then
// open_reader(block_id, logical_length) (a failure: FallbackOpen), and
// read_slice(offset, dst.size()) copied into dst (Hit; from 8 MiB on, blocking
// threads copy pieces of it beside the caller, rt/shared_work.h, and the call
// returns once all of it is in place). A read outside the
// block is SemanticError; any other read failure is FallbackRead, after
// which the factory's reader of the block has been invalidated.
boost::asio::awaitable<ShortCircuitCopy> copy_through_short_circuit(
    ShortCircuitReaderFactory* factory, bool ask_first, std::int64_t block_id,
    std::int64_t logical_length, std::uint64_t offset, std::span<std::byte> dst);

// InvalidArgument "{what} out of range on block {id}: off={o} len={l}
// block_size={n}".
SdkError short_circuit_out_of_range(std::string_view what, std::int64_t block_id,
                                    std::uint64_t offset, std::uint64_t length,
                                    std::uint64_t block_length);

}  // namespace korvane
