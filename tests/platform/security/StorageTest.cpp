/*
 * Tests the storage layer: XDG-based directory lookup, typed persistence in `UserDefaults`, the
 * preservation of unreadable settings files, and `AtomicFile` writes and folder creation. Settings
 * files are always written through one instance and checked by reading them with a new one, so
 * every value has passed through the disk. `asideCopies` finds the renamed copies of bad files by
 * their ".unreadable-" prefix so the tests can check that none was lost.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "pairing/TestSupport.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/StorageDirectories.h"
#include "platform/storage/UserDefaults.h"

namespace brindlet::platform {
namespace {

using brindlet::testing::ScopedEnvironment;
using brindlet::testing::TempFolder;

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  // Returns an empty string when the file cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StorageDirectories, FollowXDGVariablesAndIgnoreRelativeOnes) {
  ScopedEnvironment home("HOME", "/home/someone");
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/tmp/c");
    ScopedEnvironment data("XDG_DATA_HOME", "/tmp/d");
    ScopedEnvironment cache("XDG_CACHE_HOME", "/tmp/k");
    EXPECT_EQ(StorageDirectories::configDirectory(), "/tmp/c");
    EXPECT_EQ(StorageDirectories::applicationSupportDirectory(), "/tmp/d");
    EXPECT_EQ(StorageDirectories::cachesDirectory(), "/tmp/k");
    EXPECT_EQ(UserDefaults::standardFile(), "/tmp/c/Nolu/io.tavix.nolu.host.json");
  }
  // A relative or empty XDG value must be ignored in favour of the default under HOME, just like
  // an unset one.
  ScopedEnvironment relative("XDG_DATA_HOME", "relative/path");
  ScopedEnvironment empty("XDG_CACHE_HOME", "");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(StorageDirectories::configDirectory(), "/home/someone/.config");
  EXPECT_EQ(StorageDirectories::applicationSupportDirectory(), "/home/someone/.local/share");
  EXPECT_EQ(StorageDirectories::cachesDirectory(), "/home/someone/.cache");
}

TEST(UserDefaults, ValuesKeepTheirTypeAcrossARestart) {
  TempFolder folder;
  auto file = folder.path() / "Nolu" / "settings.json";
  {
    // Scoped so that this instance is destroyed before the file is reread.
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.object("relay.enabled"), std::nullopt);
    defaults.set("relay.enabled", true);
    defaults.set("count", 1);
    defaults.set("text", "1");
    defaults.set("when", 1733834096.5);
    EXPECT_TRUE(defaults.setJSON("relay.denied", R"({"BAgI": 1733834096.0})"));
    // Malformed JSON is rejected and no key is stored.
    EXPECT_FALSE(defaults.setJSON("relay.broken", "{"));
    defaults.set("gone", "soon");
    defaults.remove("gone");
  }
  UserDefaults reread(file);
  EXPECT_EQ(reread.boolean("relay.enabled"), true);
  // Typed getters give nullopt on a type mismatch rather than converting, while `object` returns
  // the JSON text of any value, as with "count" below.
  EXPECT_EQ(reread.boolean("count"), std::nullopt);  // 1 is a number, not a Boolean
  EXPECT_EQ(reread.boolean("text"), std::nullopt);
  EXPECT_EQ(reread.string("text"), "1");
  EXPECT_EQ(reread.string("count"), std::nullopt);
  EXPECT_EQ(reread.number("count"), 1.0);
  EXPECT_EQ(reread.number("when"), 1733834096.5);
  auto denied = reread.object("relay.denied");
  ASSERT_TRUE(denied);
  auto parsed = nlohmann::json::parse(*denied);
  ASSERT_TRUE(parsed.is_object());
  // A float that is a whole number must stay a float after the round trip.
  EXPECT_TRUE(parsed["BAgI"].is_number_float());
  EXPECT_EQ(reread.object("relay.broken"), std::nullopt);
  EXPECT_EQ(reread.object("count"), "1");
  EXPECT_EQ(reread.object("gone"), std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The settings file is expected to be readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The names in the folder that start with the file's name and ".unreadable-", with content.
std::map<std::string, std::string> asideCopies(const std::filesystem::path& file) {
  std::map<std::string, std::string> copies;
  std::string prefix = file.filename().string() + ".unreadable-";
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    std::string name = entry.path().filename().string();
    // Entries that are folders are recorded as "(folder)" so that a folder copy still counts.
    if (name.rfind(prefix, 0) == 0) copies[name] = entry.is_regular_file() ? readText(entry.path()) : "(folder)";
  }
  return copies;
}

TEST(UserDefaults, EveryUnreadableFileIsKeptAsideNotOverwritten) {
  TempFolder folder;
  auto file = folder.path() / "settings.json";
  // Broken JSON, an array, empty text and a bare string: none of them is an object.
  const std::string contents[] = {"{\"hostID\": broken", "[1, 2]", "", "\"text\""};
  for (const auto& content : contents) {
    brindlet::testing::writeFile(file, bytesOf(content));
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.object("hostID"), std::nullopt);
    defaults.set("hostID", "A");
    // Each pass must start empty, write, and read back its own value despite the bad file it
    // found.
    EXPECT_EQ(UserDefaults(file).string("hostID"), "A");
  }
  // One copy for each, none written over by the next.
  std::multiset<std::string> kept;
  for (const auto& [name, content] : asideCopies(file)) kept.insert(content);
  // Comparing contents as a multiset checks that each bad file has exactly one copy.
  EXPECT_EQ(kept, std::multiset<std::string>(std::begin(contents), std::end(contents)));
}

TEST(UserDefaults, AFileThatCannotBeReadIsKeptAsideToo) {
  TempFolder folder;
  auto file = folder.path() / "settings.json";
  // The settings path is a non-empty folder, so reading it fails instead of parsing.
  std::filesystem::create_directories(file / "inside");  // reading a folder fails
  UserDefaults defaults(file);
  defaults.set("launchAtLogin", true);
  EXPECT_EQ(UserDefaults(file).boolean("launchAtLogin"), true);
  // The set has replaced the folder with a file, and the folder was kept as one copy.
  EXPECT_EQ(asideCopies(file).size(), 1u);
}

TEST(AtomicFile, WritesReplaceWholeFilesAndExclusiveWritesDoNot) {
  TempFolder folder;
  auto file = folder.path() / "item";
  Bytes content;
  // Errors come back as errno values, with 0 for success.
  EXPECT_EQ(AtomicFile::read(file, content), ENOENT);
  EXPECT_EQ(AtomicFile::write(file, bytesOf("first"), 0600, true), 0);
  // The fourth argument makes the write exclusive, so an existing file yields EEXIST and keeps
  // "first".
  EXPECT_EQ(AtomicFile::write(file, bytesOf("second"), 0600, true), EEXIST);
  EXPECT_EQ(readText(file), "first");
  // A non-exclusive write replaces the file and applies the new mode 0640.
  EXPECT_EQ(AtomicFile::write(file, bytesOf("third"), 0640), 0);
  EXPECT_EQ(AtomicFile::read(file, content), 0);
  EXPECT_EQ(content, bytesOf("third"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  // A write into a missing folder fails and leaves nothing.
  EXPECT_EQ(AtomicFile::write(folder.path() / "missing" / "x", bytesOf("x"), 0600), ENOENT);
  // Folders get their mode even when they existed before.
  auto nested = folder.path() / "a" / "b";
  ASSERT_EQ(AtomicFile::makeFolder(nested, 0700), 0);
  ::chmod(nested.c_str(), 0755);
  // The second call finds the folder already there and must still reset 0755 to 0700.
  ASSERT_EQ(AtomicFile::makeFolder(nested, 0700), 0);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A path under a regular file gives ENOTDIR.
  EXPECT_EQ(AtomicFile::makeFolder(file / "sub", 0700), ENOTDIR);
  // A folder that is a link is used as it is: what it points to is not the host's to change.
  auto target = folder.path() / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(target, folder.path() / "linked");
  // The call succeeds on a link to a folder, and the target's 0755 mode is checked to be
  // unchanged.
  EXPECT_EQ(AtomicFile::makeFolder(folder.path() / "linked", 0700), 0);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::filesystem::create_symlink(file, folder.path() / "linked-file");
  // A link to a file is not a folder, so ENOTDIR.
  EXPECT_EQ(AtomicFile::makeFolder(folder.path() / "linked-file", 0700), ENOTDIR);
}

}  // namespace
}  // namespace brindlet::platform
