// FileSystemContext against the in-process fake cluster: the construction
// order and its events with one and with two masters, each start-up failure,
// the two refresh tasks driven by hand-moved clocks, close while the tasks
// run or probes of silent workers wait, and a context released without
// close.

#include "context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/short_circuit/factory.h"
#include "client/master_pool.h"
#include "client/worker_manager.h"
#include "client/worker_pool.h"
#include "context_support.h"
#include "fs/base_filesystem.h"
#include "io/file_writer.h"
#include "korvane/block.pb.h"
#include "log/capture.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "testing/support/faults.h"
#include "testing/support/ports.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::connect_context;
using testing::context_config;
using testing::eventually;
using testing::run_inside_runtime;

// The index of the first event with this message, or -1.
int position(const std::vector<log::CapturedEvent>& events, std::string_view message) {
  auto it = std::find_if(events.begin(), events.end(),
                         [&](const log::CapturedEvent& e) { return e.message == message; });
  return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}

class ContextTest : public fake::FakeClusterTest {
 protected:
  KorvaneConfig config() { return context_config(cluster()); }
  // A context with metrics collection on and a registry that holds
  // something to report.
  std::shared_ptr<FileSystemContext> connect_reporting(KorvaneConfig c) {
    c.metrics_enabled = true;
    ContextOptions options = seams_.options();
    auto registry = MetricsRegistry::make_standalone();
    registry->counter("Client.BlocksReadTotal")->add(1);
    options.metrics.registry = registry;
    return connect_context(c, std::move(options));
  }
  testing::ContextSeams seams_;
};

TEST_F(ContextTest, ConnectsInOrderWithOneMaster) {
  log::CaptureScope capture;
  auto context = connect_context(config(), seams_.options());
  ASSERT_TRUE(context);
  ASSERT_TRUE(eventually([&] {
    return !capture.find(log::Level::kDebug, "config refresh: initial load completed").empty();
  }));
  auto events = capture.events();
  const int inquire = position(events, "using SingleMasterInquireClient");
  const int pool = position(events, "MasterClientPool connected");
  const int manager = position(events, "connected to WorkerManagerMasterClientService");
  const int workers = position(events, "initial worker list fetched");
  const int cache = position(events, "FileInfo metadata cache enabled (opt-in), ttl=30s");
  const int reload = position(events, "config refresh: initial load completed");
  ASSERT_GE(inquire, 0);
  EXPECT_LT(inquire, pool);
  EXPECT_LT(inquire, manager);
  EXPECT_LT(std::max(pool, manager), workers) << "both connections come before the list";
  EXPECT_LT(workers, cache);
  EXPECT_LT(cache, reload);
  EXPECT_EQ(events[workers].field("count"), "1");
  EXPECT_EQ(events[cache].target, "korvane_sdk::context");
  EXPECT_EQ(events[cache].field("ttl_ms"), "30000");
  EXPECT_EQ(events[cache].field("capacity"), "16384");
  EXPECT_EQ(events[reload].field("transparent_acceleration_enabled"), "true");
  EXPECT_EQ(events[reload].field("veyranger_enabled"), "false");
  EXPECT_EQ(seams_.loads->load(), 0) << "the first check reads no properties file";

  EXPECT_EQ(context->master_pool()->size(), 1u);
  EXPECT_TRUE(context->worker_manager());
  EXPECT_EQ(context->router()->view().workers->size(), 1u);
  EXPECT_EQ(context->worker_pool()->pool_size(), context->config().worker_pool_size);
  EXPECT_FALSE(context->short_circuit());
  EXPECT_FALSE(context->cache_manager());
  ASSERT_TRUE(context->file_info_cache());
  EXPECT_EQ(context->file_info_cache()->capacity(), 16384u);
  EXPECT_EQ(context->file_info_cache()->time_to_live(), 30s);
  auto slots = context->task_slots();
  EXPECT_TRUE(slots.worker_refresh);
  EXPECT_TRUE(slots.config_refresh);
  EXPECT_FALSE(slots.heartbeat) << "metrics collection is off in these configurations";
  EXPECT_FALSE(context->is_closed());
}

// The sizes and switches that connect clamps or reads.
TEST_F(ContextTest, SizesAndSwitches) {
  log::CaptureScope capture;
  KorvaneConfig c = config();
  c.master_pool_size = 0;
  c.worker_pool_size = 0;
  c.file_info_cache_ttl = 0ms;
  c.short_circuit_enabled = true;
  c.short_circuit_cache_capacity = 0;
  c.short_circuit_min_block_size = -5;
  c.short_circuit_advise = "SeQuential";
  auto context = connect_context(c, seams_.options());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->master_pool()->size(), 1u);
  EXPECT_EQ(context->worker_pool()->pool_size(), 1u);
  EXPECT_FALSE(context->file_info_cache());
  EXPECT_EQ(position(capture.events(), "FileInfo metadata cache enabled (opt-in), ttl=30s"), -1);
  ASSERT_TRUE(context->short_circuit());
  EXPECT_EQ(context->short_circuit()->settings().cache_capacity, 1u);
  EXPECT_EQ(context->short_circuit()->settings().min_block_size, 0);
  EXPECT_EQ(context->short_circuit()->settings().advise, ShortCircuitAdvise::Sequential);

  c = config();
  c.master_pool_size = 3;
  c.file_info_cache_capacity = 0;
  c.file_info_cache_ttl = 1500ms;
  capture.clear();
  context = connect_context(c, seams_.options());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->master_pool()->size(), 3u);
  EXPECT_EQ(context->file_info_cache()->capacity(), 1u);
  auto enabled =
      capture.find(log::Level::kDebug, "FileInfo metadata cache enabled (opt-in), ttl=1.5s");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].field("ttl_ms"), "1500");
  EXPECT_EQ(enabled[0].field("capacity"), "0") << "the configured value, before raising it";

  c.file_info_cache_capacity = std::uint64_t{1} << 40;  // "no bound" in practice
  context = connect_context(c, seams_.options());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->file_info_cache()->capacity(), std::size_t{1} << 40);
}

// Start-up failures that leave a working context without worker discovery.
TEST_F(ContextTest, WithoutWorkerDiscovery) {
  const std::string still_work =
      "), proceeding without worker discovery. Master-only operations (CreateFile, GetStatus, "
      "etc.) will still work.";
  struct Case {
    std::string name;
    std::function<void(fake::FakeCluster&)> arrange;
    std::string warn_prefix;  // the WARN begins with it (and ends with `still_work` when set)
    bool ends_with_still_work;
  };
  const std::vector<Case> cases = {
      {"failed list",
       [](fake::FakeCluster& c) {
         fake::Fault f;
         f.method = "GetWorkerInfoList";
         f.action = fake::Fault::Action::kStatus;
         f.code = 14;
         c.add_fault(f);
       },
       "GetWorkerInfoList failed (gRPC error: ", true},
      {"silent list",  // ends at the request time-out
       [](fake::FakeCluster& c) {
         fake::Fault f;
         f.method = "GetWorkerInfoList";
         f.action = fake::Fault::Action::kNoHead;
         c.add_fault(f);
       },
       "GetWorkerInfoList failed (gRPC error: ", true},
      {"empty list", [](fake::FakeCluster& c) { c.set_worker_list({}); },
       "WorkerManager returned empty worker list — proceeding without worker discovery", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cluster().clear_faults();
    tc.arrange(cluster());
    log::CaptureScope capture;
    KorvaneConfig c = config();
    c.request_timeout = 1s;
    auto context = connect_context(c, seams_.options());
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->worker_manager());
    EXPECT_TRUE(context->router()->view().workers->empty());
    EXPECT_FALSE(context->task_slots().worker_refresh);
    EXPECT_TRUE(context->task_slots().config_refresh);
    std::vector<std::string> warns;
    for (const auto& e : capture.events())
      if (e.level == log::Level::kWarn && e.target == "korvane_sdk::context")
        warns.push_back(e.message);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with(tc.warn_prefix)) << warns[0];
    if (tc.ends_with_still_work) {
      EXPECT_TRUE(warns[0].ends_with(still_work)) << warns[0];
    } else {
      EXPECT_EQ(warns[0], tc.warn_prefix);
    }
    EXPECT_EQ(
        capture.find(log::Level::kDebug, "worker refresh task skipped: no WorkerManager available")
            .size(),
        1u);
    // Master-only operations still work.
    auto fs = BaseFileSystem::make(context);
    EXPECT_TRUE(run_inside_runtime(fs->create_directory("/d", true)).ok());

    capture.clear();
    EXPECT_TRUE(run_inside_runtime(context->close()).ok());
    EXPECT_EQ(position(capture.events(), "worker refresh task aborted"), -1);
    EXPECT_GE(position(capture.events(), "config refresh task aborted"), 0);
    cluster().clear_worker_list();
  }
}

TEST_F(ContextTest, AFailedWorkerManagerConnectionLeavesWorkerDiscoveryOff) {
  ContextOptions options = seams_.options();
  options.connect_worker_manager = [](KorvaneConfig, std::shared_ptr<MasterInquireClient>)
      -> boost::asio::awaitable<Result<std::shared_ptr<WorkerManagerClient>>> {
    co_return SdkError::config("invalid master endpoint: bad");
  };
  log::CaptureScope capture;
  auto context = connect_context(config(), std::move(options));
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->worker_manager());
  EXPECT_FALSE(context->task_slots().worker_refresh);
  EXPECT_EQ(cluster().counters("GetWorkerInfoList").calls, 0);
  EXPECT_EQ(capture
                .find(log::Level::kWarn,
                      "WorkerManager connection failed (config error: invalid master endpoint: "
                      "bad), proceeding without worker discovery. Master-only operations "
                      "(CreateFile, GetStatus, etc.) will still work.")
                .size(),
            1u);
}

// Abandoning connect after the refresh tasks started (here while the
// metrics master's authentication hangs) leaves no task running.
TEST_F(ContextTest, AbandoningConnectLeavesNoTaskRunning) {
  KorvaneConfig c = config();
  c.metrics_enabled = true;
  fake::Fault f;
  f.method = "authenticate";
  f.skip = 2;  // the pool's and the worker manager's channels
  f.action = fake::Fault::Action::kHang;
  cluster().add_fault(f);
  ContextOptions options = seams_.options();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> released = token;
  options.reloader_now = [token, clock = options.reloader_now] { return clock(); };
  token.reset();
  log::CaptureScope capture;
  auto connect = rt::spawn(FileSystemContext::connect(c, std::move(options)));
  // The metrics master's authentication, the third, comes after the tasks
  // started: abandon connect once it hangs there.
  ASSERT_TRUE(eventually([&] { return cluster().records("authenticate").size() >= 3; }));
  EXPECT_GE(position(capture.events(), "initial worker list fetched"), 0);
  connect.abort();
  EXPECT_THROW(run_inside_runtime(connect.join()), rt::TaskAborted);
  EXPECT_TRUE(eventually([&] { return released.expired(); }));
}

TEST_F(ContextTest, AMasterPoolFailureFailsConnect) {
  cluster().stop("master0");
  auto made = run_inside_runtime(FileSystemContext::connect(config(), seams_.options()));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), SdkError::Kind::Transport) << made.error();
}

// With collection on, a metrics master that refuses the client fails connect
// although the pool connected; the refresh tasks already started end with
// the released context.
TEST_F(ContextTest, AMetricsMasterFailureFailsConnectAndStopsTheTasks) {
  KorvaneConfig c = config();
  c.metrics_enabled = true;
  fake::Fault f;
  f.method = "authenticate";
  f.skip = 2;  // the pool's and the worker manager's channels
  f.count = -1;
  f.action = fake::Fault::Action::kStatus;
  f.code = 16;
  f.message = "bad credentials";
  cluster().set_require_auth(true);
  cluster().add_fault(f);
  ContextOptions options = seams_.options();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> released = token;
  options.router.clock = [token, clock = options.router.clock] { return clock(); };
  options.reloader_now = [token, clock = options.reloader_now] { return clock(); };
  token.reset();
  log::CaptureScope capture;
  auto made = run_inside_runtime(FileSystemContext::connect(c, std::move(options)));
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().to_string().find("bad credentials"), std::string::npos) << made.error();
  EXPECT_GE(position(capture.events(), "initial worker list fetched"), 0);
  EXPECT_TRUE(eventually([&] { return released.expired(); }))
      << "the router and the reloader, held by the two refresh tasks, were released";
}

TEST_F(ContextTest, WorkerRefreshFetchesOnlyWhenDueAndKeepsTheListOnFailure) {
  log::CaptureScope capture;
  auto context = connect_context(config(), seams_.options());
  ASSERT_TRUE(context);
  auto lists = [&] { return cluster().counters("GetWorkerInfoList").calls; };
  ASSERT_EQ(lists(), 1);

  // Passes wake every 5 ms, but the last refresh is not 30 s old.
  const auto reads = seams_.router_clock.reads();
  ASSERT_TRUE(eventually([&] { return seams_.router_clock.reads() >= reads + 3; }));
  EXPECT_EQ(lists(), 1);
  EXPECT_TRUE(capture.find(log::Level::kDebug, "worker list refreshed by background task").empty());

  fake::FakeCluster::WorkerInfo extra = cluster().registered_workers().at(0);
  extra.set_id(9);
  extra.mutable_address()->set_host("10.1.2.3");
  cluster().set_worker_list({cluster().registered_workers().at(0), extra});
  seams_.router_clock.advance(30s);
  ASSERT_TRUE(eventually([&] {
    return !capture.find(log::Level::kDebug, "worker list refreshed by background task").empty();
  }));
  EXPECT_EQ(lists(), 2);
  auto refreshed = capture.find(log::Level::kDebug, "worker list refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].target, "korvane_sdk::block::router");
  EXPECT_EQ(refreshed[0].field("count"), "2");
  EXPECT_EQ(context->router()->view().workers->size(), 2u);

  fake::Fault f;
  f.method = "GetWorkerInfoList";
  f.action = fake::Fault::Action::kStatus;
  f.code = 14;
  cluster().add_fault(f);
  cluster().clear_worker_list();
  capture.clear();
  seams_.router_clock.advance(30s);
  ASSERT_TRUE(eventually([&] {
    return !capture.find(log::Level::kDebug, "worker list refreshed by background task").empty();
  }));
  std::string seen;
  for (const auto& e : capture.events())
    if (e.level == log::Level::kWarn) seen = e.message;
  EXPECT_TRUE(seen.starts_with("worker list refresh failed, keeping stale list: gRPC error: "))
      << seen;
  EXPECT_NE(seen.find("injected fault"), std::string::npos) << seen;
  EXPECT_EQ(context->router()->view().workers->size(), 2u) << "the stale list stays";
  EXPECT_EQ(lists(), 3);
}

TEST_F(ContextTest, ConfigRefreshRereadsThePropertiesFileWhenDue) {
  seams_.file->transparent_acceleration_enabled = false;
  seams_.file->transparent_acceleration_veyranger_enabled = true;
  log::CaptureScope capture;
  auto context = connect_context(config(), seams_.options());
  ASSERT_TRUE(context);
  ASSERT_TRUE(eventually(
      [&] { return !capture.find(log::Level::kDebug, "config refresh check completed").empty(); }));
  EXPECT_EQ(seams_.loads->load(), 0) << "checks within 30 s read nothing";
  auto initial = capture.find(log::Level::kDebug, "config refresh: initial load completed");
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0].field("transparent_acceleration_enabled"), "true");

  seams_.reloader_clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return seams_.loads->load() == 1; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture.find(log::Level::kDebug, "config refresh check completed"))
      if (e.field("veyranger_enabled") == "true" &&
          e.field("transparent_acceleration_enabled") == "false")
        return true;
    return false;
  }));
  EXPECT_EQ(context->config().transparent_acceleration_enabled, true)
      << "the context's own configuration never changes";
}

TEST_F(ContextTest, CloseStopsTheTasksOnceAndTheContextKeepsWorking) {
  auto context = connect_reporting(config());
  ASSERT_TRUE(context);
  auto fs = BaseFileSystem::make(context);
  EXPECT_TRUE(context->task_slots().heartbeat);
  // Let the refresh tasks run a few passes first.
  const auto reads = seams_.router_clock.reads();
  ASSERT_TRUE(eventually([&] { return seams_.router_clock.reads() >= reads + 2; }));

  log::CaptureScope capture;
  EXPECT_TRUE(run_inside_runtime(context->close()).ok());
  EXPECT_TRUE(context->is_closed());
  std::vector<std::string> messages;
  // Only close's own events: a task that woke just before the abort may
  // still finish its pass (a reload on a blocking thread runs to its end).
  for (const auto& e : capture.events())
    if (e.target == "korvane_sdk::context" &&
        (e.message.ends_with("aborted") || e.message.ends_with("shut down")))
      messages.push_back(e.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"worker refresh task aborted", "config refresh task aborted",
                                      "metrics heartbeat task shut down"}));
  EXPECT_EQ(cluster().counters("MetricsHeartbeat").calls, 1) << "the final report";
  auto slots = context->task_slots();
  EXPECT_FALSE(slots.worker_refresh || slots.config_refresh || slots.heartbeat);

  capture.clear();
  EXPECT_TRUE(run_inside_runtime(context->close()).ok());
  EXPECT_TRUE(capture.events().empty()) << "a second close does nothing";

  // The connections stay for every holder.
  EXPECT_TRUE(run_inside_runtime(fs->create_directory("/after", false)).ok());
  EXPECT_TRUE(*run_inside_runtime(fs->exists("/after")));
  EXPECT_TRUE(
      run_inside_runtime(context->worker_pool()->acquire(cluster().worker_address(0))).ok());
}

TEST_F(ContextTest, ConcurrentClosesStopTheTasksOnce) {
  auto context = connect_context(config(), seams_.options());
  ASSERT_TRUE(context);
  log::CaptureScope capture;
  std::vector<rt::Task<Result<void>>> closes;
  for (int i = 0; i < 4; ++i) closes.push_back(rt::spawn(context->close()));
  for (auto& c : closes) EXPECT_TRUE(run_inside_runtime(c.join()).ok());
  EXPECT_EQ(capture.find(log::Level::kDebug, "worker refresh task aborted").size(), 1u);
  EXPECT_EQ(capture.find(log::Level::kDebug, "config refresh task aborted").size(), 1u);
}

// A close abandoned while it waits for the heartbeat leaves the context
// closed, and the push task, whose turn had not come, runs on until the
// context is released.
TEST_F(ContextTest, AnAbandonedCloseLeavesThePushRunningUntilTheRelease) {
  testing::ReservedPort gateway;  // every push is refused: one warning per push
  KorvaneConfig c = config();
  c.pushgateway_enabled = true;
  c.pushgateway_endpoint = gateway.endpoint();
  c.pushgateway_instance = "i";
  c.pushgateway_push_interval = 20ms;
  auto context = connect_reporting(c);
  ASSERT_TRUE(context);
  cluster().add_fault(testing::hang_fault("MetricsHeartbeat", -1));

  log::CaptureScope capture;
  auto pushes = [&] {
    return capture.find(log::Level::kWarn, "pushgateway: HTTP request failed").size();
  };
  EXPECT_TRUE(run_inside_runtime(rt::with_timeout(context->close(), 100ms)).timed_out());
  EXPECT_TRUE(context->is_closed());
  const std::size_t after_abandon = pushes();
  ASSERT_TRUE(eventually([&] { return pushes() >= after_abandon + 2; }));
  EXPECT_TRUE(capture.find(log::Level::kDebug, "pushgateway reporter task exited").empty());
  EXPECT_TRUE(context->task_slots().pushgateway);

  capture.clear();
  EXPECT_TRUE(run_inside_runtime(context->close()).ok());
  EXPECT_TRUE(capture.find(log::Level::kDebug, "pushgateway task shut down").empty())
      << "a later close returns at once";

  context.reset();
  EXPECT_TRUE(eventually([&] {
    return !capture.find(log::Level::kDebug, "pushgateway reporter task exited").empty();
  }));
}

// Released without close: the tasks hold neither the context nor each
// other, so the last reference's release stops them.
TEST_F(ContextTest, ReleasingTheLastReferenceStopsTheRefreshTasks) {
  ContextOptions options = seams_.options();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> released = token;
  options.router.clock = [token, clock = options.router.clock] { return clock(); };
  options.reloader_now = [token, clock = options.reloader_now] { return clock(); };
  token.reset();
  auto context = connect_context(config(), std::move(options));
  ASSERT_TRUE(context);
  auto closed = context->closed_flag();
  auto fs = BaseFileSystem::make(context);
  context.reset();
  EXPECT_FALSE(closed->load()) << "the file system still holds the context";
  EXPECT_FALSE(released.expired());
  fs.reset();
  EXPECT_TRUE(closed->load());
  EXPECT_TRUE(eventually([&] { return released.expired(); }));
}

// Workers the pool remembers as silent while the context closes: close()
// ends their probes wherever they wait (on a question to a hung worker, whose
// transport and SASL exchange are alive; on a connect to a frozen one), and
// nothing of the context reaches those workers afterwards. The memory stays
// for the operations that run on after close (the probes ended without an
// answer or a refusal), and a silence found after close starts no probe.
class SilentWorkersContextTest : public ContextTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.workers = 3;
    o.freezable_workers = true;
    return o;
  }
  static std::string server(int i) { return "worker" + std::to_string(i); }
  // The pool's questions to worker i (ReadBlock of block -1).
  std::vector<fake::CallRecord> questions_on(int i) {
    std::vector<fake::CallRecord> questions;
    for (fake::CallRecord& r : cluster().records("ReadBlock", server(i))) {
      pb::block::ReadRequest q;
      if (!r.requests.empty() && q.ParseFromString(r.requests.front()) && q.block_id() < 0) {
        questions.push_back(std::move(r));
      }
    }
    return questions;
  }
  // What reached worker i: its calls, and the connects waiting at its door.
  std::size_t traffic_on(int i) {
    fake::RecordFilter f;
    f.server = server(i);
    return cluster().records(f).size() + cluster().queued_connections(server(i));
  }
};

TEST_F(SilentWorkersContextTest, CloseEndsTheProbesAndNothingReachesTheSilentWorkersAfter) {
  struct Case {
    const char* name;
    bool frozen;  // else hung
  };
  const Case kCases[] = {{"hung: the probes wait on their questions", false},
                         {"frozen: the probes wait on their connects", true}};
  const int silent[] = {0, 1};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KorvaneConfig config = this->config();
    // A question waits this long for its answer: only close() ends it sooner.
    config.request_timeout = 120s;
    config.read_stall_timeout = 120s;
    auto context = connect_context(config, seams_.options());
    ASSERT_TRUE(context);
    WorkerClientPool& pool = *context->worker_pool();
    cluster().clear_records();
    for (int i : silent) {
      if (c.frozen) {
        cluster().freeze(server(i));
      } else {
        fake::Fault hang =
            testing::fault("ReadBlock", fake::Fault::Action::kNoHead, GrpcStatus::kUnavailable, -1);
        hang.server = server(i);
        cluster().add_fault(hang);
      }
      pool.remember_silent(cluster().worker_address(i),
                           worker_silent_error("worker did not answer in time"));
    }
    ASSERT_TRUE(eventually([&] {
      for (int i : silent) {
        if (c.frozen ? cluster().queued_connections(server(i)) == 0 : questions_on(i).empty()) {
          return false;
        }
      }
      return true;
    }));
    EXPECT_EQ(pool.probe_count(), 2u);

    ASSERT_TRUE(run_inside_runtime(context->close()).ok());
    EXPECT_EQ(pool.probe_count(), 0u);
    for (int i : silent) {
      SCOPED_TRACE(server(i));
      EXPECT_TRUE(pool.silence_of(cluster().worker_address(i)).has_value());
      if (c.frozen) continue;
      // The question ended long before its bound: cancelled by close().
      fake::RecordFilter asked;
      asked.method = "ReadBlock";
      asked.server = server(i);
      EXPECT_TRUE(cluster().wait_done(asked, 1));
      const std::vector<fake::CallRecord> questions = questions_on(i);
      ASSERT_EQ(questions.size(), 1u);
      EXPECT_TRUE(questions[0].cancelled);
    }
    // Found silent once more by an operation after close.
    pool.remember_silent(cluster().worker_address(0),
                         worker_silent_error("worker did not answer in time"));
    EXPECT_EQ(pool.probe_count(), 0u);

    // A write after close goes to the one worker not silent.
    const std::size_t before = traffic_on(0) + traffic_on(1);
    const std::string path = "/after-close-" + std::to_string(n++);
    auto written = run_inside_runtime(
        KorvaneFileWriter::write_file(context, path, std::as_bytes(std::span("data", 4))));
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(cluster().read_file(path), "data");
    EXPECT_EQ(cluster().records("WriteBlock", server(2)).size(), 1u);
    // Nothing more reaches the silent workers: no probe connects or asks
    // again (one started after close would connect after its first wait,
    // 500 ms).
    EXPECT_FALSE(eventually([&] { return traffic_on(0) + traffic_on(1) > before; }, 2s));

    cluster().clear_faults();
    for (int i : silent) cluster().thaw(server(i));
  }
}

// A probe keeps one connect attempt open to a frozen worker: operations
// that have the probe asked at once, each waiting out its bound, queue no
// new connect at the worker, and the thawed worker answers the pending
// attempt. Two close() calls at once both return with every probe ended.
TEST_F(SilentWorkersContextTest, AProbeKeepsOneConnectOpenToAFrozenWorker) {
  KorvaneConfig config = this->config();
  config.read_stall_timeout = 1s;
  config.write_stall_timeout = 1s;
  auto context = connect_context(config, seams_.options());
  ASSERT_TRUE(context);
  WorkerClientPool& pool = *context->worker_pool();
  const std::string frozen = cluster().worker_address(0);
  cluster().freeze(server(0));
  pool.remember_silent(frozen, worker_silent_error("worker did not answer in time"));
  ASSERT_TRUE(eventually([&] { return cluster().queued_connections(server(0)) == 1; }));
  for (int i = 0; i < 3; ++i) {
    auto unheard = run_inside_runtime(pool.hear_now(frozen, WorkerDirection::kRead));
    ASSERT_FALSE(unheard.ok());
    EXPECT_TRUE(unheard.error().is_recalled()) << unheard.error();
  }
  EXPECT_EQ(cluster().queued_connections(server(0)), 1u);
  cluster().thaw(server(0));
  EXPECT_TRUE(eventually([&] { return !pool.silence_of(frozen).has_value(); }, 30s));

  cluster().freeze(server(1));
  pool.remember_silent(cluster().worker_address(1),
                       worker_silent_error("worker did not answer in time"));
  ASSERT_TRUE(eventually([&] { return cluster().queued_connections(server(1)) == 1; }));
  rt::Task<Result<void>> first = rt::spawn(context->close());
  rt::Task<Result<void>> second = rt::spawn(context->close());
  ASSERT_FALSE(rt::block_on(second.join_for(std::chrono::minutes(1))).timed_out());
  EXPECT_EQ(pool.probe_count(), 0u);
  ASSERT_FALSE(rt::block_on(first.join_for(std::chrono::minutes(1))).timed_out());
  EXPECT_EQ(pool.probe_count(), 0u);
  cluster().thaw(server(1));
}

class TwoMasterContextTest : public fake::FakeClusterTest {
 protected:
  fake::ClusterOptions options() const override {
    fake::ClusterOptions o;
    o.masters = 2;
    return o;
  }
  testing::ContextSeams seams_;
};

TEST_F(TwoMasterContextTest, DiscoversThePrimaryAmongTheMasters) {
  cluster().set_primary(1);
  log::CaptureScope capture;
  auto context = connect_context(context_config(cluster()), seams_.options());
  ASSERT_TRUE(context);
  auto polling = capture.find(log::Level::kDebug, "using PollingMasterInquireClient");
  ASSERT_EQ(polling.size(), 1u);
  EXPECT_EQ(polling[0].field("addresses"),
            "[\"" + cluster().master_address(0) + "\", \"" + cluster().master_address(1) + "\"]");
  EXPECT_TRUE(context->worker_manager());
  EXPECT_EQ(cluster().counters("GetWorkerInfoList", "master1").calls, 1);
  auto fs = BaseFileSystem::make(context);
  ASSERT_TRUE(run_inside_runtime(fs->create_directory("/two", false)).ok());
  EXPECT_EQ(cluster().counters("CreateDirectory", "master1").calls, 1);
  EXPECT_EQ(cluster().counters("CreateDirectory", "master0").calls, 0);
}

}  // namespace
}  // namespace korvane
