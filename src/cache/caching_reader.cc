#include "cache/caching_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "metrics_registry.h"

namespace korvane::cache {

namespace {

struct Piece {
  std::uint64_t page_index;
  std::int64_t page_start;
  std::int64_t page_end;
  std::uint64_t offset_in_page;
  std::uint64_t length;
};

// The pieces of [start, end), one per page touched, in page order.
std::vector<Piece> cut(std::int64_t start, std::int64_t end, std::int64_t file_length,
                       std::int64_t page) {
  std::vector<Piece> pieces;
  for (std::int64_t cur = start; cur < end;) {
    const std::int64_t index = cur / page;
    const std::int64_t page_start = index * page;
    // min(file length, page start + page) without overflowing near 2^63.
    const std::int64_t page_end = file_length - page_start > page ? page_start + page : file_length;
    const std::int64_t piece_end = std::min(page_end, end);
    pieces.push_back({static_cast<std::uint64_t>(index), page_start, page_end,
                      static_cast<std::uint64_t>(cur - page_start),
                      static_cast<std::uint64_t>(piece_end - cur)});
    cur = piece_end;
  }
  return pieces;
}

}  // namespace

boost::asio::awaitable<Result<Bytes>> read_through_cache(const CachingReadContext& context,
                                                         RangeReader& source, std::int64_t start,
                                                         std::int64_t end) {
  if (start < 0) {
    co_return SdkError::invalid_argument("read start " + std::to_string(start) + " is negative");
  }
  end = std::min(end, context.file_length);
  if (start >= end) co_return Bytes{};
  if (!context.manager) co_return co_await source.read_range(start, end);
  CacheManager& manager = *context.manager;

  // Pages above 2^62 bytes cannot occur (the manager refuses > 1 GiB).
  const auto page = static_cast<std::int64_t>(manager.page_size());
  const std::vector<Piece> pieces = cut(start, end, context.file_length, page);

  std::vector<PageReadRequest> requests;
  requests.reserve(pieces.size());
  for (const Piece& p : pieces) {
    requests.push_back({PageId(context.file_key, p.page_index), p.offset_in_page, p.length});
  }
  std::vector<Bytes> answers = co_await manager.get_batch(requests);
  if (answers.size() != pieces.size()) answers.assign(pieces.size(), Bytes{});

  static const MetricCellRef external_nanos =
      metrics_counter(metric::kCachePageReadExternalTimeNanos);
  static const MetricCellRef external_bytes = metrics_counter(metric::kCacheBytesReadExternal);
  static const MetricCellRef requested_bytes =
      metrics_counter(metric::kCacheBytesRequestedExternal);

  std::vector<Bytes> parts;
  parts.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (answers[i].size() == p.length) {
      parts.push_back(std::move(answers[i]));
      continue;
    }
    // A miss (or a page shorter than the piece needs): fetch the whole page.
    const auto started = std::chrono::steady_clock::now();
    auto fetched = co_await source.read_range(p.page_start, p.page_end);
    if (!fetched) co_return std::move(fetched).error();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    external_nanos->add(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    external_bytes->add(static_cast<std::int64_t>(fetched->size()));
    requested_bytes->add(p.page_end - p.page_start);
    update_cache_hit_rate();

    const auto expected = static_cast<std::uint64_t>(p.page_end - p.page_start);
    if (fetched->size() < expected) {
      co_return SdkError::internal("read_through_cache: short external read for page " +
                                   std::to_string(p.page_index) + ": got " +
                                   std::to_string(fetched->size()) + " of " +
                                   std::to_string(expected) + " bytes");
    }
    Bytes whole = fetched->size() == expected ? std::move(*fetched) : fetched->slice(0, expected);
    if (context.store_pages) {
      if (context.store_in_background) {
        manager.put_async(requests[i].page_id, whole);
      } else {
        (void)co_await manager.put(requests[i].page_id, whole);
      }
    }
    parts.push_back(whole.slice(p.offset_in_page, p.length));
  }

  if (parts.size() == 1) co_return std::move(parts[0]);
  std::vector<std::byte> joined;
  joined.reserve(static_cast<std::size_t>(end - start));
  for (const Bytes& part : parts)
    joined.insert(joined.end(), part.data(), part.data() + part.size());
  co_return Bytes::from_vector(std::move(joined));
}

}  // namespace korvane::cache
