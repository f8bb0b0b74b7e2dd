#include "auth/authenticator.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "auth/channel_id.h"
#include "config/korvane_config.h"
#include "korvane/sasl.pb.h"
#include "log/log.h"
#include "rpc/stubs.h"
#include "rt/bounded_queue.h"
#include "rt/deadline.h"
#include "rt/task.h"
#include "rt/timer.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using SaslMessage = pb::sasl::SaslMessage;
using SaslCall = rpc::AuthenticateCall;
using RequestQueue = rt::BoundedQueue<SaslMessage>;

constexpr std::string_view kTarget = "korvane_sdk::auth::authenticator";
constexpr int kMessageTypeSuccess = 1;
constexpr int kSchemeSimple = 1;

// After the session is released the server gets a moment to end the call
// cleanly on the half-close before the call is cancelled.
constexpr auto kSessionCloseGrace = std::chrono::seconds(1);

std::string timeout_millis(Duration timeout) { return std::to_string(duration_to_ms(timeout)); }

SdkError grpc_failure(std::string_view what, const grpc::Status& status) {
  GrpcStatus st = GrpcStatus::from_grpc(status);
  std::string message(what);
  message += st.to_string();
  return SdkError::grpc(std::move(message), std::move(st));
}

// Feeds the call's request stream from the queue. Ends the request stream
// when the queue closes (the session, or a failed exchange, dropped its
// sender), then lets the call finish briefly before releasing it.
asio::awaitable<void> pump_requests(RequestQueue::Receiver requests,
                                    std::shared_ptr<SaslCall> call) {
  for (;;) {
    std::optional<SaslMessage> next = co_await requests.pop();
    if (!next) break;
    if (!co_await call->write(*next)) co_return;
  }
  call->writes_done();
  co_await rt::with_timeout(call->finish(), kSessionCloseGrace);
}

// Cancels the call unless the exchange succeeded, so that a failed or
// abandoned exchange leaves nothing of the call behind.
class CancelUnlessReleased {
 public:
  explicit CancelUnlessReleased(std::shared_ptr<SaslCall> call) : call_(std::move(call)) {}
  CancelUnlessReleased(const CancelUnlessReleased&) = delete;
  CancelUnlessReleased& operator=(const CancelUnlessReleased&) = delete;
  ~CancelUnlessReleased() {
    if (call_) call_->cancel();
  }
  void release() { call_.reset(); }

 private:
  std::shared_ptr<SaslCall> call_;
};

// Reads answers until SUCCESS, replying with the credentials to each other one.
asio::awaitable<Result<void>> exchange(std::shared_ptr<SaslCall> call,
                                       RequestQueue::Sender& requests, const std::string& plain,
                                       const std::string& channel_id, const log::Span& span) {
  for (;;) {
    rpc::StatusOr<std::optional<SaslMessage>> item = co_await call->read();
    if (!item) co_return grpc_failure("SASL authentication response error: ", item.error());
    if (!item->has_value()) {
      co_return SdkError::internal(
          "SASL authentication stream closed unexpectedly without receiving SUCCESS");
    }
    const SaslMessage& answer = **item;
    if (answer.has_message_type() && answer.message_type() == kMessageTypeSuccess) {
      KLOG_DEBUG_IN(span, kTarget, "SASL PLAIN authentication succeeded",
                    log::text("channel_id", channel_id));
      co_return Result<void>();
    }
    SaslMessage reply;
    reply.set_message_type(0);
    reply.set_message(plain);
    if (!co_await requests.push(std::move(reply))) {
      co_return SdkError::internal("failed to send SASL response message");
    }
  }
}

// A wait that ran into its deadline: either with_timeout saw it, or the call
// layer completed the cancelled operation with CANCELLED just as it fired.
bool ran_out(bool timed_out, const grpc::Status* status, rt::Clock::time_point deadline) {
  if (timed_out) return true;
  return status != nullptr && status->error_code() == grpc::StatusCode::CANCELLED &&
         !rt::is_never(deadline) && rt::Clock::now() >= deadline;
}

// The peer said nothing in time: Internal, with a timed_out cause so that
// callers can tell a silent peer from a refusal without reading the text.
SdkError timed_out_error(std::string message) {
  std::string cause = message;
  return SdkError::internal(
      std::move(message),
      ErrorSource{std::make_error_code(std::errc::timed_out), std::move(cause)});
}

// The end of one wait of the exchange: its time-out from now, but never past
// the exchange's own deadline.
rt::Clock::time_point wait_deadline(const AuthSettings& settings) {
  return std::min(rt::deadline_after(settings.timeout), settings.deadline);
}

// Runs `op` until `deadline`. A deadline already passed (a channel connect
// that used up the bound it shares with the exchange) times out at once,
// without starting `op`: no race with an answer that happens to be quick.
template <class T>
asio::awaitable<rt::Timed<T>> until(asio::awaitable<T> op, rt::Clock::time_point deadline) {
  if (rt::Clock::now() >= deadline) co_return rt::Timed<T>::timed_out_result();
  co_return co_await rt::with_deadline(std::move(op), deadline);
}

// Phase one: the call opens, that is, its response head arrives in time.
asio::awaitable<Result<void>> await_open(std::shared_ptr<SaslCall> call,
                                         const AuthSettings& settings) {
  const rt::Clock::time_point deadline = wait_deadline(settings);
  rt::Timed<grpc::Status> opened = co_await until(call->start(), deadline);
  const grpc::Status* status = opened.timed_out() ? nullptr : &*opened;
  if (ran_out(opened.timed_out(), status, deadline)) {
    co_return timed_out_error("SASL authentication timed out (" + timeout_millis(settings.timeout) +
                              "ms)");
  }
  if (!status->ok()) co_return grpc_failure("SASL authentication RPC failed: ", *status);
  co_return Result<void>();
}

// Phase two: one deadline over every round until SUCCESS.
asio::awaitable<Result<void>> await_success(std::shared_ptr<SaslCall> call,
                                            RequestQueue::Sender& requests,
                                            const std::string& plain, const std::string& channel_id,
                                            const AuthSettings& settings, const log::Span& span) {
  const rt::Clock::time_point deadline = wait_deadline(settings);
  rt::Timed<Result<void>> done =
      co_await until(exchange(call, requests, plain, channel_id, span), deadline);
  std::optional<grpc::Status> failed_status;
  if (!done.timed_out() && !*done) {
    if (const GrpcStatus* st = (*done).error().status()) failed_status = st->to_grpc();
  }
  if (ran_out(done.timed_out(), failed_status ? &*failed_status : nullptr, deadline)) {
    co_return timed_out_error("timed out waiting for SASL authentication response (" +
                              timeout_millis(settings.timeout) + "ms)");
  }
  co_return std::move(done).value();
}

}  // namespace

struct SaslSession::State {
  RequestQueue::Sender requests;
  std::shared_ptr<SaslCall> call;
};

SaslSession::SaslSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping the sender closes the queue; the pump then half-closes the call
// and lets it go. Nothing here waits.
SaslSession::~SaslSession() = default;

std::string plain_credentials(const AuthSettings& settings) {
  std::string plain = settings.authorization_id.value_or(std::string());
  plain.push_back('\0');
  plain += settings.username;
  plain.push_back('\0');
  plain += settings.password;
  return plain;
}

SaslMessage initial_sasl_message(std::string plain, int authentication_scheme,
                                 std::string channel_id, std::string channel_ref) {
  SaslMessage m;
  m.set_message_type(0);
  m.set_message(std::move(plain));
  m.set_client_id(std::move(channel_id));
  m.set_authentication_scheme(authentication_scheme);
  m.set_channel_ref(std::move(channel_ref));
  return m;
}

AuthenticatedChannel authenticate_nosasl(rpc::Channel channel, const log::Span* span) {
  KLOG_DEBUG_IN(log::Span::or_none(span), kTarget, "skipping SASL authentication",
                log::text("auth_type", "NOSASL"));
  std::string id = new_channel_id();
  return AuthenticatedChannel{channel.with_channel_id(id), id, nullptr};
}

asio::awaitable<Result<AuthenticatedChannel>> authenticate_channel(rpc::Channel channel,
                                                                   const AuthSettings& settings,
                                                                   const log::Span* span) {
  if (settings.auth_type == AuthType::NoSasl)
    co_return authenticate_nosasl(std::move(channel), span);
  co_return co_await sasl_plain_authenticate(std::move(channel), settings, span);
}

asio::awaitable<Result<AuthenticatedChannel>> sasl_plain_authenticate(rpc::Channel channel,
                                                                      const AuthSettings& settings,
                                                                      const log::Span* span) {
  std::string channel_id = new_channel_id();
  std::string channel_ref = make_channel_ref(channel_id);
  KLOG_DEBUG_IN(log::Span::or_none(span), kTarget, "starting SASL PLAIN authentication",
                log::text("auth_type", "SIMPLE"), log::text("username", settings.username),
                log::text("channel_id", channel_id));

  const std::string plain = plain_credentials(settings);
  auto [requests, receiver] = RequestQueue::create(kSaslRequestQueueCapacity);
  SaslMessage first = initial_sasl_message(plain, kSchemeSimple, channel_id, channel_ref);
  if (requests.try_push(std::move(first)) != rt::PushResult::ok) {
    co_return SdkError::internal("failed to send initial SASL message");
  }

  // The authenticate call itself carries no channel-id: the server learns
  // the identifier from client_id.
  auto call = std::make_shared<SaslCall>(rpc::authenticate(channel.without_channel_id()));
  CancelUnlessReleased cancel_guard(call);
  rt::spawn(pump_requests(std::move(receiver), call)).detach();

  if (Result<void> opened = co_await await_open(call, settings); !opened) {
    co_return std::move(opened).error();
  }
  if (Result<void> done = co_await await_success(call, requests, plain, channel_id, settings,
                                                 log::Span::or_none(span));
      !done) {
    co_return std::move(done).error();
  }

  cancel_guard.release();
  auto state = std::make_shared<SaslSession::State>();
  state->requests = std::move(requests);
  state->call = std::move(call);
  co_return AuthenticatedChannel{channel.with_channel_id(channel_id), channel_id,
                                 std::make_shared<SaslSession>(std::move(state))};
}

}  // namespace korvane
