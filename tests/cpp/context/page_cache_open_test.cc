// The context's page cache against the in-process fake cluster: opened from
// configuration properties with either store and restored at start, the
// io_uring fallbacks, every opening failure leaving a working context without
// a cache, and the expiry sweep stopped by close and by release.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache/manager.h"
#include "cache/store/local.h"
#include "cache/store/uring/store.h"
#include "cache/store/uring/sys.h"
#include "context.h"
#include "context_support.h"
#include "log/capture.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cache::Bytes;
using cache::LocalCacheManager;
using cache::PageId;
using testing::connect_context;
using testing::eventually;
using testing::run_inside_runtime;

constexpr std::string_view kCacheTarget = "korvane_sdk::cache::manager";
constexpr std::string_view kCacheFailed =
    "failed to init client page cache; continuing without cache";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kvn-ctx-cache-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

LocalCacheManager& local(const std::shared_ptr<FileSystemContext>& context) {
  auto* manager = dynamic_cast<LocalCacheManager*>(context->cache_manager().get());
  if (manager == nullptr) throw std::logic_error("no LocalCacheManager");
  return *manager;
}

std::string text_of(const Bytes& b) { return std::string(b.view()); }
std::string content_of(const PageId& p) {
  return "page " + std::string(p.file()) + "/" + std::to_string(p.page_index);
}

using MakeStore = std::function<Result<std::shared_ptr<cache::PageStore>>(const fs::path&)>;

// io_uring hooks that answer `available` and build stores with `make`; the
// process-wide pool is left alone.
cache::UringHooks stand_in_uring(MakeStore make, bool available = true) {
  cache::UringHooks hooks;
  hooks.available = [available] { return available; };
  hooks.configure_pool = [](std::uint64_t, std::uint64_t) {};
  hooks.make_store = std::move(make);
  return hooks;
}

class PageCacheOpenTest : public fake::FakeClusterTest {
 protected:
  // A configuration as a properties file would give it: the cluster's
  // master, metrics off, the cache on over `dirs`, then `extra` lines.
  KorvaneConfig config(const std::string& dirs, const std::string& extra = "") {
    return KorvaneConfig::from_properties_str(
        "korvane.master.rpc.addresses=" + cluster().master_address(0) +
        "\n"
        "korvane.user.metrics.collection.enabled=false\n"
        "korvane.user.client.cache.enabled=true\n"
        "korvane.user.client.cache.dirs=" +
        dirs + "\n" + extra);
  }
  std::shared_ptr<FileSystemContext> connect(const KorvaneConfig& c) {
    ContextOptions o = seams_.options();
    o.page_cache_uring = uring_;
    o.page_cache_clock = cache_clock_.fn();
    return connect_context(c, std::move(o));
  }

  TempDir tmp_;
  testing::ContextSeams seams_;
  std::optional<cache::UringHooks> uring_;  // empty: the process's own io_uring
  testing::ManualClock cache_clock_;
};

// --- Opening with either store, and restoration at start ---

struct StoreCase {
  const char* name;
  bool uring;
};

class PageCacheStoreTest : public PageCacheOpenTest,
                           public ::testing::WithParamInterface<StoreCase> {};

TEST_P(PageCacheStoreTest, OpensFromPropertiesAndRestoresPagesAtStart) {
  const bool uring = GetParam().uring;
  if (uring && !cache::uring::uring_available()) GTEST_SKIP() << "io_uring is not available here";
  const fs::path a = tmp_.path() / "a";
  const fs::path b = tmp_.path() / "nested" / "b";
  const KorvaneConfig c = config(a.string() + "," + b.string(),
                                 "korvane.user.client.cache.page.size=4096\n"
                                 "korvane.user.client.cache.uring.enabled=" +
                                     std::string(uring ? "true" : "false") + "\n");
  const std::vector<PageId> pages{PageId("42", 0), PageId("42", 1), PageId("7", 3)};
  {
    log::CaptureScope capture;
    auto context = connect(c);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->cache_manager());
    EXPECT_EQ(context->cache_manager()->page_size(), 4096u);
    LocalCacheManager& m = local(context);
    ASSERT_EQ(m.store_count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& store = m.store(i);
      EXPECT_EQ(store->root(), (i == 0 ? a : b) / "4096");
      if (uring) {
        EXPECT_NE(dynamic_cast<cache::uring::UringPageStore*>(store.get()), nullptr) << i;
      } else {
        EXPECT_NE(dynamic_cast<cache::LocalPageStore*>(store.get()), nullptr) << i;
      }
      struct stat st {};
      ASSERT_EQ(::lstat(store->root().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << "cache roots are private";
    }
    auto enabled = capture.find(log::Level::kDebug, "client local page cache enabled");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].target, "korvane_sdk::context");
    EXPECT_EQ(enabled[0].field("page_size"), "4096");
    EXPECT_EQ(enabled[0].field("dirs"), "[\"" + a.string() + "\", \"" + b.string() + "\"]");
    EXPECT_TRUE(capture.find(log::Level::kWarn, kCacheFailed).empty());
    EXPECT_FALSE(context->task_slots().cache_sweep) << "no page time-to-live, no sweep";
    for (const PageId& p : pages) {
      // As a reader does: the file's identity first (restore keeps only the
      // pages of files with one), then the page.
      run_inside_runtime(
          context->cache_manager()->file_overwritten(p.file(), cache::FileIdentity{4096, 1}));
      ASSERT_TRUE(
          run_inside_runtime(context->cache_manager()->put(p, Bytes::copy_of(content_of(p)))));
    }
    EXPECT_TRUE(run_inside_runtime(context->close()).ok());
  }
  // A new context over the same directories finds the pages on disk.
  auto context = connect(c);
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->cache_manager());
  EXPECT_EQ(local(context).page_count(), pages.size());
  for (const PageId& p : pages) {
    EXPECT_EQ(text_of(run_inside_runtime(context->cache_manager()->get(p, 0, 4096))),
              content_of(p));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PageCacheStoreTest,
                         ::testing::Values(StoreCase{"local", false}, StoreCase{"uring", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// io_uring asked for but not usable: a WARN of the cache, and a local store.
TEST_F(PageCacheOpenTest, UnusableUringFallsBackToTheLocalStore) {
  struct Case {
    const char* name;
    cache::UringHooks hooks;
    const char* warning;
  };
  const std::vector<Case> cases{
      {"unavailable", stand_in_uring(nullptr, false),
       "io_uring requested but unavailable; falling back to the blocking thread pool"},
      {"store not built",
       stand_in_uring([](const fs::path&) -> Result<std::shared_ptr<cache::PageStore>> {
         return SdkError::internal("no ring for you");
       }),
       "UringPageStore creation failed; fallback to LocalPageStore"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uring_ = k.hooks;
    log::CaptureScope capture;
    // A page size of 0 (the properties refuse it, a configuration object may
    // hold it) means 1 MiB pages, never 1-byte ones.
    KorvaneConfig c = config((tmp_.path() / k.name).string());
    c.cache_page_size = 0;
    auto context = connect(c);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->cache_manager());
    EXPECT_EQ(context->cache_manager()->page_size(), 1048576u);
    EXPECT_EQ(local(context).store(0)->root(), tmp_.path() / k.name / "1048576");
    EXPECT_NE(dynamic_cast<cache::LocalPageStore*>(local(context).store(0).get()), nullptr);
    auto initialized = capture.find(log::Level::kDebug, "LocalCacheManager initialized");
    auto enabled = capture.find(log::Level::kDebug, "client local page cache enabled");
    ASSERT_EQ(initialized.size(), 1u);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(initialized[0].field("page_size"), "1048576");
    EXPECT_EQ(enabled[0].field("page_size"), "0") << "the context reports the configured value";
    auto warns = capture.find(log::Level::kWarn, k.warning);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, kCacheTarget);
    EXPECT_TRUE(capture.find(log::Level::kWarn, kCacheFailed).empty());
    EXPECT_TRUE(
        run_inside_runtime(context->cache_manager()->put(PageId("1", 0), Bytes::copy_of("x"))));
  }
}

// --- A cache that cannot be opened ---

TEST_F(PageCacheOpenTest, CacheThatCannotOpenLeavesAWorkingContextWithoutCache) {
  const fs::path t = tmp_.path();
  std::ofstream(t / "plain-file") << "not a directory";
  // A root writable by others, and a root that is a link to a private one.
  fs::create_directories(t / "shared" / "1048576");
  ASSERT_EQ(::chmod((t / "shared" / "1048576").c_str(), 0777), 0);
  fs::create_directories(t / "elsewhere");
  ASSERT_EQ(::chmod((t / "elsewhere").c_str(), 0700), 0);
  fs::create_directories(t / "linked");
  fs::create_symlink(t / "elsewhere", t / "linked" / "1048576");

  struct Case {
    const char* name;
    std::string dirs;
    std::string extra;
    bool uring;              // through a stand-in io_uring store first
    std::string error;       // a piece of the WARN's error field
    fs::path never_created;  // empty: nothing to check
  };
  const std::vector<Case> cases{
      {"second directory cannot be created",
       (t / "good").string() + "," + (t / "plain-file" / "c").string(),
       "",
       false,
       "create cache dir " + (t / "plain-file" / "c" / "1048576").string(),
       {}},
      {"io_uring root cannot be created either",
       (t / "plain-file" / "u").string(),
       "",
       true,
       "create cache dir " + (t / "plain-file" / "u" / "1048576").string(),
       {}},
      {"root writable by others",
       (t / "shared").string(),
       "",
       false,
       "is writable by group or others",
       {}},
      {"root is a symbolic link", (t / "linked").string(), "", false, "is a symbolic link", {}},
      {"page size above 1 GiB", (t / "huge").string(), "korvane.user.client.cache.page.size=2GB\n",
       false, "cache page size 2147483648 is larger than the largest supported page size",
       t / "huge"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uring_ = k.uring ? std::optional(stand_in_uring([](const fs::path& root) {
      return Result<std::shared_ptr<cache::PageStore>>(
          std::make_shared<cache::LocalPageStore>(root));
    }))
                     : std::nullopt;
    log::CaptureScope capture;
    auto context = connect(config(k.dirs, k.extra + "korvane.user.client.cache.uring.enabled=" +
                                              (k.uring ? "true" : "false") + "\n"));
    ASSERT_TRUE(context) << "a cache failure never fails connect";
    EXPECT_FALSE(context->cache_manager());
    EXPECT_FALSE(context->task_slots().cache_sweep);
    auto warns = capture.find(log::Level::kWarn, kCacheFailed);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "korvane_sdk::context");
    EXPECT_NE(warns[0].field("error").value_or("").find(k.error), std::string::npos)
        << warns[0].field("error").value_or("(no error field)");
    EXPECT_EQ(
        capture
            .find(log::Level::kWarn, "UringPageStore creation failed; fallback to LocalPageStore")
            .size(),
        k.uring ? 1u : 0u);
    EXPECT_TRUE(capture.find(log::Level::kDebug, "client local page cache enabled").empty());
    if (!k.never_created.empty()) {
      EXPECT_FALSE(fs::exists(k.never_created));
    }
    // The rest of the context works.
    EXPECT_TRUE(run_inside_runtime(context->file_info("/")).ok());
    EXPECT_TRUE(context->task_slots().config_refresh);
  }
  // The refused link's target was left alone.
  EXPECT_TRUE(fs::is_directory(t / "elsewhere"));
}

// --- The expiry sweep ---

// Three contexts whose pages have all expired: the one left open sweeps its
// page away; the closed one and the released one (whose cache a stream still
// holds) no longer sweep.
TEST_F(PageCacheOpenTest, CloseAndReleaseStopTheExpirySweep) {
  const std::string ttl = "korvane.user.client.cache.ttl.seconds=1\n";
  auto open = connect(config((tmp_.path() / "open").string(), ttl));
  auto closed = connect(config((tmp_.path() / "closed").string(), ttl));
  auto released = connect(config((tmp_.path() / "released").string(), ttl));
  ASSERT_TRUE(open && closed && released);
  for (const auto& context : {open, closed, released}) {
    ASSERT_TRUE(context->cache_manager());
    EXPECT_TRUE(context->task_slots().cache_sweep);
    ASSERT_TRUE(
        run_inside_runtime(context->cache_manager()->put(PageId("9", 0), Bytes::copy_of("old"))));
  }
  {
    log::CaptureScope capture;
    EXPECT_TRUE(run_inside_runtime(closed->close()).ok());
    EXPECT_EQ(capture.find(log::Level::kDebug, "page cache expiry sweep aborted").size(), 1u);
  }
  EXPECT_FALSE(closed->task_slots().cache_sweep);
  std::shared_ptr<cache::CacheManager> held = released->cache_manager();
  released.reset();

  cache_clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return local(open).page_count() == 0; }))
      << "the open context's sweep removes the expired page";
  // Past one more sweep period (1 s) of every sweep that might still run.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(local(closed).page_count(), 1u);
  EXPECT_EQ(dynamic_cast<LocalCacheManager&>(*held).page_count(), 1u);
  // The caches still work: an expired page is discarded when read.
  EXPECT_TRUE(run_inside_runtime(held->get(PageId("9", 0), 0, 3)).empty());
  EXPECT_EQ(dynamic_cast<LocalCacheManager&>(*held).page_count(), 0u);
}

}  // namespace
}  // namespace korvane
