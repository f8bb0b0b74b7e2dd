#pragma once
// LocalPageStore: the page store that runs plain file system calls on the
// runtime's blocking pool. It holds only its root; creating it does no I/O
// (the root is opened on first use and stays open; a put makes a missing
// root). No other descriptor stays open between calls. Every file is reached
// from the root's descriptor without following links (store/beneath.h): a
// link planted in a bucket or file directory fails the call (ELOOP) instead
// of carrying it out of the root.
//
// Failure messages (SdkError::Internal, the OS error as source):
//   put:             "create page dir <dir>", "create temp page file",
//                    "write temp page file", "sync temp page file",
//                    "rename temp page file"
//   get:             "open page file", "read page file"
//   delete_page:     "delete page file"
//   write_identity:  "create identity dir <dir>", "write temp identity file",
//                    "sync temp identity file", "rename temp identity file"
//   delete_identity: "delete identity file"
// A file id that is not one plain name (store/layout.h, is_valid_file_id) is
// never stored: put and write_identity fail with "create page dir" / "create
// identity dir" (invalid argument), reads miss, removals succeed.
// (A "flush temp page file" step has nothing to do: pages are written with
// write(2), nothing stays buffered in the process.)

#include <filesystem>
#include <memory>

#include "cache/store/page_store.h"
#include "cache/store/root.h"

namespace korvane::cache {

class LocalPageStore final : public PageStore {
 public:
  explicit LocalPageStore(std::filesystem::path root)
      : root_(std::make_shared<StoreRoot>(std::move(root))) {}
  // A store over a root shared with another store.
  explicit LocalPageStore(std::shared_ptr<const StoreRoot> root) : root_(std::move(root)) {}

  boost::asio::awaitable<Result<void>> put(const PageId& page, Bytes data) override;
  boost::asio::awaitable<Result<std::uint64_t>> get(const PageId& page, std::uint64_t offset,
                                                    std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<void>> delete_page(const PageId& page) override;
  const std::filesystem::path& root() const noexcept override { return root_->path(); }
  const std::shared_ptr<const StoreRoot>& root_dir() const noexcept { return root_; }
  boost::asio::awaitable<Result<void>> write_identity(std::string_view file_id,
                                                      FileIdentity identity) override;
  boost::asio::awaitable<std::optional<FileIdentity>> read_identity(
      std::string_view file_id) override;
  boost::asio::awaitable<Result<void>> delete_identity(std::string_view file_id) override;

 private:
  std::shared_ptr<const StoreRoot> root_;
};

}  // namespace korvane::cache
