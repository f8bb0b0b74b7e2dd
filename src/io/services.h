#pragma once

// IoServices: what the file readers and writers use of a connected client,
// and nothing more. The file-system context hands it out (FileSystemContext::
// io_services()), so that io depends on the services below it, never on the
// context above it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "config/korvane_config.h"
#include "error.h"
#include "file_info_cache.h"
#include "io/block_access.h"

namespace korvane {

class MasterClientPool;
class WorkerRouter;
namespace cache {
class CacheManager;
}

struct IoServices {
  std::shared_ptr<const KorvaneConfig> config;
  std::shared_ptr<WorkerRouter> router;
  std::shared_ptr<WorkerClientPool> worker_pool;
  // The writers' CreateFile, CompleteFile and clean-up calls.
  std::shared_ptr<MasterClientPool> master_pool;
  // Null unless short-circuit reads are on.
  std::shared_ptr<ShortCircuitReaderFactory> short_circuit;
  // Null without a page cache.
  std::shared_ptr<cache::CacheManager> cache_manager;
  // Null when the file-information time-to-live is 0.
  std::shared_ptr<FileInfoCache> file_info_cache;
  // The master's record of a path for a reader (GetStatus, stored in the
  // file-information cache); keeps what it uses until it ends. It holds the
  // context, so a holder of these services keeps the context alive.
  std::function<boost::asio::awaitable<Result<FileInfoCache::FileInfoRef>>(std::string path)>
      file_info;

  BlockServices blocks() const { return {worker_pool, short_circuit}; }
};

}  // namespace korvane
