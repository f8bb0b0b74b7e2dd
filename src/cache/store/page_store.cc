#include "cache/store/page_store.h"

#include <vector>

namespace korvane::cache {

boost::asio::awaitable<Result<Bytes>> PageStore::get_page(const PageId& page, std::uint64_t offset,
                                                          std::uint64_t length) {
  if (length == 0) co_return Bytes{};
  std::vector<std::byte> buf(length);
  auto got = co_await get(page, offset, buf);
  if (!got) co_return std::move(got).error();
  if (*got == 0) co_return Bytes{};
  buf.resize(*got);  // shrinking keeps the allocation: no copy
  co_return Bytes::from_vector(std::move(buf));
}

boost::asio::awaitable<Result<std::uint64_t>> PageStore::read_into(
    const PageId& page, std::uint64_t offset, std::span<std::byte> buf,
    std::shared_ptr<const void> keep) {
  (void)keep;  // a blocking read ends before its waiter resumes
  co_return co_await get(page, offset, buf);
}

}  // namespace korvane::cache
