#include "rt/block_on.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvane::rt::detail {
namespace {

// One io_context per nesting depth (an io_context must not be run
// recursively on one thread). They live as long as the thread: a context that
// a foreign thread may still post into must not die with the call.
struct ThreadContexts {
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::size_t depth = 0;
};
thread_local ThreadContexts thread_contexts;

}  // namespace

BlockOnScope::BlockOnScope() {
  auto& tc = thread_contexts;
  if (tc.contexts.size() <= tc.depth)
    tc.contexts.push_back(std::make_unique<boost::asio::io_context>(1));
  context_ = tc.contexts[tc.depth].get();
  ++tc.depth;
  context_->restart();
}

BlockOnScope::~BlockOnScope() { --thread_contexts.depth; }

void BlockOnScope::run_until(const bool& done) {
  while (!done) {
    if (context_->run_one() == 0 && !done) {
      // Nothing can complete the operation any more: it waits on something
      // that does not keep this thread's context busy. Fail rather than hang.
      throw_waits_on_nothing();
    }
  }
  // Let operations left pending on this context (a cancelled call whose
  // completion is still on its way) finish before the context is reused.
  context_->run();
}

void throw_waits_on_nothing() {
  throw std::logic_error("block_on: the operation waits on nothing that can complete it");
}

}  // namespace korvane::rt::detail
