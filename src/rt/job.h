#pragma once
// A move-only `void()` callable: what the blocking pool runs.

#include <memory>
#include <type_traits>
#include <utility>

namespace korvane::rt {

class Job {
 public:
  Job() = default;

  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
      Job(F&& f)  // NOLINT(google-explicit-constructor): a callable converts implicitly
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Runs the callable once; the job is empty afterwards.
  void operator()() {
    auto impl = std::move(impl_);
    impl->run();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace korvane::rt
