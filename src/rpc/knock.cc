#include "rpc/knock.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <string_view>

#include "log/log.h"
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
                       bool timed_out = false) {
  return TransportError(TransportError::Kind::kTransport,
                        "cannot connect to " + address + ": " + std::string(reason), timed_out);
}

// The knock itself, unbounded; its socket lives in this frame.
asio::awaitable<Result<void, TransportError>> knock_once(std::string address,
                                                         detail::Endpoint endpoint) {
  asio::io_context& io = rt::shared_runtime().context();
  try {
    tcp::socket socket(io);
    if (endpoint.kind == detail::Endpoint::Kind::kName) {
      // The name service does not honour cancellation: an abandoned knock
      // waits for its answer (the socket is not open yet).
      tcp::resolver resolver(io);
      const auto peers =
          co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                          tcp::resolver::numeric_service, asio::use_awaitable);
      co_await asio::async_connect(socket, peers, asio::use_awaitable);
    } else {
      const tcp::endpoint peer(asio::ip::make_address(endpoint.host), endpoint.port);
      co_await socket.async_connect(peer, asio::use_awaitable);
    }
    co_await asio::async_write(socket, asio::buffer(kPrefaceAndSettings), asio::use_awaitable);
    std::array<std::uint8_t, 9> header{};
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    if (header[3] != kSettingsFrame) co_return failure(address, "the peer does not speak HTTP/2");
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // abandoned: the caller goes
    if (e.code() == asio::error::eof) co_return failure(address, "the peer closed the connection");
    co_return failure(address, e.code().message());
  }
  co_return Result<void, TransportError>();
}

}  // namespace

asio::awaitable<Result<void, TransportError>> knock(std::string address,
                                                    std::chrono::nanoseconds bound) {
  std::optional<detail::Endpoint> endpoint = detail::endpoint_for(address);
  if (!endpoint) co_return TransportError(TransportError::Kind::kInvalidUri);
  rt::Timed<Result<void, TransportError>> answered =
      co_await rt::with_timeout(knock_once(address, std::move(*endpoint)), bound);
  if (answered.timed_out()) {
    co_return failure(address, "no answer within " + log::display_duration(bound),
                      /*timed_out=*/true);
  }
  co_return std::move(*answered);
}

}  // namespace korvane::rpc
