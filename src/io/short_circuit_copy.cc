#include "io/short_circuit_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "rt/shared_work.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// One thread copies a warm mapping at about the speed of pread (15 GiB/s
// here); a large range is cut into pieces that a few blocking threads copy
// beside the caller, which also spreads the page faults of a first touch.
// Below the minimum a helper would arrive after the copy is over.
constexpr std::size_t kParallelCopyMin = std::size_t{8} << 20;
constexpr std::size_t kCopyPiece = std::size_t{2} << 20;
constexpr std::size_t kCopyHelpers = 3;

void copy_out(std::span<std::byte> dst, std::span<const std::byte> src) {
  if (src.size() < kParallelCopyMin) {
    if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
    return;
  }
  const std::size_t pieces = (src.size() + kCopyPiece - 1) / kCopyPiece;
  rt::run_shared(pieces, kCopyHelpers, [&](std::size_t i) {
    const std::size_t at = i * kCopyPiece;
    std::memcpy(dst.data() + at, src.data() + at, std::min(kCopyPiece, src.size() - at));
  });
}

}  // namespace

asio::awaitable<ShortCircuitCopy> copy_through_short_circuit(ShortCircuitReaderFactory* factory,
                                                             bool ask_first, std::int64_t block_id,
                                                             std::int64_t logical_length,
                                                             std::uint64_t offset,
                                                             std::span<std::byte> dst) {
  ShortCircuitCopy out;
  if (factory == nullptr) co_return out;
  if (ask_first) {
    const bool wanted = co_await factory->should_short_circuit(block_id, logical_length);
    if (!wanted) co_return out;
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
    copy_out(dst, *slice);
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
