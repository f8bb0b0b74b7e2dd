/*
 * Hands a held trial back to the memory at most once, a nonzero id_ marking that it is still held.
 */
#include "client/write_trial.h"

#include "client/silent_workers.h"

namespace korvane {

WriteTrial::~WriteTrial() {
  if (id_ == 0) return;
  if (auto memory = memory_.lock()) memory->release_trial(addr_, silence_, id_, /*failed=*/false);
}

WriteTrial& WriteTrial::operator=(WriteTrial&& other) noexcept {
  if (this != &other) {
    WriteTrial old(std::move(*this));  // released here, as a trial going out of scope
    memory_ = std::move(other.memory_);
    addr_ = std::move(other.addr_);
    silence_ = other.silence_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void WriteTrial::failed() {
  if (id_ == 0) return;
  if (auto memory = memory_.lock()) memory->release_trial(addr_, silence_, id_, /*failed=*/true);
  // Without this the destructor would release the same trial again, this time as not failed.
  id_ = 0;
}

}  // namespace korvane
