#pragma once

#include <new>
#include <system_error>

namespace korvane::rpc::detail {

// Runs `start` (which starts a thread or makes what it needs) and returns how
// the system refused it: the thread's own error code, ENOMEM for memory, or
// EAGAIN for anything else; no error when it succeeded. For the connect,
// which fails cleanly with that error instead of letting it escape a wait.
template <class Start>
std::error_code start_error(Start&& start) noexcept {
  try {
    start();
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  return {};
}

}  // namespace korvane::rpc::detail
