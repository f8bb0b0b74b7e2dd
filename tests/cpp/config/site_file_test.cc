/*
 * Checks the path from environment to configuration: variables give an ordered list of candidate
 * places, the first one that exists is chosen, its text is read and parsed, and environment
 * settings are applied over it. A place with no file is passed over, but a chosen file that cannot
 * be read ends the load with a ConfigLoadError carrying its path and a message. The tests steer
 * the search through environment variables and files in a temporary directory, so each sets its
 * variables before it calls the loader.
 */
#include "config/site_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/reloader.h"
#include "testing/support/matchers.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace korvane {
namespace {

using korvane::testing::IsOk;
using korvane::testing::IsOkAndHolds;

namespace fs = std::filesystem;
// The last candidate in the search, and an absolute path that no variable set here can redirect.
// Tests that expect no file at all must therefore allow for a machine that has this one.
constexpr char kEtcFile[] = "/etc/korvane/korvane-site.properties";

class SiteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_korvane();
    env_.set("HOME", dir_.str() + "/home");  // no .korvane below it
    env_.unset("USERPROFILE");
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
};

TEST_F(SiteFile, CandidatesInSearchOrder) {
  // KORVANE_CONFIG_FILE is taken as a whole path, whatever the file name, while the other
  // variables name directories. The trailing slash of "/d/" is not doubled, an empty KORVANE_HOME
  // still yields the relative "conf/" entry, and "/u" is absent because HOME is set.
  env_.set("KORVANE_CONFIG_FILE", "/x/any.name");
  env_.set("korvane.conf.dir", "/d/");
  env_.set("KORVANE_HOME", "");
  env_.set("HOME", "/h");
  env_.set("USERPROFILE", "/u");
  EXPECT_EQ(site_properties_candidates(),
            (std::vector<std::string>{"/x/any.name", "/d/korvane-site.properties",
                                      "conf/korvane-site.properties",
                                      "/h/.korvane/korvane-site.properties", kEtcFile}));

  env_.unset("KORVANE_CONFIG_FILE");
  env_.set("korvane.conf.dir", "\xff");  // not UTF-8: skipped
  env_.set("KORVANE_HOME", "/k");
  env_.unset("HOME");
  EXPECT_EQ(site_properties_candidates(),
            (std::vector<std::string>{"/k/conf/korvane-site.properties",
                                      "/u/.korvane/korvane-site.properties", kEtcFile}));
}

TEST_F(SiteFile, FirstExistingPlaceWinsAndEnvironmentBeatsTheFile) {
  const std::string conf_dir = dir_.str() + "/confdir";
  dir_.write("confdir/korvane-site.properties",
             "korvane.user.block.size.bytes.default=2MB\nkorvane.user.app.id=from-file\n");
  env_.set("KORVANE_CONFIG_FILE", dir_.str() + "/missing.properties");
  env_.set("korvane.conf.dir", conf_dir);
  // The file says 2MB and the environment 4096, so 4096 shows which one wins. The app id is set in
  // the file alone and proves that the file was really read, past the missing first choice.
  env_.set("KORVANE_BLOCK_SIZE", "4096");

  auto c = KorvaneConfig::load();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->block_size, 4096u);
  EXPECT_EQ(c->app_id, "from-file");

  // A link to nothing is no file there either: the search goes on past it.
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling.properties");
  env_.set("KORVANE_CONFIG_FILE", dir_.str() + "/dangling.properties");
  auto past_link = KorvaneConfig::load();
  ASSERT_THAT(past_link, IsOk());
  EXPECT_EQ(past_link->app_id, "from-file");
}

TEST_F(SiteFile, HomeHidesUserProfile) {
  dir_.write("profile/.korvane/korvane-site.properties", "korvane.user.app.id=profile\n");
  env_.set("USERPROFILE", dir_.str() + "/profile");
  // Two outcomes pass, because the machine may have the /etc file; the profile's file must not be
  // the answer while HOME is set, even though HOME holds no file.
  auto found = find_site_properties_file();
  EXPECT_TRUE(!found || *found == kEtcFile);  // HOME is usable, so USERPROFILE is not consulted

  env_.unset("HOME");
  EXPECT_EQ(find_site_properties_file(), dir_.str() + "/profile/.korvane/korvane-site.properties");
}

TEST_F(SiteFile, EmptyKorvaneHomeIsRelativeToTheWorkingDirectory) {
  dir_.write("conf/korvane-site.properties", "korvane.user.app.id=cwd\n");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  env_.set("KORVANE_HOME", "");
  auto c = KorvaneConfig::load();
  // The working directory belongs to the whole process. It is restored before the assertions
  // because a failing ASSERT returns from the test at once and would leave later tests inside the
  // temporary directory.
  fs::current_path(previous);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->app_id, "cwd");
}

TEST_F(SiteFile, NoFileGivesTheDefaultsWithTheEnvironment) {
  if (fs::exists(kEtcFile)) GTEST_SKIP() << "this machine has " << kEtcFile;
  env_.set("KORVANE_CHUNK_SIZE", "512");
  KorvaneConfig expected;
  expected.chunk_size = 512;
  auto c = KorvaneConfig::load();
  EXPECT_THAT(c, IsOkAndHolds(expected));
}

TEST_F(SiteFile, AnUnreadableChoiceFailsWithoutTryingLaterPlaces) {
  dir_.write("confdir/korvane-site.properties", "korvane.user.app.id=x\n");
  fs::create_directory(dir_.path() / "adir");
  // The directory exists, so it is the chosen place, and the valid file in confdir must not stand
  // in for it.
  env_.set("KORVANE_CONFIG_FILE", dir_.str() + "/adir");
  env_.set("korvane.conf.dir", dir_.str() + "/confdir");
  auto c = KorvaneConfig::load();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().path, dir_.str() + "/adir");
  EXPECT_EQ(c.error().to_string(),
            "failed to read config file '" + dir_.str() + "/adir': Is a directory (os error 21)");
}

TEST_F(SiteFile, ReadErrors) {
  const std::string bad_utf8 = dir_.write("bad.properties", "k=\xC0\xAF\n");
  const std::string fifo = dir_.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* message;
  };
  // The explicit length 5 counts the NUL and the four characters of ".bak". Without it the literal
  // would end at its first byte, and the path would simply name the readable good.properties.
  const Case cases[] = {
      {.path = dir_.str() + "/missing", .message = "No such file or directory (os error 2)"},
      {.path = bad_utf8, .message = "stream did not contain valid UTF-8"},
      // A FIFO without a writer would block a reader forever: refused at once.
      {.path = fifo, .message = "not a regular file"},
      {.path = "/dev/null", .message = "not a regular file"},
      // The part before the NUL names a readable file; it must not be read.
      {.path = dir_.write("good.properties", "k=v\n") + std::string("\0.bak", 5),
       .message = "file name contained an unexpected NUL byte"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto text = read_properties_file(tc.path);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().path, tc.path);
    EXPECT_EQ(text.error().message, tc.message);
  }
  // Root reads a file whatever its permission bits, so the check would fail there.
  if (::geteuid() != 0) {
    const std::string locked = dir_.write("locked.properties", "k=v\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(read_properties_file(locked).error().message, "Permission denied (os error 13)");
  }
}

// A file too large to hold must come back as a read failure like any other,
// never as an exception: the configuration refresh and the pushgateway start
// read the site file and expect nothing but a ConfigLoadError. The file is
// sparse: it takes no space.
TEST_F(SiteFile, AFileTooLargeToHoldIsAReadErrorNotAnException) {
  const std::string huge = dir_.write("huge.properties", "");
  // One byte past the limit is the smallest size that must be refused.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kLargestPropertiesFile + 1)), 0);

  // Starts as an error so that the variable outlives the EXPECT_NO_THROW statement that assigns
  // it.
  Result<std::string, ConfigLoadError> text = ConfigLoadError{};
  EXPECT_NO_THROW(text = read_properties_file(huge));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Cannot allocate memory (os error 12)");

  env_.set("KORVANE_CONFIG_FILE", huge);
  Result<KorvaneConfig, ConfigLoadError> loaded = ConfigLoadError{};
  EXPECT_NO_THROW(loaded = KorvaneConfig::load());
  EXPECT_FALSE(loaded.ok());

  // The refresh never fails: it keeps its flags and logs the failure.
  ConfigReloader reloader(
      KorvaneConfig{}, [] { return ConfigReloader::Clock::now(); }, Duration::zero());
  // With an interval of zero the first call is already due, so no clock has to be advanced. The
  // expected flags are those of the default KorvaneConfig the reloader was given.
  AccelerationFlags flags{};
  EXPECT_NO_THROW(flags = reloader.reload_if_due());
  EXPECT_EQ(flags, (AccelerationFlags{true, false}));
}

TEST_F(SiteFile, FromPropertiesFileParsesThenAppliesTheEnvironment) {
  const std::string path = dir_.write(
      "given.properties", "korvane.master.rpc.addresses=a:1,b:2\nkorvane.user.app.id=file\n");
  env_.set("KORVANE_USER_APP_ID", "env");
  auto c = KorvaneConfig::from_properties_file(path);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->master_addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c->app_id, "env");

  // A path given by the caller must exist: here a missing file is an error, whereas the search in
  // load() moves on to the next place.
  EXPECT_EQ(KorvaneConfig::from_properties_file(dir_.str() + "/nope").error().to_string(),
            "failed to read config file '" + dir_.str() +
                "/nope': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane
