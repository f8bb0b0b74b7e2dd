/*
 * Keeps a cluster's listing settings and scripted worker list under one mutex. Getters return
 * copies, so a handler works on a snapshot while another thread replaces the value.
 */
#include "fake_cluster/core.h"

namespace korvane::fake {

ListingConfig ClusterCore::listing() const {
  std::lock_guard lk(mu_);
  return listing_;
}

void ClusterCore::set_listing(ListingConfig cfg) {
  std::lock_guard lk(mu_);
  listing_ = cfg;
}

std::optional<std::vector<pb::WorkerInfo>> ClusterCore::worker_list_override() const {
  std::lock_guard lk(mu_);
  return worker_list_;
}

void ClusterCore::set_worker_list_override(std::optional<std::vector<pb::WorkerInfo>> list) {
  std::lock_guard lk(mu_);
  worker_list_ = std::move(list);
}

}  // namespace korvane::fake
