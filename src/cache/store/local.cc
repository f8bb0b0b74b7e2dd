/*
 * Keeps cache pages and identities as plain files. Each public method checks the file id, packs
 * its arguments into a job and awaits it through rt::run_blocking, so the coroutine itself makes
 * no file calls. Page jobs run the helpers at the top, identity jobs the shared functions of
 * file_ops. Nothing here takes a lock: a put renames a finished file into place, so a get running
 * beside it reads either the old page or the whole new one. An invalid id fails a write, but reads
 * as absent and deletes as already gone.
 */
#include "cache/store/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cache/store/beneath.h"
#include "cache/store/file_ops.h"
#include "cache/store/layout.h"
#include "os/fd.h"
#include "rt/run_blocking.h"

namespace korvane::cache {

namespace {

using os::Fd;

std::error_code last_error() { return {errno, std::system_category()}; }

using Root = std::shared_ptr<const StoreRoot>;

// The directory descriptor stays open until the write is published, so the temporary file and the
// rename act in one and the same directory.
Result<void> put_blocking(const StoreRoot& root, const PageId& page, const Bytes& data) {
  Fd dir(open_file_dir(root, page.file(), true));
  if (!dir) {
    return store_error("create page dir " + file_dir_path(root.path(), page.file()).string(),
                       last_error());
  }
  return write_atomically(dir.get(), canonical_page_name(page.page_index), data.span(),
                          {"create temp page file", "write temp page file", "sync temp page file",
                           "rename temp page file"});
}

Result<std::uint64_t> get_blocking(const StoreRoot& root, const PageId& page, std::uint64_t offset,
                                   std::span<std::byte> buf) {
  const std::string rel = file_dir_rel(page.file()) + "/" + canonical_page_name(page.page_index);
  Fd fd(root.at(false, [&](int rootfd) { return open_beneath(rootfd, rel, kPageOpenFlags); }));
  if (!fd) {
    // A missing page, file directory or bucket is a plain miss: zero bytes, not an error.
    if (errno == ENOENT) return std::uint64_t{0};
    return store_error("open page file", last_error());
  }
  // From here on the span may be shorter than the caller's buffer; the loop fills at most this
  // much.
  buf = buf.first(readable_length(offset, buf.size()));
  std::uint64_t total = 0;
  while (total < buf.size()) {
    // pread may give less than asked. With 4096 bytes wanted at offset 100 and 1000 received, the
    // next call asks for 3096 at offset 1100.
    const ssize_t n = ::pread(fd.get(), buf.data() + total, buf.size() - total,
                              static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return store_error("read page file", last_error());
    }
    // End of file: the caller gets the shorter count, which is 0 when the offset lies at or past
    // the end.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

Result<void> delete_blocking(const StoreRoot& root, const PageId& page) {
  Fd dir(open_file_dir(root, page.file(), false));
  if (!dir) {
    if (errno == ENOENT) return {};  // no directory, no page
    return store_error("delete page file", last_error());
  }
  const std::string name = canonical_page_name(page.page_index);
  // A page that is already gone counts as deleted, so repeating a delete succeeds.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return store_error("delete page file", last_error());
  }
  return {};
}

}  // namespace

// Each job is a named local before it is awaited: g++ 12 destroys the
// captures of a lambda temporary inside a co_await expression twice.

boost::asio::awaitable<Result<void>> LocalPageStore::put(const PageId& page, Bytes data) {
  if (!is_valid_file_id(page.file())) co_return invalid_file_id("create page dir");
  // The job owns what it uses: its own copies of root_ and the page, and the bytes moved in. It
  // reads nothing through this object or the caller's reference.
  auto job = [root = root_, page, data = std::move(data)] {
    return put_blocking(*root, page, data);
  };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<Result<std::uint64_t>> LocalPageStore::get(const PageId& page,
                                                                  std::uint64_t offset,
                                                                  std::span<std::byte> buf) {
  if (!is_valid_file_id(page.file())) co_return std::uint64_t{0};  // never stored
  // buf is captured as a view and filled directly by the job, so the caller's memory must stay
  // valid until the job has ended.
  auto job = [root = root_, page, offset, buf] { return get_blocking(*root, page, offset, buf); };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<Result<void>> LocalPageStore::delete_page(const PageId& page) {
  if (!is_valid_file_id(page.file())) co_return Result<void>{};  // never stored
  auto job = [root = root_, page] { return delete_blocking(*root, page); };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<Result<void>> LocalPageStore::write_identity(std::string_view file_id,
                                                                    FileIdentity identity) {
  if (!is_valid_file_id(file_id)) co_return invalid_file_id("create identity dir");
  // The id is copied into a string because file_id only views characters that belong to the
  // caller.
  auto job = [root = root_, id = std::string(file_id), identity] {
    return write_identity_file(*root, id, identity);
  };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<std::optional<FileIdentity>> LocalPageStore::read_identity(
    std::string_view file_id) {
  // The same answer as for an identity file that is missing or does not parse.
  if (!is_valid_file_id(file_id)) co_return std::nullopt;
  auto job = [root = root_, id = std::string(file_id)] { return read_identity_file(*root, id); };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<Result<void>> LocalPageStore::delete_identity(std::string_view file_id) {
  if (!is_valid_file_id(file_id)) co_return Result<void>{};
  auto job = [root = root_, id = std::string(file_id)] { return delete_identity_file(*root, id); };
  auto r = co_await rt::run_blocking(std::move(job));
  co_return r;
}

}  // namespace korvane::cache
