// BaseFileSystem against the in-process fake cluster: every operation with
// its result, its errors and its effect on the file-information cache,
// including the invalidation of a renamed or deleted directory's children
// and the refusal of a record fetched before this client's own change.

#include "fs/base_filesystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "client/master.h"
#include "client/master_pool.h"
#include "context_support.h"
#include "korvane/file.pb.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "testing/support/eventually.h"
#include "testing/support/faults.h"

namespace korvane {
namespace {

using testing::run_inside_runtime;

// The bytes asked of operator new, on any thread, while `counting` is set
// (this binary's own operator new, below).
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted_bytes{0};

class BaseFileSystemTest : public fake::FakeClusterTest {
 protected:
  void SetUp() override {
    fake::FakeClusterTest::SetUp();
    KorvaneConfig c = testing::context_config(cluster());
    c.master_pool_size = 2;  // so that "one client per operation" means something
    context_ = testing::connect_context(c, seams_.options());
    ASSERT_TRUE(context_);
    fs_ = BaseFileSystem::make(context_);
  }

  FileInfoCache& cache() { return *context_->file_info_cache(); }

  // Puts the master's current record of `path` into the cache.
  void cache_status(const std::string& path) {
    auto info = cluster().status(path);
    ASSERT_TRUE(info) << path;
    ASSERT_TRUE(
        cache().put(path, std::make_shared<pb::file::FileInfo>(*info), cache().fetch_ticket()));
  }
  bool cached(const std::string& path) { return cache().get(path) != nullptr; }

  static std::vector<std::string> paths(const std::vector<URIStatus>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.path);
    return out;
  }

  // A file created on the master but not completed.
  void create_incomplete(const std::string& path) {
    auto made = run_inside_runtime(context_->master_pool()->pick()->create_file(path, {}));
    ASSERT_TRUE(made.ok()) << made.error();
  }

  void fail_next(const std::string& method, int code, const std::string& path = {}) {
    fake::Fault f;
    f.method = method;
    f.path = path;
    f.action = fake::Fault::Action::kStatus;
    f.code = code;
    f.message = "scripted";
    cluster().add_fault(f);
  }

  testing::ContextSeams seams_;
  std::shared_ptr<FileSystemContext> context_;
  std::shared_ptr<BaseFileSystem> fs_;
};

TEST_F(BaseFileSystemTest, GetStatusAsksTheMasterEveryTime) {
  cluster().put_file("/f", "hello");
  cache_status("/f");
  auto first = run_inside_runtime(fs_->get_status("/f"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, "/f");
  EXPECT_EQ(first->length, 5);
  EXPECT_TRUE(first->completed);
  EXPECT_TRUE(run_inside_runtime(fs_->get_status("/f")).ok());
  EXPECT_EQ(cluster().counters("GetStatus").calls, 2) << "the cache is neither read nor filled";

  auto missing = run_inside_runtime(fs_->get_status("/nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), SdkError::Kind::NotFound);
}

TEST_F(BaseFileSystemTest, Exists) {
  cluster().mkdir("/dir");
  cluster().put_file("/done", "x");
  create_incomplete("/writing");
  struct Case {
    std::string path;
    bool expected;
  };
  for (const Case& tc : std::vector<Case>{
           {"/dir", true}, {"/done", true}, {"/writing", false}, {"/missing", false}}) {
    SCOPED_TRACE(tc.path);
    auto r = run_inside_runtime(fs_->exists(tc.path));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, tc.expected);
  }
  fail_next("GetStatus", 7);
  auto denied = run_inside_runtime(fs_->exists("/dir"));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind(), SdkError::Kind::PermissionDenied);
}

TEST_F(BaseFileSystemTest, CreateDirectoryAcceptsAnExistingDirectory) {
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    cluster().mkdir("/exists");
    EXPECT_TRUE(run_inside_runtime(fs_->create_directory("/exists", recursive)).ok());
  }
  EXPECT_TRUE(run_inside_runtime(fs_->create_directory("/a/b/c", true)).ok());
  EXPECT_TRUE(cluster().status("/a/b/c"));
  cluster().put_file("/file", "x");
  auto onto_file = run_inside_runtime(fs_->create_directory("/file", false));
  EXPECT_FALSE(onto_file.ok());
}

TEST_F(BaseFileSystemTest, ListingFlatAndBreadthFirst) {
  cluster().put_file("/r/f", "1");
  cluster().put_file("/r/d/g", "2");
  cluster().put_file("/r/d/e/h", "3");
  cluster().put_file("/r/z", "4");
  cluster().mkdir("/empty");

  std::vector<std::string> master_order;
  for (const auto& i : cluster().list("/r")) master_order.push_back(i.path());
  auto flat = run_inside_runtime(fs_->list_status("/r", false));
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(paths(*flat), master_order);

  cluster().clear_records();
  auto deep = run_inside_runtime(fs_->list_status("/r", true));
  ASSERT_TRUE(deep.ok()) << deep.error();
  std::vector<std::string> expected = master_order;
  for (const auto& i : cluster().list("/r/d")) expected.push_back(i.path());
  for (const auto& i : cluster().list("/r/d/e")) expected.push_back(i.path());
  EXPECT_EQ(paths(*deep), expected);
  auto calls = cluster().records("ListStatus");
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> listed;
  for (const auto& call : calls) {
    pb::file::ListStatusPRequest request;
    ASSERT_TRUE(request.ParseFromString(call.requests.at(0)));
    listed.push_back(request.path());
    EXPECT_FALSE(request.options().recursive()) << "the master is never asked to recurse";
    EXPECT_EQ(call.channel_id, calls[0].channel_id) << "one master client for the whole walk";
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"/r", "/r/d", "/r/d/e"}));

  cluster().clear_records();
  auto empty = run_inside_runtime(fs_->list_status("/empty", true));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(cluster().records("ListStatus").size(), 1u);

  fail_next("ListStatus", 7, "/r/d");
  auto failed = run_inside_runtime(fs_->list_status("/r", true));
  ASSERT_FALSE(failed.ok()) << "a failing sub-directory fails the whole walk";
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::PermissionDenied);
}

// A master that names, inside a directory, an entry that is not below it
// would lead a walk back to where it was (or nowhere): the walk must end with
// an error, not list the same directories again and again.
TEST_F(BaseFileSystemTest, AWalkRefusesEntriesOutsideTheListedDirectory) {
  cluster().mkdir("/w");
  cluster().mkdir("/w/d");
  auto listing = [](std::vector<std::pair<std::string, bool>> entries) {
    pb::file::ListStatusPResponse reply;
    for (const auto& [path, folder] : entries) {
      pb::file::FileInfo* info = reply.add_file_infos();
      info->set_path(path);
      info->set_folder(folder);
    }
    return reply.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string listed;  // the directory whose listing misbehaves
    std::string reply;
    std::string message;
  };
  const Case kCases[] = {
      {"the directory itself", "/w/d", listing({{"/w/d", true}}),
       "listing of /w/d named /w/d, which is not below it"},
      {"its parent", "/w/d", listing({{"/w", true}}),
       "listing of /w/d named /w, which is not below it"},
      {"a sibling sharing its prefix", "/w/d", listing({{"/w/dx", false}}),
       "listing of /w/d named /w/dx, which is not below it"},
      {"an empty path", "/w/d", listing({{"", true}}),
       "listing of /w/d named , which is not below it"},
      {"the top directory itself", "/w", listing({{"/w", true}}),
       "listing of /w named /w, which is not below it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Fault f;
    f.method = "ListStatus";
    f.path = c.listed;
    f.count = -1;
    f.action = fake::Fault::Action::kRawResponse;
    f.raw = c.reply;
    cluster().add_fault(f);
    auto walked = run_inside_runtime(
        rt::with_timeout(fs_->list_status("/w", true), std::chrono::seconds(10)));
    cluster().clear_faults();
    ASSERT_FALSE(walked.timed_out()) << "the walk went round in circles";
    ASSERT_FALSE(walked.value().ok());
    EXPECT_EQ(walked.value().error().kind(), SdkError::Kind::Internal) << walked.value().error();
    EXPECT_EQ(walked.value().error().message(), c.message);
  }
  // The flat listing stays the master's list as it came.
  fake::Fault f;
  f.method = "ListStatus";
  f.path = "/w";
  f.action = fake::Fault::Action::kRawResponse;
  f.raw = listing({{"/w", true}, {"", false}});
  cluster().add_fault(f);
  auto flat = run_inside_runtime(fs_->list_status("/w", false));
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(paths(*flat), (std::vector<std::string>{"/w", ""}));
}

// A walk appends the entries of every directory to one result. Growing it by
// exactly each listing's size would move every record gathered so far once
// per directory: a tree of many small directories would cost the square of
// its size. Grown geometrically, the result's allocations add up to a few
// times its final size, beside what each listing call allocates itself.
TEST_F(BaseFileSystemTest, AWalkOverManySmallDirectoriesAllocatesInProportionToItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocations are counted by this binary's operator new, which a sanitizer keeps";
#endif
  constexpr std::size_t kDirs = 2000;
  for (std::size_t i = 0; i < kDirs; ++i)
    cluster().put_file("/wide/" + std::to_string(i) + "/f", "");
  counted_bytes = 0;
  counting = true;
  auto walked = run_inside_runtime(fs_->list_status("/wide", true));
  counting = false;
  ASSERT_TRUE(walked.ok()) << walked.error();
  ASSERT_EQ(walked.value().size(), 2 * kDirs);
  // Gathering alone, by exact growth: about kDirs * 1.5 * kDirs records.
  // Allowed: 64 times the result, and 64 KiB for each of the kDirs + 1 calls.
  const std::size_t bound =
      64 * walked.value().size() * sizeof(URIStatus) + (kDirs + 1) * (64 << 10);
  EXPECT_LT(counted_bytes.load(), bound);
}

TEST_F(BaseFileSystemTest, DeleteInvalidatesThePathAndEverythingBelowOnlyOnSuccess) {
  cluster().put_file("/d/f", "1");
  cluster().put_file("/d/sub/g", "2");
  cluster().put_file("/dx", "3");
  for (std::string p : {"/d", "/d/f", "/d/sub", "/d/sub/g", "/dx"}) cache_status(p);

  fail_next("Remove", 9, "/d");
  auto failed = run_inside_runtime(fs_->delete_path("/d", DeleteOptions{.recursive = true}));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(cached("/d") && cached("/d/f")) << "a failed delete leaves the cache alone";

  ASSERT_TRUE(run_inside_runtime(fs_->delete_path("/d", DeleteOptions{.recursive = true})).ok());
  EXPECT_FALSE(cluster().status("/d"));
  for (std::string p : {"/d", "/d/f", "/d/sub", "/d/sub/g"}) EXPECT_FALSE(cached(p)) << p;
  EXPECT_TRUE(cached("/dx"));
}

TEST_F(BaseFileSystemTest, RenameInvalidatesBothSidesOnlyOnSuccess) {
  cluster().put_file("/src/f", "1");
  cluster().mkdir("/dst");
  for (std::string p : {"/src", "/src/f", "/dst"}) cache_status(p);

  fail_next("Rename", 9, "/src");
  ASSERT_FALSE(run_inside_runtime(fs_->rename("/src", "/dst")).ok());
  EXPECT_TRUE(cached("/src") && cached("/src/f") && cached("/dst"))
      << "a failed rename leaves the cache alone";

  ASSERT_TRUE(run_inside_runtime(fs_->delete_path("/dst", {})).ok());
  cache_status("/src");
  ASSERT_TRUE(run_inside_runtime(fs_->rename("/src", "/dst")).ok());
  EXPECT_FALSE(cached("/src"));
  EXPECT_FALSE(cached("/src/f")) << "an open of the old child path must not use its record";
  EXPECT_FALSE(cached("/dst"));
  EXPECT_TRUE(cluster().status("/dst/f"));
}

// The master applied the change but its answer was lost: the call fails (a
// retry finds the source gone), or the caller abandons it while it waits.
// Either way the old path's records must not outlive the change.
TEST_F(BaseFileSystemTest, AChangeWhoseAnswerWasLostStillDropsTheRecords) {
  struct Case {
    std::string name;
    bool rename;
    fake::Fault::Action lost;  // kStatus: UNAVAILABLE, then a retry; kHang: abandoned
  };
  for (const Case& tc : std::vector<Case>{
           {"rename, retried", true, fake::Fault::Action::kStatus},
           {"delete, retried", false, fake::Fault::Action::kStatus},
           {"rename, abandoned", true, fake::Fault::Action::kHang},
           {"delete, abandoned", false, fake::Fault::Action::kHang},
       }) {
    SCOPED_TRACE(tc.name);
    cluster().put_file("/lost/f", "1");
    ASSERT_TRUE(run_inside_runtime(context_->file_info("/lost/f")).ok());
    ASSERT_TRUE(cached("/lost/f"));
    fake::Fault f = testing::fault(tc.rename ? "Rename" : "Remove", tc.lost);
    f.path = "/lost";
    f.applied = true;
    cluster().add_fault(f);
    auto change = [&] {
      return tc.rename ? fs_->rename("/lost", "/moved")
                       : fs_->delete_path("/lost", {.recursive = true});
    };
    if (tc.lost == fake::Fault::Action::kStatus) {
      auto changed = run_inside_runtime(change());
      ASSERT_FALSE(changed.ok()) << "the retry meets the state the lost attempt left";
      EXPECT_EQ(changed.error().kind(), SdkError::Kind::NotFound) << changed.error();
    } else {
      auto task = rt::spawn(change());
      ASSERT_TRUE(testing::eventually([&] { return !cluster().status("/lost"); }));
      task.abort();
      EXPECT_ANY_THROW(run_inside_runtime(task.join()));
    }
    EXPECT_FALSE(cached("/lost/f"));
    auto after = run_inside_runtime(context_->file_info("/lost/f"));
    EXPECT_FALSE(after.ok()) << "the record of a path that is gone was served";
    cluster().clear_faults();
    if (cluster().status("/moved")) {
      ASSERT_TRUE(run_inside_runtime(fs_->delete_path("/moved", {.recursive = true})).ok());
    }
  }
}

// A reader that fetched a record before this client's delete or rename
// cannot store it afterwards.
TEST_F(BaseFileSystemTest, ARecordFetchedBeforeOurChangeIsRefused) {
  cluster().put_file("/old/f", "1");
  FileInfoCache::Ticket ticket = cache().fetch_ticket();
  auto fetched = std::make_shared<pb::file::FileInfo>(*cluster().status("/old/f"));
  ASSERT_TRUE(run_inside_runtime(fs_->rename("/old", "/new")).ok());
  EXPECT_FALSE(cache().put("/old/f", fetched, ticket));
  EXPECT_FALSE(cached("/old/f"));

  cluster().put_file("/gone", "1");
  ticket = cache().fetch_ticket();
  fetched = std::make_shared<pb::file::FileInfo>(*cluster().status("/gone"));
  ASSERT_TRUE(run_inside_runtime(fs_->delete_path("/gone", {})).ok());
  EXPECT_FALSE(cache().put("/gone", fetched, ticket));

  // The readers' own fetch: an invalidation while its GetStatus is out keeps
  // the answer out of the cache.
  cluster().put_file("/held", "1");
  fake::Fault hold;
  hold.method = "GetStatus";
  hold.action = fake::Fault::Action::kHold;
  cluster().add_fault(hold);
  auto reader = rt::spawn(context_->file_info("/held"));
  ASSERT_TRUE(testing::eventually([&] { return cluster().counters("GetStatus").in_flight == 1; }));
  cache().invalidate("/held");
  cluster().release_held();
  ASSERT_TRUE(run_inside_runtime(reader.join()).ok());
  EXPECT_FALSE(cached("/held"));
}

// What the readers use: the cache first, else the master, then the cache.
TEST_F(BaseFileSystemTest, ReadersTakeTheRecordFromTheCacheOrTheMaster) {
  cluster().put_file("/r/done", "1");
  create_incomplete("/r/writing");
  auto gets = [&] { return cluster().counters("GetStatus").calls; };

  auto first = run_inside_runtime(context_->file_info("/r/done"));
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = run_inside_runtime(context_->file_info("/r/done"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second) << "the cached record itself";
  EXPECT_EQ(gets(), 1);

  ASSERT_TRUE(run_inside_runtime(context_->file_info("/r/writing")).ok());
  ASSERT_TRUE(run_inside_runtime(context_->file_info("/r/writing")).ok());
  EXPECT_EQ(gets(), 3) << "an incomplete file is never cached";

  ASSERT_TRUE(run_inside_runtime(fs_->rename("/r", "/s")).ok());
  auto moved = run_inside_runtime(context_->file_info("/r/done"));
  ASSERT_FALSE(moved.ok()) << "the old child path is asked of the master again";
  EXPECT_EQ(moved.error().kind(), SdkError::Kind::NotFound);
}

// The master reads "/s/f", "/s/f/" and "//s//f" as one path: a change made
// under any spelling must drop the records cached under the others.
TEST_F(BaseFileSystemTest, AChangeSpelledDifferentlyStillDropsTheRecord) {
  struct Case {
    std::string cached;   // the spelling a reader used
    std::string changed;  // the spelling of this client's delete or rename
    bool rename;
  };
  for (const Case& tc : std::vector<Case>{
           {"/s/f", "/s/f/", true},
           {"/s/f", "/s//f", true},
           {"/s/f", "//s/", true},
           {"/s//f", "/s/f", true},
           {"/s/f/", "/s/f", false},
           {"/s/f", "/s/f//", false},
           {"/s/f", "/s///", false},
       }) {
    SCOPED_TRACE(tc.cached + " then " + (tc.rename ? "rename " : "delete ") + tc.changed);
    cluster().put_file("/s/f", "1");
    ASSERT_TRUE(run_inside_runtime(context_->file_info(tc.cached)).ok());
    ASSERT_TRUE(cached(tc.cached));
    auto changed = tc.rename
                       ? run_inside_runtime(fs_->rename(tc.changed, "/t"))
                       : run_inside_runtime(fs_->delete_path(tc.changed, {.recursive = true}));
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_FALSE(cached(tc.cached));
    auto after = run_inside_runtime(context_->file_info(tc.cached));
    EXPECT_FALSE(after.ok()) << "a record of a path that is gone was served";
    if (!after.ok()) {
      EXPECT_EQ(after.error().kind(), SdkError::Kind::NotFound);
    }
    for (std::string p : {"/s", "/t"}) {
      if (cluster().status(p)) {
        ASSERT_TRUE(run_inside_runtime(fs_->delete_path(p, {.recursive = true})).ok());
      }
    }
  }
}

TEST_F(BaseFileSystemTest, WithoutACacheTheOperationsBehaveTheSame) {
  KorvaneConfig c = testing::context_config(cluster());
  c.file_info_cache_ttl = std::chrono::milliseconds(0);
  auto context = testing::connect_context(c, seams_.options());
  ASSERT_TRUE(context);
  ASSERT_FALSE(context->file_info_cache());
  auto fs = BaseFileSystem::make(context);
  cluster().put_file("/p/f", "1");
  EXPECT_TRUE(run_inside_runtime(fs->rename("/p", "/q")).ok());
  EXPECT_TRUE(run_inside_runtime(fs->delete_path("/q", DeleteOptions{.recursive = true})).ok());
  EXPECT_TRUE(run_inside_runtime(fs->create_directory("/r", false)).ok());
  EXPECT_FALSE(*run_inside_runtime(fs->exists("/q")));

  cluster().put_file("/k", "1");
  const auto before = cluster().counters("GetStatus").calls;
  ASSERT_TRUE(run_inside_runtime(context->file_info("/k")).ok());
  ASSERT_TRUE(run_inside_runtime(context->file_info("/k")).ok());
  EXPECT_EQ(cluster().counters("GetStatus").calls, before + 2) << "every read asks the master";
}

TEST(ReadTypeTest, TextForm) {
  EXPECT_EQ(read_type_text(1), "NoCache");
  EXPECT_EQ(read_type_text(2), "Cache");
  EXPECT_EQ(read_type_text(7), "Cache");
}

}  // namespace
}  // namespace korvane

// Counts while korvane::counting is set. Both sides are replaced, so that
// every allocation of this binary is malloc's and every release free's. GCC,
// seeing malloc and free inlined where new and delete are called, takes them
// for a mismatched pair. A sanitizer runtime keeps its own: ASan's
// allocations are typed, and another operator new beside it would not match
// them; TSan leaves unchecked what gRPC allocates and frees itself, but an
// operator new of this binary would make gRPC's every allocation a checked
// one, and each object it hands between its threads a report.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (korvane::counting.load(std::memory_order_relaxed)) {
    korvane::counted_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
