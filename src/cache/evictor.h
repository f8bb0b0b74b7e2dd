#pragma once
// Per-store page ranking behind an interface: the manager asks it which page
// to evict when a store is full. Scores (the smallest is evicted):
//
//   policy | on_put              | on_access
//   -------+---------------------+--------------------------------------------
//   Lru    | ++clock             | ++clock
//   Lfu    | 1                   | score + 1 (saturating; 1 when not ranked)
//
// Ties go to the page whose score was set the longest ago. Every operation
// costs O(log n) in the pages ranked: the pages are kept in score order
// beside the lookup map, so a full store does not scan all its pages for
// every page it admits. evict() only names a victim; it stays ranked until
// remove(). Thread-safe.

#include <cstddef>
#include <memory>
#include <optional>

#include "cache/page_id.h"
#include "config/enums.h"

namespace korvane::cache {

class CacheEvictor {
 public:
  virtual ~CacheEvictor() = default;
  virtual void on_put(const PageId& page) = 0;
  virtual void on_access(const PageId& page) = 0;
  virtual void remove(const PageId& page) = 0;
  virtual std::optional<PageId> evict() const = 0;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

std::unique_ptr<CacheEvictor> make_evictor(EvictionPolicy policy);

// Which store holds a file's pages: 0 with fewer than two stores, else
// XXH3-64 of the file id's bytes and one byte 0xFF, modulo the store count.
class PageStoreSelector {
 public:
  virtual ~PageStoreSelector() = default;
  virtual std::size_t select(std::string_view file_id, std::size_t store_count) const = 0;
};

std::unique_ptr<PageStoreSelector> make_hash_selector();

}  // namespace korvane::cache
