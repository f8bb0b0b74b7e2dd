#include "rpc/knock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "rpc/detail/connect_verdict.h"
#include "rpc/detail/endpoint.h"
#include "rt/deadline.h"
#include "rt/runtime.h"
#include "rt/timer.h"

namespace korvane::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The client connection preface and an empty SETTINGS frame (length 0,
// type 4, no flags, stream 0): what an HTTP/2 server waits for before it
// takes a connection for one.
constexpr std::string_view kPrefaceAndSettings{
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33};
constexpr std::uint8_t kSettingsFrame = 0x4;

TransportError failure(const std::string& address, std::string_view reason,
                       TransportError::Verdict verdict = TransportError::Verdict::kRefused) {
  return TransportError(TransportError::Kind::kTransport,
                        "cannot connect to " + address + ": " + std::string(reason), verdict);
}

// What an error that ended a knock after `took` says of the peer. Name
// resolution answers for the peer only when the name has no address.
TransportError::Verdict verdict_of(const boost::system::error_code& error,
                                   std::chrono::nanoseconds took) {
  if (error.category() == asio::error::get_netdb_category()) {
    return error == asio::error::host_not_found || error == asio::error::no_data
               ? TransportError::Verdict::kRefused
               : TransportError::Verdict::kNone;
  }
  if (error.category() != boost::system::system_category()) return TransportError::Verdict::kNone;
  return detail::connect_verdict(error.value(), took);
}

// Connects `socket`, opened afresh with the knock's SYN count, to `peer`.
asio::awaitable<void> connect_socket(tcp::socket& socket, const tcp::endpoint& peer,
                                     int syn_retries) {
  socket.close();
  socket.open(peer.protocol());
  if (syn_retries > 0 && ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_SYNCNT, &syn_retries,
                                      sizeof syn_retries) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category());
  }
  co_await socket.async_connect(peer, asio::use_awaitable);
}

// Connects to the first of `peers` that takes it, as asio::async_connect
// does (which opens its sockets itself, leaving no room for options).
asio::awaitable<void> connect_any(tcp::socket& socket, const std::vector<tcp::endpoint>& peers,
                                  int syn_retries) {
  boost::system::error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& peer : peers) {
    try {
      co_await connect_socket(socket, peer, syn_retries);
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      last = e.code();
    }
  }
  throw boost::system::system_error(last);
}

// What one knock came to: its failure carries what it says of the peer
// (detail/connect_verdict.h); `network_at_once`: a refusal that was the
// network's word given at once, which may be the end of a lookup another
// connect began.
struct Knocked {
  Result<void, TransportError> result;
  bool network_at_once = false;
};

// One knock, unbounded; its socket lives in this frame.
asio::awaitable<Knocked> knock_once(const std::string& address, const detail::Endpoint& endpoint,
                                    int syn_retries) {
  asio::io_context& io = rt::shared_runtime().context();
  const rt::Clock::time_point began = rt::Clock::now();
  try {
    tcp::socket socket(io);
    std::vector<tcp::endpoint> peers;
    if (endpoint.kind == detail::Endpoint::Kind::kName) {
      // The name service does not honour cancellation: an abandoned knock
      // waits for its answer (the socket is not open yet).
      tcp::resolver resolver(io);
      for (const auto& entry :
           co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                           tcp::resolver::numeric_service, asio::use_awaitable)) {
        peers.push_back(entry.endpoint());
      }
    } else {
      peers.emplace_back(asio::ip::make_address(endpoint.host), endpoint.port);
    }
    co_await connect_any(socket, peers, syn_retries);
    co_await asio::async_write(socket, asio::buffer(kPrefaceAndSettings), asio::use_awaitable);
    std::array<std::uint8_t, 9> header{};
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    if (header[3] != kSettingsFrame) {
      co_return Knocked{failure(address, "the peer does not speak HTTP/2")};
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // abandoned: the caller goes
    if (e.code() == asio::error::eof) {
      co_return Knocked{failure(address, "the peer closed the connection")};
    }
    const TransportError::Verdict verdict = verdict_of(e.code(), rt::Clock::now() - began);
    co_return Knocked{failure(address, e.code().message(), verdict),
                      verdict == TransportError::Verdict::kRefused &&
                          e.code().category() == boost::system::system_category() &&
                          detail::network_word(e.code().value())};
  }
  co_return Knocked{Result<void, TransportError>()};
}

// Knocks until the peer answers or refuses, or a failure on this side says
// nothing; a knock that met silence (the kernel gave up on its SYNs or its
// neighbour lookup) makes way for a fresh one. The kernel takes seconds for
// that, but should a knock end sooner, the next waits: knocks start
// kKnockSpacing apart. The network's refusal given at once is taken only
// when the next knock gets it at once too: the first may have joined the
// end of a neighbour lookup that another connect began (an abandoned
// knock's, an operation's, another process's), whose silence it did not
// see, while a new lookup takes its whole time.
constexpr std::chrono::seconds kKnockSpacing{1};

asio::awaitable<Result<void, TransportError>> knock_until_heard(std::string address,
                                                                detail::Endpoint endpoint,
                                                                KnockOptions options) {
  bool refused_at_once = false;  // by the last knock, the network's word given at once
  for (;;) {
    const rt::Clock::time_point began = rt::Clock::now();
    if (options.on_knock) options.on_knock();
    Knocked knocked = co_await knock_once(address, endpoint, options.syn_retries);
    if (knocked.result) co_return std::move(knocked.result);
    if (knocked.network_at_once) {
      if (std::exchange(refused_at_once, true)) co_return std::move(knocked.result);
    } else {
      refused_at_once = false;
      if (!knocked.result.error().timed_out()) co_return std::move(knocked.result);
    }
    co_await rt::sleep_until(began + kKnockSpacing);
  }
}

}  // namespace

asio::awaitable<Result<void, TransportError>> knock(std::string address,
                                                    std::chrono::nanoseconds bound,
                                                    KnockOptions options) {
  std::optional<detail::Endpoint> endpoint = detail::endpoint_for(address);
  if (!endpoint) co_return TransportError(TransportError::Kind::kInvalidUri);
  rt::Timed<Result<void, TransportError>> answered = co_await rt::with_timeout(
      knock_until_heard(address, std::move(*endpoint), std::move(options)), bound);
  if (answered.timed_out()) {
    co_return failure(address, "no answer within " + log::display_duration(bound),
                      TransportError::Verdict::kSilent);
  }
  co_return std::move(*answered);
}

}  // namespace korvane::rpc
