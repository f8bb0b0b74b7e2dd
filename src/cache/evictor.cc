#include "cache/evictor.h"

#define XXH_STATIC_LINKING_ONLY  // the state type on the stack
#include <xxhash.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace korvane::cache {

namespace {

class ScoreEvictor final : public CacheEvictor {
 public:
  explicit ScoreEvictor(EvictionPolicy policy) : policy_(policy) {}

  void on_put(const PageId& page) override {
    std::lock_guard lk(mu_);
    scores_[page] = policy_ == EvictionPolicy::Lru ? ++clock_ : 1;
  }

  void on_access(const PageId& page) override {
    std::lock_guard lk(mu_);
    if (policy_ == EvictionPolicy::Lru) {
      scores_[page] = ++clock_;
      return;
    }
    auto [it, inserted] = scores_.try_emplace(page, 1);
    if (!inserted && it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
  }

  void remove(const PageId& page) override {
    std::lock_guard lk(mu_);
    scores_.erase(page);
  }

  std::optional<PageId> evict() const override {
    std::lock_guard lk(mu_);
    const std::pair<const PageId, std::uint64_t>* best = nullptr;
    for (const auto& entry : scores_) {
      if (!best || entry.second < best->second) best = &entry;
    }
    if (!best) return std::nullopt;
    return best->first;
  }

  std::size_t len() const override {
    std::lock_guard lk(mu_);
    return scores_.size();
  }

 private:
  const EvictionPolicy policy_;
  mutable std::mutex mu_;
  std::uint64_t clock_ = 0;  // under mu_
  std::unordered_map<PageId, std::uint64_t, PageIdHash> scores_;
};

class HashSelector final : public PageStoreSelector {
 public:
  std::size_t select(std::string_view file_id, std::size_t store_count) const override {
    if (store_count < 2) return 0;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, file_id.data(), file_id.size());
    const unsigned char tail = 0xFF;
    XXH3_64bits_update(&state, &tail, 1);
    return static_cast<std::size_t>(XXH3_64bits_digest(&state) % store_count);
  }
};

}  // namespace

std::unique_ptr<CacheEvictor> make_evictor(EvictionPolicy policy) {
  return std::make_unique<ScoreEvictor>(policy);
}

std::unique_ptr<PageStoreSelector> make_hash_selector() { return std::make_unique<HashSelector>(); }

}  // namespace korvane::cache
