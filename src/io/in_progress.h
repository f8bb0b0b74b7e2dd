#pragma once

// One hold on an in-progress gauge (Client.BlocksReadInProgress,
// Client.BlocksWrittenInProgress): raised when the hold is taken, lowered
// exactly once when it is released or destroyed, whichever comes first, so
// every stream that raised the gauge lowers it on every way it can end. The
// lowering is a compare-and-swap that never goes below 0.

#include <string_view>
#include <utility>

#include "metrics_registry.h"

namespace korvane {

class InProgressHold {
 public:
  InProgressHold() = default;
  explicit InProgressHold(std::string_view gauge) : gauge_(metrics_gauge(gauge)) {
    gauge_->raise();
  }
  InProgressHold(InProgressHold&& o) noexcept : gauge_(std::exchange(o.gauge_, nullptr)) {}
  InProgressHold& operator=(InProgressHold&& o) noexcept {
    if (this != &o) {
      release();
      gauge_ = std::exchange(o.gauge_, nullptr);
    }
    return *this;
  }
  InProgressHold(const InProgressHold&) = delete;
  InProgressHold& operator=(const InProgressHold&) = delete;
  ~InProgressHold() { release(); }

  void release() {
    if (gauge_) std::exchange(gauge_, nullptr)->lower();
  }
  bool held() const { return gauge_ != nullptr; }

 private:
  MetricCellRef gauge_;
};

}  // namespace korvane
