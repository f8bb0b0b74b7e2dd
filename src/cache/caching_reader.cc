#include "cache/caching_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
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

  std::uint64_t page_length() const { return static_cast<std::uint64_t>(page_end - page_start); }
  bool whole_page() const { return offset_in_page == 0 && length == page_length(); }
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

// The checks both forms make before touching the cache: the range cut at the
// file length, or nullopt when nothing is left of it.
Result<std::optional<std::int64_t>> checked_end(const CachingReadContext& context,
                                                std::int64_t start, std::int64_t end) {
  if (start < 0) {
    return SdkError::invalid_argument("read start " + std::to_string(start) + " is negative");
  }
  end = std::min(end, context.file_length);
  if (start >= end) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(end);
}

// The pieces of the range, cut with the manager's page size (never 0: a
// configured 0 is 1 MiB there, so a reader cannot cut millions of pages).
std::vector<Piece> pieces_of(const CachingReadContext& context, std::int64_t start,
                             std::int64_t end) {
  // Pages above 2^62 bytes cannot occur (the manager refuses > 1 GiB).
  const auto page = static_cast<std::int64_t>(context.manager->page_size());
  return cut(start, end, context.file_length, page);
}

// Counts one page read from the source: its time, what arrived and what was
// asked, then the hit rate. Then the short-read check.
Result<void> count_external(const Piece& p, std::chrono::steady_clock::time_point started,
                            std::uint64_t received) {
  static const MetricCellRef external_nanos =
      metrics_counter(metric::kCachePageReadExternalTimeNanos);
  static const MetricCellRef external_bytes = metrics_counter(metric::kCacheBytesReadExternal);
  static const MetricCellRef requested_bytes =
      metrics_counter(metric::kCacheBytesRequestedExternal);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  external_nanos->add(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  external_bytes->add(static_cast<std::int64_t>(received));
  requested_bytes->add(p.page_end - p.page_start);
  update_cache_hit_rate();
  if (received < p.page_length()) {
    return SdkError::internal("read_through_cache: short external read for page " +
                              std::to_string(p.page_index) + ": got " + std::to_string(received) +
                              " of " + std::to_string(p.page_length()) + " bytes");
  }
  return {};
}

// Offers a page read from the source to the cache, as the owner asked.
boost::asio::awaitable<void> offer(const CachingReadContext& context, const PageId& page,
                                   Bytes data) {
  if (!context.store_pages) co_return;
  if (context.store_in_background) {
    context.manager->put_async(page, std::move(data), context.version);
  } else {
    (void)co_await context.manager->put(page, std::move(data), context.version);
  }
}

PageId page_id_of(const CachingReadContext& context, const Piece& p) {
  return PageId(context.file_key, p.page_index);
}

}  // namespace

boost::asio::awaitable<Result<Bytes>> read_through_cache(const CachingReadContext& context,
                                                         RangeReader& source, std::int64_t start,
                                                         std::int64_t end) {
  Result<std::optional<std::int64_t>> cut_end = checked_end(context, start, end);
  if (!cut_end) co_return std::move(cut_end).error();
  if (!*cut_end) co_return Bytes{};
  end = **cut_end;
  if (!context.manager) co_return co_await source.read_range(start, end);

  const std::vector<Piece> pieces = pieces_of(context, start, end);
  std::vector<PageReadRequest> requests;
  requests.reserve(pieces.size());
  for (const Piece& p : pieces)
    requests.push_back({page_id_of(context, p), p.offset_in_page, p.length});
  std::vector<Bytes> answers = co_await context.manager->get_batch(requests);
  if (answers.size() != pieces.size()) answers.assign(pieces.size(), Bytes{});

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
    if (auto counted = count_external(p, started, fetched->size()); !counted) {
      co_return std::move(counted).error();
    }
    Bytes whole = fetched->size() == p.page_length() ? std::move(*fetched)
                                                     : fetched->slice(0, p.page_length());
    co_await offer(context, requests[i].page_id, whole);
    parts.push_back(whole.slice(p.offset_in_page, p.length));
  }

  if (parts.size() == 1) co_return std::move(parts[0]);
  std::vector<std::byte> joined;
  joined.reserve(static_cast<std::size_t>(end - start));
  for (const Bytes& part : parts)
    joined.insert(joined.end(), part.data(), part.data() + part.size());
  co_return Bytes::from_vector(std::move(joined));
}

boost::asio::awaitable<Result<std::uint64_t>> read_through_cache_into(
    const CachingReadContext& context, RangeReaderInto& source, std::int64_t start,
    std::int64_t end, std::span<std::byte> dst, std::shared_ptr<const void> dst_owner) {
  Result<std::optional<std::int64_t>> cut_end = checked_end(context, start, end);
  if (!cut_end) co_return std::move(cut_end).error();
  if (!*cut_end) co_return std::uint64_t{0};
  end = **cut_end;
  const auto total = static_cast<std::uint64_t>(end - start);
  if (dst.size() < total) {
    co_return SdkError::internal("destination of " + std::to_string(dst.size()) +
                                 " bytes cannot hold the " + std::to_string(total) +
                                 " bytes of the range");
  }
  dst = dst.first(static_cast<std::size_t>(total));
  if (!context.manager) co_return co_await source.read_range_into(start, end, dst);

  const std::vector<Piece> pieces = pieces_of(context, start, end);
  std::vector<std::span<std::byte>> places;
  std::vector<PageReadInto> requests;
  places.reserve(pieces.size());
  requests.reserve(pieces.size());
  std::size_t at = 0;
  for (const Piece& p : pieces) {
    places.push_back(dst.subspan(at, static_cast<std::size_t>(p.length)));
    at += static_cast<std::size_t>(p.length);
    requests.push_back({page_id_of(context, p), p.offset_in_page, places.back(), dst_owner});
  }
  std::vector<std::uint64_t> answers = co_await context.manager->get_batch_into(requests);
  if (answers.size() != pieces.size()) answers.assign(pieces.size(), 0);

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (answers[i] == p.length) continue;
    // A miss: the whole page from the source. When the range covers it, it
    // lands in its place and the cache gets a copy; otherwise it gets its own
    // buffer, which the cache keeps, and the part is copied out.
    const auto started = std::chrono::steady_clock::now();
    if (p.whole_page()) {
      auto fetched = co_await source.read_range_into(p.page_start, p.page_end, places[i]);
      if (!fetched) co_return std::move(fetched).error();
      if (auto counted = count_external(p, started, *fetched); !counted) {
        co_return std::move(counted).error();
      }
      if (context.store_pages)
        co_await offer(context, requests[i].page_id, Bytes::copy_of(places[i]));
      continue;
    }
    std::vector<std::byte> page(static_cast<std::size_t>(p.page_length()));
    auto fetched = co_await source.read_range_into(p.page_start, p.page_end, page);
    if (!fetched) co_return std::move(fetched).error();
    if (auto counted = count_external(p, started, *fetched); !counted) {
      co_return std::move(counted).error();
    }
    std::memcpy(places[i].data(), page.data() + p.offset_in_page, places[i].size());
    co_await offer(context, requests[i].page_id, Bytes::from_vector(std::move(page)));
  }
  co_return total;
}

}  // namespace korvane::cache
