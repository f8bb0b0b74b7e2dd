#pragma once

// What a failed connect says of its peer, in one table for both ways this
// client connects: a knock reads the kernel's errno, a gRPC connect the
// reason gRPC gives, which carries strerror's words for that errno.
//
//   the kernel's word                      verdict
//   ECONNREFUSED, ECONNRESET, EPIPE        kRefused: the peer's own word
//   EHOSTUNREACH, ENETUNREACH, EHOSTDOWN,  kRefused when it came at once (a
//   ENONET: the network's word             route missing, a router's ICMP);
//                                          kSilent when it came only after
//                                          kPromptFailure (a neighbour that
//                                          answered no ARP request, a router
//                                          that gave up on its own lookup)
//   ETIMEDOUT                              kSilent: no SYN answered
//   EMFILE, ENFILE, ENOBUFS, ENOMEM,       kNone: made on this side, no
//   EADDRNOTAVAIL, EADDRINUSE, EPERM,      word of the peer at all
//   EACCES, EAFNOSUPPORT, ENETDOWN,
//   ECONNABORTED, EINVAL, and any errno
//   not in this table
//
// Judging the network's word by how long it took, not by its errno, keeps a
// host that is merely missing (cheap to meet again) apart from a host gone
// silent on the client's own segment, whose every connect costs the
// kernel's neighbour probes (about 3 s).

#include <chrono>
#include <string_view>

#include "rpc/transport_error.h"

namespace korvane::rpc::detail {

// A failure of the network's that took at least this long came only after
// the network stayed silent: a router's or the local stack's refusal takes
// a round trip, a neighbour lookup that runs out takes its probes (three of
// a second each by default).
inline constexpr std::chrono::milliseconds kPromptFailure{1000};

// The verdict of a connect that failed with `err` after `took`.
TransportError::Verdict connect_verdict(int err, std::chrono::nanoseconds took);

// Whether `err` is the network's word on the peer (an unreachable host or
// network), not the peer's own. Given at once it is a refusal, but a
// connect that joined a neighbour lookup another connect had begun gets
// that lookup's end, however little of it was left: a caller that can look
// once more (a new lookup takes its whole time) should, before it takes
// such an answer for a refusal.
bool network_word(int err);

// The verdict of a gRPC connect whose attempt failed after `took` for
// `grpc_reason`: that of the first errno in the table whose text the reason
// holds, in the C locale's words or this process's current locale's; kNone
// when it holds none (gRPC's own words say nothing of the peer).
TransportError::Verdict connect_verdict(std::string_view grpc_reason,
                                        std::chrono::nanoseconds took);

}  // namespace korvane::rpc::detail
