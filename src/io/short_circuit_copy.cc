#include "io/short_circuit_copy.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ShortCircuitCopy> copy_through_short_circuit(ShortCircuitReaderFactory* factory,
                                                             bool ask_first, std::int64_t block_id,
                                                             std::int64_t logical_length,
                                                             std::uint64_t offset,
                                                             std::span<std::byte> dst) {
  ShortCircuitCopy out;
  if (factory == nullptr ||
      (ask_first && !co_await factory->should_short_circuit(block_id, logical_length))) {
    co_return out;
  }
  Result<LocalBlockReader::Ref, ShortCircuitError> opened =
      co_await factory->open_reader(block_id, logical_length);
  if (!opened) {
    out.decision = ShortCircuitDecision::FallbackOpen;
    out.error = std::move(opened).error();
    co_return out;
  }
  const LocalBlockReader::Ref reader = std::move(opened).value();
  Result<std::span<const std::byte>, ShortCircuitError> slice =
      reader->read_slice(offset, dst.size());
  if (slice) {
    // The one copy: from the block file's mapping into the caller's buffer.
    if (!slice->empty()) std::memcpy(dst.data(), slice->data(), slice->size());
    out.decision = ShortCircuitDecision::Hit;
    out.copied = slice->size();
    co_return out;
  }
  out.decision = decision_after_read_error(slice.error());
  out.error = std::move(slice).error();
  out.block_length = reader->length();
  if (out.decision == ShortCircuitDecision::FallbackRead) co_await factory->invalidate(block_id);
  co_return out;
}

SdkError short_circuit_out_of_range(std::string_view what, std::int64_t block_id,
                                    std::uint64_t offset, std::uint64_t length,
                                    std::uint64_t block_length) {
  return SdkError::invalid_argument(
      fmt::format("{} out of range on block {}: off={} len={} block_size={}", what, block_id,
                  offset, length, block_length));
}

}  // namespace korvane
