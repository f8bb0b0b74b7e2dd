#include "cache/evictor.h"

#define XXH_STATIC_LINKING_ONLY  // the state type on the stack
#include <xxhash.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

namespace korvane::cache {

namespace {

class ScoreEvictor final : public CacheEvictor {
 public:
  explicit ScoreEvictor(EvictionPolicy policy) : policy_(policy) {}

  void on_put(const PageId& page) override {
    std::lock_guard lk(mu_);
    rank(page, policy_ == EvictionPolicy::Lru ? ++clock_ : 1);
  }

  void on_access(const PageId& page) override {
    std::lock_guard lk(mu_);
    if (policy_ == EvictionPolicy::Lru) {
      rank(page, ++clock_);
      return;
    }
    auto it = ranks_.find(page);
    if (it == ranks_.end()) {
      rank(page, 1);
      return;
    }
    const std::uint64_t score = it->second->first.score;
    if (score != std::numeric_limits<std::uint64_t>::max()) rank(page, score + 1);
  }

  void remove(const PageId& page) override {
    std::lock_guard lk(mu_);
    auto it = ranks_.find(page);
    if (it == ranks_.end()) return;
    order_.erase(it->second);
    ranks_.erase(it);
  }

  std::optional<PageId> evict() const override {
    std::lock_guard lk(mu_);
    if (order_.empty()) return std::nullopt;
    return order_.begin()->second;
  }

  std::size_t len() const override {
    std::lock_guard lk(mu_);
    return ranks_.size();
  }

 private:
  // A page's place in the eviction order: its score, then when that score
  // was set (unique, so no two pages share a place).
  struct Place {
    std::uint64_t score;
    std::uint64_t set_at;
    friend auto operator<=>(const Place&, const Place&) = default;
  };
  using Order = std::map<Place, PageId>;

  // Gives `page` the score `score` (under mu_). A ranked page's node moves
  // to its new place, so that a read hit allocates nothing.
  void rank(const PageId& page, std::uint64_t score) {
    auto [it, inserted] = ranks_.try_emplace(page);
    if (inserted) {
      it->second = order_.emplace(Place{score, ++sequence_}, page).first;
      return;
    }
    auto node = order_.extract(it->second);
    node.key() = Place{score, ++sequence_};
    it->second = order_.insert(std::move(node)).position;
  }

  const EvictionPolicy policy_;
  mutable std::mutex mu_;
  std::uint64_t clock_ = 0;     // under mu_
  std::uint64_t sequence_ = 0;  // under mu_
  // The lowest place first; each ranked page has one entry in both.
  Order order_;
  std::unordered_map<PageId, Order::iterator, PageIdHash> ranks_;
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
