/*
 * Keeps one flag per thread; each scope saves the value it found, so nested scopes leave the outer
 * mark standing.
 */
#include "rt/thread_mark.h"

namespace korvane::rt {
namespace {
thread_local bool inside_mark = false;
}  // namespace

bool inside_runtime() noexcept { return inside_mark; }

InsideRuntimeScope::InsideRuntimeScope() noexcept : previous_(inside_mark) { inside_mark = true; }

InsideRuntimeScope::~InsideRuntimeScope() { inside_mark = previous_; }

}  // namespace korvane::rt
