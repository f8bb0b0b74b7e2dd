#pragma once
// handover: shows ThreadSanitizer a hand-off made through a library it
// cannot see into.
//
// gRPC and its queues are uninstrumented system libraries: when an object
// goes to gRPC on one thread and comes back in a callback or a completion on
// another, gRPC orders the two, but the sanitizer sees no synchronisation and
// reports every field written before the hand-off and touched after it. The
// side that gives the object away calls hand_over() last, the side that gets
// it calls take_over() first; the pair releases and acquires one atomic,
// which the sanitizer reads as the order gRPC keeps.
//
// hand_over() is an atomic add, not a store: the sanitizer joins what every
// thread handed over, where a store would keep only the last one's. Several
// threads may hand one object on (reactions of one call, each ending on a
// thread of its own), and whoever takes over next must see all of them. The
// price, one locked add per hand-off, is lost among a call's round trip.

#include <atomic>
#include <cstdint>

namespace korvane::rt {

class Handover {
 public:
  void hand_over() noexcept { handed_.fetch_add(1, std::memory_order_release); }
  void take_over() const noexcept { (void)handed_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> handed_{0};
};

}  // namespace korvane::rt
