#pragma once
// The "inside the runtime" mark of the current thread. Light header: no Asio.
//
// Set for the whole life of the runtime's worker and blocking threads, on
// any thread while it runs block_on, and on a gRPC thread while it runs the
// steps its reaction completed (inline_steps.h). The Python layer reads it to refuse a
// blocking call that would stall a thread that drives the runtime.

namespace korvane::rt {

bool inside_runtime() noexcept;

// Sets the mark for its lifetime and restores the previous value afterwards.
class InsideRuntimeScope {
 public:
  InsideRuntimeScope() noexcept;
  ~InsideRuntimeScope();
  InsideRuntimeScope(const InsideRuntimeScope&) = delete;
  InsideRuntimeScope& operator=(const InsideRuntimeScope&) = delete;

 private:
  bool previous_;
};

}  // namespace korvane::rt
