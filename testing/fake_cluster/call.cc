#include "fake_cluster/call.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "fake_cluster/handler_pool.h"
#include "fake_cluster/records.h"
#include "rt/handover.h"

namespace korvane::fake {

class Reactor;

struct Limit {
  int64_t n = 0;
  int code = 0;
  std::string message = {};
  bool hang = false;  // wait for cancellation instead of ending the call
  std::function<void()> before_hang = {};
};

// State shared by the gRPC reactor and the handler thread. It outlives the
// reactor, which gRPC deletes after OnDone.
struct CallState {
  uint64_t seq = 0;
  std::string server, method, peer;
  std::optional<std::string> channel_id;
  Recorder* recorder = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  Reactor* reactor = nullptr;  // usable by the handler until it issues Finish
  std::deque<std::string> inbox;
  bool read_closed = false;
  bool cancelled = false;
  bool finish_issued = false;
  bool done = false;
  int starting_reads = 0;     // reactions between deciding to read and StartRead returning
  bool reads_paused = false;  // no further StartRead: the client meets flow control
  bool write_pending = false;
  bool write_failed = false;
  bool head_pending = false;
  bool head_sent = false;
  grpc::ByteBuffer write_buf;
  int64_t requests = 0;
  int64_t responses = 0;
  std::optional<Limit> response_limit;
  std::optional<Limit> request_limit;
  std::function<void()> undo;
  // The handler runs on the gRPC thread that delivered the request, so it
  // must never wait: its one response is held and leaves with the status.
  bool inline_run = false;
  bool write_held = false;
};

namespace {

std::string flatten(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A ByteBuffer that takes the string over without copying it.
grpc::ByteBuffer to_buffer(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

// Runs the handler of one call to its end: every call leaves with a status.
void run_handler(const std::shared_ptr<CallState>& st, const CallRunner& runner) {
  ServerCall call(st);
  try {
    runner(call);
    // A handler that returns without a status has succeeded.
    call.finish(static_cast<int>(grpc::StatusCode::OK));
  } catch (const CallEnded&) {
    // Ended early; gRPC still needs a status before it releases the call.
    call.finish(static_cast<int>(grpc::StatusCode::CANCELLED), "call ended");
  } catch (const std::exception& e) {
    call.finish(static_cast<int>(grpc::StatusCode::INTERNAL),
                std::string("fake server error: ") + e.what());
  }
}

// Where a call's handler runs: a pool thread of its own, or, for a method the
// policy lets run inline, the gRPC thread that delivers its request.
struct Launcher {
  HandlerPool& pool;
  std::shared_ptr<const CallRunner> runner;
  InlinePolicy runs_inline;

  void to_pool(const std::shared_ptr<CallState>& st) const {
    // The task keeps its own reference to the runner: the service may be
    // destroyed once gRPC has released the call, before the task returns.
    pool.submit([st, runner = runner] { run_handler(st, *runner); });
  }
};

[[noreturn]] void refuse_wait() {
  throw std::logic_error("an inline handler cannot wait for its client");
}

}  // namespace

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  // A call whose method may run inline waits for its request before
  // choosing; any other starts its handler thread at once.
  Reactor(std::shared_ptr<CallState> st, grpc::GenericCallbackServerContext* ctx,
          const Launcher& launcher, rt::Handover& service_ends)
      : st_(std::move(st)), ctx_(ctx), launcher_(launcher), service_ends_(service_ends) {
    undecided_ = launcher_.runs_inline(st_->method);
    // Decided before the read starts: from then on the first read's reaction
    // may clear undecided_ on another thread, and a pool start chosen after
    // it would run the handler twice.
    const bool pool_now = !undecided_;
    {
      std::lock_guard lk(st_->mu);
      st_->reactor = this;
    }
    start_read();
    if (pool_now) launcher_.to_pool(st_);
  }

  void OnReadDone(bool ok) override {
    Reaction reaction(handover_);
    if (!ok) {
      {
        std::lock_guard lk(st_->mu);
        st_->read_closed = true;
        st_->cv.notify_all();
      }
      if (std::exchange(undecided_, false)) launcher_.to_pool(st_);
      return;
    }
    std::string bytes = flatten(read_buf_);
    read_buf_.Clear();
    st_->recorder->add_request(st_->seq, bytes);
    if (std::exchange(undecided_, false)) {
      // Asked again: a fault script may have named the method meanwhile.
      if (launcher_.runs_inline(st_->method)) {
        {
          std::lock_guard lk(st_->mu);
          st_->inbox.push_back(std::move(bytes));
          st_->inline_run = true;
        }
        // gRPC runs OnDone only after this reaction returns, so the reactor
        // outlives the handler even when it finishes the call.
        run_handler(st_, *launcher_.runner);
        return;
      }
      launcher_.to_pool(st_);
    }
    bool again;
    {
      std::lock_guard lk(st_->mu);
      st_->inbox.push_back(std::move(bytes));
      // No read may start once the handler has issued Finish.
      again = !st_->finish_issued && !st_->reads_paused;
      if (again) ++st_->starting_reads;
      st_->cv.notify_all();
    }
    if (!again) return;
    start_read();
    std::lock_guard lk(st_->mu);
    --st_->starting_reads;
    st_->cv.notify_all();
  }

  void OnWriteDone(bool ok) override {
    Reaction reaction(handover_);
    std::lock_guard lk(st_->mu);
    st_->write_pending = false;
    if (!ok) st_->write_failed = true;
    st_->cv.notify_all();
  }

  void OnSendInitialMetadataDone(bool /*ok*/) override {
    Reaction reaction(handover_);
    std::lock_guard lk(st_->mu);
    st_->head_pending = false;
    st_->cv.notify_all();
  }

  void OnCancel() override {
    Reaction reaction(handover_);
    std::lock_guard lk(st_->mu);
    st_->cancelled = true;
    st_->cv.notify_all();
  }

  void OnDone() override {
    handover_.take_over();
    // Only now is IsCancelled final: it tells whether the status reached the client.
    bool cancelled = ctx_->IsCancelled();
    std::function<void()> undo;
    {
      std::lock_guard lk(st_->mu);
      st_->done = true;
      st_->cancelled = st_->cancelled || cancelled;
      st_->reactor = nullptr;
      if (cancelled) undo = std::move(st_->undo);
      st_->cv.notify_all();
    }
    if (undo) undo();
    st_->recorder->done(st_->seq, cancelled);
    service_ends_.hand_over();
    delete this;
  }

 private:
  // gRPC runs each reaction on a thread of its own choosing, after the
  // operation that asked for it and after the reactions before it, but
  // ThreadSanitizer sees none of gRPC's synchronisation: a reaction takes
  // over from those before it and hands over to those after it.
  class Reaction {
   public:
    explicit Reaction(rt::Handover& h) : h_(h) { h_.take_over(); }
    ~Reaction() { h_.hand_over(); }
    Reaction(const Reaction&) = delete;
    Reaction& operator=(const Reaction&) = delete;

   private:
    rt::Handover& h_;
  };

  // The next read's reaction may run before this thread returns.
  void start_read() {
    handover_.hand_over();
    StartRead(&read_buf_);
  }

  std::shared_ptr<CallState> st_;
  grpc::GenericCallbackServerContext* ctx_;
  const Launcher& launcher_;    // the service's; it outlives every call
  rt::Handover& service_ends_;  // the service's: its destructor takes over from every OnDone
  rt::Handover handover_;
  grpc::ByteBuffer read_buf_;
  bool undecided_ = false;  // inline or pool: decided when the request is in
};

uint64_t ServerCall::seq() const { return st_->seq; }
const std::string& ServerCall::server() const { return st_->server; }
const std::string& ServerCall::method() const { return st_->method; }
const std::optional<std::string>& ServerCall::channel_id() const { return st_->channel_id; }
const std::string& ServerCall::peer() const { return st_->peer; }

std::string ServerCall::method_name() const {
  auto slash = st_->method.rfind('/');
  return slash == std::string::npos ? st_->method : st_->method.substr(slash + 1);
}

std::optional<std::string> ServerCall::read() {
  std::unique_lock lk(st_->mu);
  if (st_->request_limit && st_->requests >= st_->request_limit->n) {
    Limit limit = *st_->request_limit;
    lk.unlock();
    finish(limit.code, limit.message);
    throw CallEnded();
  }
  if (st_->inline_run && st_->inbox.empty() && !st_->read_closed) refuse_wait();
  st_->cv.wait(lk, [&] {
    return !st_->inbox.empty() || st_->read_closed || st_->cancelled || st_->finish_issued;
  });
  if (st_->cancelled || st_->finish_issued) throw CallEnded();
  if (st_->inbox.empty()) return std::nullopt;
  std::string msg = std::move(st_->inbox.front());
  st_->inbox.pop_front();
  ++st_->requests;
  return msg;
}

void ServerCall::pause_reads() {
  std::lock_guard lk(st_->mu);
  st_->reads_paused = true;
}

void ServerCall::unread(std::string bytes) {
  std::lock_guard lk(st_->mu);
  st_->inbox.push_front(std::move(bytes));
  --st_->requests;
}

void ServerCall::write(std::string bytes) {
  Reactor* reactor;
  {
    std::unique_lock lk(st_->mu);
    if (st_->cancelled || st_->finish_issued) throw CallEnded();
    if (st_->response_limit && st_->responses >= st_->response_limit->n) {
      Limit limit = *st_->response_limit;
      if (limit.hang) {
        if (limit.before_hang) {
          lk.unlock();
          limit.before_hang();
          lk.lock();
        }
        st_->cv.wait(lk, [&] { return st_->cancelled; });
        throw CallEnded();
      }
      lk.unlock();
      finish(limit.code, limit.message);
      throw CallEnded();
    }
    if (st_->inline_run) {
      // Held for finish, which sends it with the status in one step.
      if (st_->write_held) throw std::logic_error("an inline handler writes one response");
      st_->write_buf = to_buffer(std::move(bytes));
      st_->write_held = true;
      st_->head_sent = true;
      ++st_->responses;
      lk.unlock();
      st_->recorder->add_response(st_->seq);
      return;
    }
    st_->write_buf = to_buffer(std::move(bytes));
    st_->write_pending = true;
    st_->head_sent = true;
    reactor = st_->reactor;
  }
  reactor->StartWrite(&st_->write_buf);
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->write_pending; });
  if (st_->write_failed) throw CallEnded();
  ++st_->responses;
  lk.unlock();
  st_->recorder->add_response(st_->seq);
}

void ServerCall::send_head() {
  Reactor* reactor;
  {
    std::lock_guard lk(st_->mu);
    if (st_->cancelled || st_->finish_issued) throw CallEnded();
    if (st_->head_sent) return;
    if (st_->inline_run) refuse_wait();
    st_->head_sent = true;
    st_->head_pending = true;
    reactor = st_->reactor;
  }
  reactor->StartSendInitialMetadata();
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->head_pending || st_->cancelled; });
}

void ServerCall::finish(int code, const std::string& message) {
  Reactor* reactor;
  bool with_write;
  {
    std::unique_lock lk(st_->mu);
    if (st_->finish_issued) return;
    st_->finish_issued = true;
    st_->cv.wait(lk, [&] { return st_->starting_reads == 0; });
    reactor = st_->reactor;
    with_write = st_->write_held;
  }
  st_->recorder->finish(st_->seq, code, message);
  grpc::Status status(static_cast<grpc::StatusCode>(code), message);
  // The reactor may be deleted as soon as Finish is issued.
  if (with_write) {
    reactor->StartWriteAndFinish(&st_->write_buf, grpc::WriteOptions(), status);
  } else {
    reactor->Finish(status);
  }
}

bool ServerCall::finished() const {
  std::lock_guard lk(st_->mu);
  return st_->finish_issued;
}

bool ServerCall::cancelled() const {
  std::lock_guard lk(st_->mu);
  return st_->cancelled;
}

void ServerCall::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lk(st_->mu);
  if (st_->inline_run) refuse_wait();
  if (st_->cv.wait_for(lk, d, [&] { return st_->cancelled; })) throw CallEnded();
}

void ServerCall::wait_cancelled() {
  std::unique_lock lk(st_->mu);
  if (st_->inline_run) refuse_wait();
  st_->cv.wait(lk, [&] { return st_->cancelled; });
}

void ServerCall::limit_responses(int64_t n, int code, const std::string& message) {
  std::lock_guard lk(st_->mu);
  st_->response_limit = Limit{.n = n, .code = code, .message = message};
}

void ServerCall::hang_after_responses(int64_t n, std::function<void()> first) {
  std::lock_guard lk(st_->mu);
  st_->response_limit = Limit{.n = n, .hang = true, .before_hang = std::move(first)};
}

void ServerCall::limit_requests(int64_t n, int code, const std::string& message) {
  std::lock_guard lk(st_->mu);
  st_->request_limit = Limit{.n = n, .code = code, .message = message};
}

void ServerCall::on_cancelled(std::function<void()> undo) {
  std::lock_guard lk(st_->mu);
  st_->undo = std::move(undo);
}

namespace {

class GenericService final : public grpc::CallbackGenericService {
 public:
  GenericService(std::string server, Recorder& recorder, HandlerPool& pool, CallRunner runner,
                 InlinePolicy runs_inline)
      : server_(std::move(server)),
        recorder_(recorder),
        launcher_{pool, std::make_shared<const CallRunner>(std::move(runner)),
                  std::move(runs_inline)} {
    handover_.hand_over();
  }

  // Built on the thread that starts the server, destroyed on the one that
  // stopped it once gRPC has ended every call; the calls run on gRPC's
  // threads in between. gRPC orders all of it, unseen by ThreadSanitizer:
  // what the starting thread built (the cluster's state included) is handed
  // over to every call, and every call's end to the destructor.
  ~GenericService() override { handover_.take_over(); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    handover_.take_over();
    auto st = std::make_shared<CallState>();
    st->server = server_;
    st->method = ctx->method();
    st->peer = ctx->peer();
    st->recorder = &recorder_;
    auto& md = ctx->client_metadata();
    if (auto it = md.find("channel-id"); it != md.end())
      st->channel_id.emplace(it->second.data(), it->second.size());
    st->seq = recorder_.begin(st->server, st->method, st->channel_id, st->peer);
    return new Reactor(std::move(st), ctx, launcher_, handover_);
  }

 private:
  std::string server_;
  Recorder& recorder_;
  Launcher launcher_;
  rt::Handover handover_;
};

}  // namespace

std::unique_ptr<grpc::CallbackGenericService> make_generic_service(std::string server_name,
                                                                   Recorder& recorder,
                                                                   HandlerPool& pool,
                                                                   CallRunner runner,
                                                                   InlinePolicy runs_inline) {
  return std::make_unique<GenericService>(std::move(server_name), recorder, pool, std::move(runner),
                                          std::move(runs_inline));
}

}  // namespace korvane::fake
