#include "rpc/detail/connect_verdict.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace korvane::rpc::detail {
namespace {

using Verdict = TransportError::Verdict;

// Whose word an errno is.
enum class Word { kPeer, kNetwork, kKernelTimeOut, kLocal };

struct Row {
  int err;
  Word word;
};

// The kernel's time-out first: a reason naming several errors is a silence
// when any of them is one.
constexpr Row kRows[] = {
    {ETIMEDOUT, Word::kKernelTimeOut},
    {ECONNREFUSED, Word::kPeer},
    {ECONNRESET, Word::kPeer},
    {EPIPE, Word::kPeer},
    {EHOSTUNREACH, Word::kNetwork},
    {ENETUNREACH, Word::kNetwork},
    {EHOSTDOWN, Word::kNetwork},
    {ENONET, Word::kNetwork},
    {ENFILE, Word::kLocal},  // its text holds EMFILE's
    {EMFILE, Word::kLocal},
    {ENOBUFS, Word::kLocal},
    {ENOMEM, Word::kLocal},
    {EADDRNOTAVAIL, Word::kLocal},
    {EADDRINUSE, Word::kLocal},
    {EPERM, Word::kLocal},
    {EACCES, Word::kLocal},
    {EAFNOSUPPORT, Word::kLocal},
    {ENETDOWN, Word::kLocal},
    {ECONNABORTED, Word::kLocal},
    {EINVAL, Word::kLocal},
};

Verdict verdict_of(Word word, std::chrono::nanoseconds took) {
  switch (word) {
    case Word::kPeer:
      return Verdict::kRefused;
    case Word::kNetwork:
      return took >= kPromptFailure ? Verdict::kSilent : Verdict::kRefused;
    case Word::kKernelTimeOut:
      return Verdict::kSilent;
    case Word::kLocal:
      break;
  }
  return Verdict::kNone;
}

// gRPC words an errno as strerror does in the process's locale when it
// fails; the locale may have changed since, so both the C locale's words
// and the current locale's are looked for.
bool names(std::string_view reason, int err) {
  if (const char* c_words = strerrordesc_np(err);
      c_words != nullptr && reason.find(c_words) != std::string_view::npos) {
    return true;
  }
  return reason.find(std::generic_category().message(err)) != std::string_view::npos;
}

}  // namespace

Verdict connect_verdict(int err, std::chrono::nanoseconds took) {
  for (const Row& row : kRows) {
    if (row.err == err) return verdict_of(row.word, took);
  }
  return Verdict::kNone;
}

bool network_word(int err) {
  for (const Row& row : kRows) {
    if (row.err == err) return row.word == Word::kNetwork;
  }
  return false;
}

Verdict connect_verdict(std::string_view grpc_reason, std::chrono::nanoseconds took) {
  for (const Row& row : kRows) {
    if (names(grpc_reason, row.err)) return verdict_of(row.word, took);
  }
  return Verdict::kNone;
}

}  // namespace korvane::rpc::detail
