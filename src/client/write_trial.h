#pragma once

// WriteTrial: one new write stream let in to a worker remembered silent for
// writes (SilentWorkers::take_trial), held by the stream until its verdict
// (or its end). While it is held, the worker's write memory stands whatever
// its time-to-live. Its verdict: the worker's writes are heard again once a
// flush on it is acknowledged (SilentWorkers::writes_acknowledged), after
// which the holder lets go of it; failed() when the worker refused the
// stream or a write or flush on it failed. Dropped without a verdict (the
// stream never started, or carried nothing), it lets the next stream try.
// The file writer flushes a trial block before the write that first put
// bytes in it returns, so that a slow writer holds it no longer than that.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace korvane {

class SilentWorkers;

class WriteTrial {
 public:
  WriteTrial(std::weak_ptr<SilentWorkers> memory, std::string addr, std::uint64_t silence,
             std::uint64_t id)
      : memory_(std::move(memory)), addr_(std::move(addr)), silence_(silence), id_(id) {}
  WriteTrial(WriteTrial&& other) noexcept
      : memory_(std::move(other.memory_)),
        addr_(std::move(other.addr_)),
        silence_(other.silence_),
        id_(std::exchange(other.id_, 0)) {}
  // Lets go of the trial held before (as the destructor does), then takes over.
  WriteTrial& operator=(WriteTrial&& other) noexcept;
  WriteTrial(const WriteTrial&) = delete;
  WriteTrial& operator=(const WriteTrial&) = delete;
  ~WriteTrial();

  const std::string& address() const { return addr_; }
  // The stream failed on the worker's side: the worker stays silent for
  // writes, and its next trial waits longer.
  void failed();

 private:
  std::weak_ptr<SilentWorkers> memory_;
  std::string addr_;
  std::uint64_t silence_ = 0;
  std::uint64_t id_ = 0;  // 0: no longer held (moved, or its verdict given)
};

}  // namespace korvane
