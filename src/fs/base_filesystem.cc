#include "fs/base_filesystem.h"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "client/master.h"
#include "client/master_pool.h"
#include "context.h"
#include "file_info_cache.h"
#include "korvane/file.pb.h"
#include "rt/keep_alive.h"

namespace korvane {

namespace asio = boost::asio;

std::string_view read_type_text(int value) {
  return value == static_cast<int>(ReadType::NoCache) ? "NoCache" : "Cache";
}

std::shared_ptr<BaseFileSystem> BaseFileSystem::make(std::shared_ptr<FileSystemContext> context) {
  return std::make_shared<BaseFileSystem>(Private(), std::move(context));
}

BaseFileSystem::BaseFileSystem(Private, std::shared_ptr<FileSystemContext> context)
    : config_(context->config().clone()), context_(std::move(context)) {}

std::shared_ptr<MasterClient> BaseFileSystem::pick() const {
  return context_->master_pool()->pick();
}

void BaseFileSystem::invalidate(std::string_view path) const {
  if (const auto& cache = context_->file_info_cache()) cache->invalidate(path);
}

namespace {

// Whether `entry` names something strictly below `directory` (no trailing
// "/" needed on the directory; the root is "/").
bool lies_below(std::string_view directory, std::string_view entry) {
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  if (entry.size() <= directory.size() + 1 || !entry.starts_with(directory)) return false;
  return entry[directory.size()] == '/' && entry[directory.size() + 1] != '/';
}

// Forgets the cached records of the paths a change touches when it goes,
// unless told that the master's answer showed nothing changed. A guard, so
// that a change abandoned after its request left (the master may have
// applied it) forgets them as well. Holds views of the operation's own
// arguments, which its coroutine frame destroys after its locals.
class ForgetChanged {
 public:
  ForgetChanged(std::shared_ptr<FileInfoCache> cache, std::string_view first,
                std::optional<std::string_view> second = std::nullopt)
      : cache_(std::move(cache)), first_(first), second_(second) {}
  ForgetChanged(const ForgetChanged&) = delete;
  ForgetChanged& operator=(const ForgetChanged&) = delete;
  ~ForgetChanged() {
    if (!cache_) return;
    cache_->invalidate(first_);
    if (second_) cache_->invalidate(*second_);
  }
  // After the call: the master refused it, and no attempt may have been
  // applied before, so the records still hold.
  void settle(const Result<void>& done, const MutationTrace& trace) {
    if (!done && !trace.maybe_applied) cache_.reset();
  }

 private:
  std::shared_ptr<FileInfoCache> cache_;
  std::string_view first_;
  std::optional<std::string_view> second_;
};

}  // namespace

// --- public operations: each holds this object until it ends ---

asio::awaitable<Result<URIStatus>> BaseFileSystem::get_status(std::string path) const {
  return rt::keep_alive(shared_from_this(), get_status_impl(std::move(path)));
}

asio::awaitable<Result<std::vector<URIStatus>>> BaseFileSystem::list_status(std::string path,
                                                                            bool recursive) const {
  return rt::keep_alive(shared_from_this(), list_status_impl(std::move(path), recursive));
}

asio::awaitable<Result<void>> BaseFileSystem::create_directory(std::string path,
                                                               bool recursive) const {
  return rt::keep_alive(shared_from_this(), create_directory_impl(std::move(path), recursive));
}

asio::awaitable<Result<void>> BaseFileSystem::delete_path(std::string path,
                                                          DeleteOptions options) const {
  return rt::keep_alive(shared_from_this(), delete_impl(std::move(path), options));
}

asio::awaitable<Result<bool>> BaseFileSystem::exists(std::string path) const {
  return rt::keep_alive(shared_from_this(), exists_impl(std::move(path)));
}

asio::awaitable<Result<void>> BaseFileSystem::rename(std::string src, std::string dst) const {
  return rt::keep_alive(shared_from_this(), rename_impl(std::move(src), std::move(dst)));
}

// --- the operations ---

// g++ 12 inlines Asio's frame allocation (aligned_alloc) into this
// coroutine's ramp but not the matching frame deallocation, and then
// mistakes the pair for a mismatch; the two are Asio's own new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<URIStatus>> BaseFileSystem::get_status_impl(std::string path) const {
  std::shared_ptr<MasterClient> client = pick();
  Result<pb::file::FileInfo> info = co_await client->get_status(std::move(path));
  if (!info) co_return std::move(info).error();
  co_return URIStatus::from_proto(std::move(info).value());
}
#pragma GCC diagnostic pop

asio::awaitable<Result<std::vector<URIStatus>>> BaseFileSystem::list_status_impl(
    std::string path, bool recursive) const {
  std::shared_ptr<MasterClient> client = pick();
  std::vector<URIStatus> result;
  std::deque<std::string> directories;
  directories.push_back(std::move(path));
  // The directories after the first are paths the master gave, in its own
  // form. Their entries must lie below them: one that does not (the
  // directory itself, a parent, an empty path) could lead the walk back
  // where it was and make it list the same directories forever.
  for (bool named_by_master = false; !directories.empty(); named_by_master = true) {
    std::string directory = std::move(directories.front());
    directories.pop_front();
    Result<std::vector<pb::file::FileInfo>> listed = co_await client->list_status(directory, false);
    if (!listed) co_return std::move(listed).error();
    for (pb::file::FileInfo& info : *listed) {
      URIStatus status = URIStatus::from_proto(std::move(info));
      if (named_by_master && !lies_below(directory, status.path)) {
        co_return SdkError::internal(
            fmt::format("listing of {} named {}, which is not below it", directory, status.path));
      }
      if (recursive && status.folder) directories.push_back(status.path);
      result.push_back(std::move(status));
    }
  }
  co_return result;
}

asio::awaitable<Result<void>> BaseFileSystem::create_directory_impl(std::string path,
                                                                    bool recursive) const {
  std::shared_ptr<MasterClient> client = pick();
  Result<void> done = co_await client->create_directory(path, recursive);
  if (done) invalidate(path);
  co_return done;
}

asio::awaitable<Result<void>> BaseFileSystem::delete_impl(std::string path,
                                                          DeleteOptions options) const {
  std::shared_ptr<MasterClient> client = pick();
  ForgetChanged forget(context_->file_info_cache(), path);
  MutationTrace trace;
  Result<void> done = co_await client->delete_with_options(path, options, &trace);
  forget.settle(done, trace);
  co_return done;
}

asio::awaitable<Result<bool>> BaseFileSystem::exists_impl(std::string path) const {
  Result<URIStatus> status = co_await get_status(std::move(path));
  if (status) co_return status->folder || status->completed;
  if (status.error().kind() == SdkError::Kind::NotFound) co_return false;
  co_return std::move(status).error();
}

asio::awaitable<Result<void>> BaseFileSystem::rename_impl(std::string src, std::string dst) const {
  std::shared_ptr<MasterClient> client = pick();
  ForgetChanged forget(context_->file_info_cache(), src, dst);
  MutationTrace trace;
  Result<void> done = co_await client->rename(src, dst, &trace);
  forget.settle(done, trace);
  co_return done;
}

}  // namespace korvane
