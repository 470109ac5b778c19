/*
 * Runs the directory choice against real directories in scratch space. The table-driven tests
 * build each case on disk, make the choice for the current effective user, then compare the path
 * and mode or search the error text. Cases that give a directory to another user need root and are
 * passed over without it. The last tests go through socket_path, which takes its input from the
 * process environment.
 */
#include "posix/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/test_support/scratch.h"

namespace kelto::posix {
namespace {

namespace testing = client::testing;

using testing::ScratchDir;

void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // mkdir's mode is cut by the umask: 0777 under umask 022 would come out as 0755. The chmod makes
  // the mode exact.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  // lstat reports on the entry itself, so a link left at `path` would not pass for its target.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// What a case expects: the XDG value returned as given, the fallback with mode 0700, or an error
// that names the fallback.
enum class Chosen { kXdg, kFallback, kRefused };

struct Case {
  const char* name;
  // Prepares the scratch space; returns the XDG_RUNTIME_DIR value (nullopt for unset).
  std::function<std::optional<std::string>(const ScratchDir&)> xdg;
  std::function<void(const ScratchDir&)> fallback;  // prepares scratch/"fallback"
  Chosen chosen;
  bool needs_root = false;  // to give a directory to another user
};

// Must differ from the uid running the tests, or the ownership cases would see a directory of
// their own. An expected error below also relies on the user database naming this uid "nobody".
constexpr uid_t kNobody = 65534;

std::optional<std::string> unset(const ScratchDir&) {
  return std::nullopt;
}
void fallback_missing(const ScratchDir&) {}
void fallback_private(const ScratchDir& scratch) {
  make_dir(scratch / "fallback", 0700);
}

const Case kCases[] = {
    {"xdg_private_directory",
     [](const ScratchDir& s) {
       make_dir(s / "xdg", 0700);
       return s / "xdg";
     },
     fallback_private, Chosen::kXdg},
    {"xdg_link_to_private_directory",
     [](const ScratchDir& s) {
       make_dir(s / "xdg", 0700);
       // The XDG value is checked with stat, which follows links, so the link is accepted and
       // returned under its own name. The fallback is held to a stricter rule further down.
       std::filesystem::create_directory_symlink(s / "xdg", s / "link");
       return s / "link";
     },
     fallback_private, Chosen::kXdg},
    {"xdg_relative",
     [](const ScratchDir& s) {
       make_dir(s / "xdg", 0700);
       // From here the relative name does lead to a private directory, so the missing leading
       // slash is the sole reason to reject it.
       std::filesystem::current_path(s.path());
       return std::string("xdg");
     },
     fallback_private, Chosen::kFallback},
    {"xdg_open_to_group",
     [](const ScratchDir& s) {
       make_dir(s / "xdg", 0750);
       return s / "xdg";
     },
     fallback_private, Chosen::kFallback},
    {"xdg_searchable_by_others",
     [](const ScratchDir& s) {
       // One search bit is enough to reject: 0701 & 077 is 1, not 0.
       make_dir(s / "xdg", 0701);
       return s / "xdg";
     },
     fallback_private, Chosen::kFallback},
    {"xdg_someone_elses",
     [](const ScratchDir& s) {
       make_dir(s / "xdg", 0700);
       EXPECT_EQ(::chown((s / "xdg").c_str(), kNobody, kNobody), 0);
       return s / "xdg";
     },
     fallback_private, Chosen::kFallback, true},
    {"xdg_a_file",
     [](const ScratchDir& s) {
       // Mode 0600 passes the owner and permission checks, which leaves the file type as the
       // reason to reject it.
       testing::write_file(s / "xdg", "", 0600);
       return s / "xdg";
     },
     fallback_private, Chosen::kFallback},
    {"xdg_missing", [](const ScratchDir& s) { return s / "missing"; }, fallback_private,
     Chosen::kFallback},
    {"xdg_empty", [](const ScratchDir&) { return std::string(); }, fallback_private,
     Chosen::kFallback},
    {"fallback_created", unset, fallback_missing, Chosen::kFallback},
    {"fallback_open_to_others", unset, [](const ScratchDir& s) { make_dir(s / "fallback", 0755); },
     Chosen::kRefused},
    {"fallback_someone_elses", unset,
     [](const ScratchDir& s) {
       make_dir(s / "fallback", 0700);
       EXPECT_EQ(::chown((s / "fallback").c_str(), kNobody, kNobody), 0);
     },
     Chosen::kRefused, true},
    {"fallback_a_link_to_a_private_directory", unset,
     [](const ScratchDir& s) {
       // The target would pass every check, so a refusal shows that the link itself was inspected
       // and not followed.
       make_dir(s / "elsewhere", 0700);
       std::filesystem::create_directory_symlink(s / "elsewhere", s / "fallback");
     },
     Chosen::kRefused},
    {"fallback_a_file", unset,
     [](const ScratchDir& s) { testing::write_file(s / "fallback", "", 0600); }, Chosen::kRefused},
};

class RuntimeDirTest : public ::testing::TestWithParam<Case> {};

TEST_P(RuntimeDirTest, ChoosesByTheRule) {
  const Case& rule = GetParam();
  if (rule.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  ScratchDir scratch;
  // The working directory belongs to the whole process, and the relative case changes it.
  const std::string previous_cwd = std::filesystem::current_path();
  const std::optional<std::string> xdg = rule.xdg(scratch);
  rule.fallback(scratch);
  const std::string fallback = scratch / "fallback";
  // A restrictive umask must not leave the created fallback with fewer rights.
  const mode_t previous_umask = ::umask(0277);
  // Under this umask mkdir's 0700 yields 0500, so the mode check below passes for a created
  // fallback because of the chmod that follows mkdir. The empty home fallback makes an unusable
  // shared one an immediate refusal.
  protocol::Expected<std::string> chosen =
      choose_runtime_directory(xdg ? xdg->c_str() : nullptr, fallback, "", ::geteuid());
  ::umask(previous_umask);
  // Restored before the assertions, since a fatal one returns from the test at once.
  std::filesystem::current_path(previous_cwd);

  switch (rule.chosen) {
    case Chosen::kXdg:
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, xdg.value_or("<unset>"));
      break;
    case Chosen::kFallback:
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, fallback);
      EXPECT_EQ(mode_of(fallback), 0700u);
      break;
    case Chosen::kRefused:
      ASSERT_FALSE(chosen);
      EXPECT_NE(chosen.error().find(fallback), std::string::npos) << chosen.error();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, RuntimeDirTest, ::testing::ValuesIn(kCases),
                         [](const auto& each) { return std::string(each.param.name); });

// Another local user can create the shared directory first: the user's home then serves, and
// when it cannot either the error says what is wrong with each and what to do.
TEST(RuntimeDirFallbackTest, TakenSharedDirectoryFallsBackToHome) {
  struct FallbackCase {
    const char* name;
    std::function<void(const ScratchDir&)> shared;  // prepares scratch/"shared"
    // When false, a link is planted at scratch/"home", so the home fallback is refused as well.
    bool home_usable;
    std::vector<std::string> error_says;  // empty: the home fallback is chosen
    bool needs_root = false;
  };
  const std::vector<FallbackCase> cases = {
      {"shared_open_to_others",
       [](const ScratchDir& s) { make_dir(s / "shared", 0777); },
       true,
       {}},
      {"shared_open_no_home",
       [](const ScratchDir& s) { make_dir(s / "shared", 0777); },
       false,
       {"shared is open to other users (mode 0777)", "chmod 700", "home is a symbolic link",
        "XDG_RUNTIME_DIR"}},
      {"shared_a_link",
       [](const ScratchDir& s) {
         make_dir(s / "elsewhere", 0700);
         std::filesystem::create_directory_symlink(s / "elsewhere", s / "shared");
       },
       false,
       {"shared is a symbolic link owned by", "remove it", "XDG_RUNTIME_DIR"}},
      {"shared_someone_elses",
       [](const ScratchDir& s) {
         make_dir(s / "shared", 0700);
         EXPECT_EQ(::chown((s / "shared").c_str(), kNobody, kNobody), 0);
       },
       false,
       {"shared is owned by nobody (uid 65534), not by you", "must remove it"},
       true},
      {"shared_someone_elses_home_usable",
       [](const ScratchDir& s) {
         make_dir(s / "shared", 0700);
         EXPECT_EQ(::chown((s / "shared").c_str(), kNobody, kNobody), 0);
       },
       true,
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping the test here would also drop the remaining cases, so the loop just moves on.
    if (c.needs_root && ::geteuid() != 0) continue;
    ScratchDir scratch;
    c.shared(scratch);
    if (!c.home_usable) {
      // The link's target is private, so the refusal comes from the link. A usable home is left
      // missing instead, for the call to create.
      make_dir(scratch / "target", 0700);
      std::filesystem::create_directory_symlink(scratch / "target", scratch / "home");
    }
    protocol::Expected<std::string> chosen =
        choose_runtime_directory(nullptr, scratch / "shared", scratch / "home", ::geteuid());
    if (c.error_says.empty()) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, scratch / "home");
      // Nothing created this directory beforehand, so its mode comes from the code under test.
      EXPECT_EQ(mode_of(scratch / "home"), 0700u);
      continue;
    }
    ASSERT_FALSE(chosen);
    for (const std::string& part : c.error_says) {
      EXPECT_NE(chosen.error().find(part), std::string::npos) << part << " in " << chosen.error();
    }
  }
}

TEST(RuntimeDirFallbackTest, AUsableSharedDirectoryLeavesTheHomeAlone) {
  ScratchDir scratch;
  protocol::Expected<std::string> chosen =
      choose_runtime_directory(nullptr, scratch / "shared", scratch / "home", ::geteuid());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, scratch / "shared");
  // The home fallback is tried after the shared one fails; trying it earlier would leave a stray
  // directory here.
  EXPECT_FALSE(std::filesystem::exists(scratch / "home"));
}

TEST(SocketPathTest, IsTheRuntimeDirectoryEntry) {
  testing::IsolatedPlace place;
  protocol::Expected<std::string> path = socket_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, place.runtime_dir() + "/keltohub-skill");
}

TEST(SocketPathTest, RefusesAPathTooLongForASocketAddress) {
  testing::IsolatedPlace place;
  std::string deep = place.runtime_dir();
  // Each round adds 11 characters until the path has at least 120, beyond the 108 bytes Linux
  // gives sun_path. Every level is created with mode 0700 because an XDG value that is missing or
  // open to others would be dropped for a shorter fallback, and the length check would not
  // trigger.
  while (deep.size() < 120) {
    deep += "/abcdefghij";
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  protocol::Expected<std::string> path = socket_path();
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("too long"), std::string::npos) << path.error();
}

}  // namespace
}  // namespace kelto::posix
