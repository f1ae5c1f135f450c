// Pruning the inbox: old transfer folders go, kept ones, recent ones, plain files and what is
// not the host's stay; room for a new transfer within the inbox's total and the disk's reserve.
// Naming: offered names made safe, short enough and distinct.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <unicode/unistr.h>

#include "host/control/HostInbox.h"
#include "platform/log/Log.h"

namespace brindlet::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

class HostInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox.root = fs::temp_directory_path() / ("inbox-test-" + std::to_string(getpid()));
    fs::remove_all(inbox.root);
    fs::create_directories(inbox.root);
  }
  void TearDown() override { fs::remove_all(inbox.root); }

  // An entry last modified `age` before `now`.
  void make(const std::string& name, seconds age, bool folder = true) {
    const fs::path path = inbox.root / name;
    if (folder) {
      fs::create_directories(path / "inside");
      std::ofstream(path / "inside" / "photo.jpg") << "x";
    } else {
      std::ofstream(path) << "x";
    }
    const auto when = system_clock::to_time_t(now - age);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  HostInbox inbox;
  const system_clock::time_point now = system_clock::from_time_t(2'000'000'000);
};

TEST_F(HostInboxTest, OldTransferFoldersGoAndEverythingElseStays) {
  const struct {
    std::string name;
    seconds age;
    bool folder;
    bool survives;
  } entries[] = {
      {"101", seconds(86'400), true, true},       // exactly a day: kept
      {"102", seconds(86'401), true, false},      // a second older: removed
      {"103", seconds(10 * 86'400), true, true},  // a kept transfer, whatever its age
      {"104", seconds(60), true, true},
      {"notes.txt", seconds(10 * 86'400), false, true},  // plain files are never removed
  };
  for (const auto& e : entries) make(e.name, e.age, e.folder);
  inbox.prune(86'400, now, {103});
  for (const auto& e : entries) EXPECT_EQ(fs::exists(inbox.root / e.name), e.survives) << e.name;
}

// Only folders the host made are ever removed: whatever else lies in the inbox stays, however
// old, and so does everything a link in it points to.
TEST_F(HostInboxTest, PruningTouchesOnlyTheHostsOwnTransferFolders) {
  const fs::path outside = inbox.root.parent_path() / (inbox.root.filename().string() + "-outside");
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "a.txt") << "x";
  make("12-2", seconds(2 * 86'400));    // a reused ID's folder: removed, but not what a link in it points to
  fs::create_directory_symlink(outside / "keep", inbox.root / "12-2" / "inside" / "link");
  make("Photos", seconds(2 * 86'400));  // not a transfer's name
  make("12-", seconds(2 * 86'400));
  make("-3", seconds(2 * 86'400));
  make("1.5", seconds(2 * 86'400));
  fs::create_directory_symlink(outside / "keep", inbox.root / "13");  // a transfer's name, but a link
  inbox.prune(86'400, now, {});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(inbox.root)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"-3", "1.5", "12-", "13", "Photos"}));
  EXPECT_TRUE(fs::exists(outside / "keep" / "a.txt"));
  fs::remove_all(outside);
}

// An inbox pointed somewhere else (at the user's downloads, say) is never pruned: the folders
// there are not the host's, whatever their names.
TEST_F(HostInboxTest, ALinkedInboxIsLeftAloneAndLogged) {
  const fs::path downloads = inbox.root / "Downloads";
  make("Downloads/2023", seconds(2 * 86'400));
  fs::permissions(downloads, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  HostInbox linked{inbox.root / "Inbox"};
  fs::create_directory_symlink(downloads, linked.root);
  int logged = 0;
  const auto previous = platform::setLogObserver([&](const platform::LogRecord& record) {
    if (record.message == "inbox " + linked.root.string() +
                              " is a symbolic link: files are not received into it and nothing in it is removed") {
      ++logged;
    }
  });
  linked.prune(86'400, now, {});
  EXPECT_FALSE(linked.open(true));
  platform::setLogObserver(previous);
  EXPECT_TRUE(fs::exists(downloads / "2023" / "inside" / "photo.jpg"));
  EXPECT_EQ(fs::status(downloads).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(logged, 2);
}

// Room for a new transfer: the oldest transfer folders leave while the inbox would hold more
// than its total, and an offer that would leave the disk below its reserve is refused with
// nothing removed. Folders "1", "2" and "3" hold 400 bytes each, oldest first.
TEST_F(HostInboxTest, RoomIsMadeOldestFirstWithinTheDisksReserve) {
  const struct {
    const char* what;
    std::uint64_t offered;
    std::uint64_t free;
    std::uint64_t reserve;
    bool fits;
    std::vector<std::string> left;
  } cases[] = {
      {"fits beside them all", 300, 10'000, 1'000, true, {"1", "2", "3"}},
      {"the oldest make room", 800, 10'000, 1'000, true, {"3"}},
      {"as large as the total: all go", 1'500, 10'000, 1'000, true, {}},
      {"the reserve stays free", 200, 1'200, 1'000, true, {"1", "2", "3"}},
      {"a byte into the reserve", 201, 1'200, 1'000, false, {"1", "2", "3"}},
      {"what leaves counts as free", 800, 1'000, 1'000, true, {"3"}},
      {"too little even so", 800, 999, 1'000, false, {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 1; i <= 3; ++i) {
      fs::create_directories(inbox.root / std::to_string(i));
      std::ofstream(inbox.root / std::to_string(i) / "f.bin") << std::string(400, 'x');
      const auto when = system_clock::to_time_t(now - seconds(100 - i));
      struct timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (inbox.root / std::to_string(i)).c_str(), times, 0), 0);
    }
    std::ofstream(inbox.root / "loose.bin") << std::string(5'000, 'x');  // not a transfer: never counted
    HostInbox limited = inbox;
    limited.maxTotalBytes = 1'500;
    limited.diskReserve = c.reserve;
    limited.freeSpace = [free = c.free] { return std::optional<std::uint64_t>(free); };
    const auto folder = limited.open(true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(limited.makeRoom(*folder, c.offered), c.fits);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(inbox.root)) {
      if (entry.is_directory()) left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    for (const auto& entry : fs::directory_iterator(inbox.root)) fs::remove_all(entry.path());
  }
}

TEST_F(HostInboxTest, AMissingInboxIsNoError) {
  HostInbox missing{inbox.root / "absent"};
  missing.prune(86'400, now, {});
  EXPECT_FALSE(fs::exists(missing.root));
}

std::string times(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// True when `text` is valid UTF-8 (it survives a round trip through ICU unchanged).
bool isValidUTF8(const std::string& text) {
  std::string back;
  icu::UnicodeString::fromUTF8(text).toUTF8String(back);
  return back == text;
}

TEST(FileNaming, SanitizedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"holiday.jpg", "holiday.jpg"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..\\..\\boot.ini", "_.._boot.ini"},
      {"C:\\Users\\ada\\notes.txt", "C:_Users_ada_notes.txt"},
      {"  .hidden  ", "hidden"},
      {". . .profile", "profile"},                       // dots and blanks in turn: never a hidden file
      {"\xC2\xA0report.pdf\xE2\x80\x83", "report.pdf"},  // no-break and em spaces
      {"...", "file"},
      {"", "file"},
      {"\x01\x02\x7f\t\n", "file"},
      {"a\tb\nc\rd\x1b.txt", "abcd.txt"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      {"/", "_"},
      {"bad\xFFutf8.txt", "bad\xEF\xBF\xBDutf8.txt"},  // malformed bytes become U+FFFD
      // Invisible format characters go: none reorders, hides or joins what is shown.
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"\u2066photo\u2069.jpg\u200E", "photo.jpg"},
      {"in\u200Bvoi\u200Cce\u2060\uFEFF.pdf", "invoice.pdf"},
      {"\u200B.bashrc", "bashrc"},
      {"a\u200Db.txt", "ab.txt"},
      {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},  // the joiner of one emoji stays
      {"\u2764\uFE0F\u200D\U0001F525.png", "\u2764\uFE0F\u200D\U0001F525.png"},
      // Characters drawn as slashes are separators too.
      {"etc\uFF0Fpasswd", "etc_passwd"},
      {"a\u2215b\u2044c\u29F8d", "a_b_c_d"},
      {"C:\uFF3CUsers\u2216x", "C:_Users_x"},
  };
  for (const auto& [offered, safe] : cases) EXPECT_EQ(sanitizedFileName(offered), safe) << offered;
}

TEST(FileNaming, LengthLimits) {
  const std::string family =
      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes, one grapheme
  const std::string japanese = ".\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // ".日本語", 10 bytes, 4 characters
  const struct {
    std::string name;
    std::string limited;
  } cases[] = {
      {"short.txt", "short.txt"},
      {times("a", 295) + ".jpeg", times("a", 195) + ".jpeg"},
      {times("\xC3\xA9", 150) + ".jpeg", times("\xC3\xA9", 97) + ".jpeg"},  // é is 2 bytes: 199, never half a one
      // A multi-byte extension takes off its bytes only, no further characters of the stem.
      {times("a", 195) + japanese, times("a", 190) + japanese},
      {"x" + times(family, 12) + ".png", "x" + times(family, 10) + ".png"},              // graphemes stay whole
      {times("a", 250) + "." + times("b", 20), times("a", 179) + "." + times("b", 20)},  // 20 bytes: kept
      {times("a", 250) + "." + times("b", 21), times("a", 200)},                         // 21 bytes: cut away
      {times("\xE6\x97\xA5", 70), times("\xE6\x97\xA5", 66)},
      {times(family, 20), times(family, 11)},
      // An extension too long to keep goes whole: no piece of it is left to pass for another.
      {times("a", 190) + "." + times("b", 30), times("a", 190)},
      {times("a", 192) + ".desktop" + times("A", 14), times("a", 192)},
      {times("a", 150) + ".desktop" + times("x", 60) + "." + times("b", 25), times("a", 150)},
      {times("a", 150) + ".tar" + times("b", 60), times("a", 150)},
      {times("a", 196) + ".tar.gz.b" + times("c", 30), times("a", 196) + ".tar"},  // cut on a dot: ".tar" is whole
  };
  for (const auto& c : cases) {
    const std::string limited = limitFileNameLength(c.name, 200);
    EXPECT_EQ(limited, c.limited) << c.name;
    EXPECT_LE(limited.size(), 200u);
    EXPECT_TRUE(isValidUTF8(limited));
  }
  // A budget too small for "file" and the extension gives the extension up.
  EXPECT_EQ(limitFileNameLength(times("\xE6\x97\xA5", 3) + ".txt", 6), times("\xE6\x97\xA5", 2));
  EXPECT_EQ(sanitizedFileName(times("a", 295) + ".jpeg"), times("a", 195) + ".jpeg");
}

TEST(FileNaming, UniqueNamesDifferBeyondCase) {
  const struct {
    std::vector<std::string> offered;
    std::vector<std::string> names;
  } cases[] = {
      {{"Report.pdf", "report.pdf", "Report.pdf"}, {"Report.pdf", "report 2.pdf", "Report 3.pdf"}},
      {{"notes", "NOTES", "notes"}, {"notes", "NOTES 2", "notes 3"}},
      {{"\xC3\x84rger.txt", "\xC3\xA4rger.txt"}, {"\xC3\x84rger.txt", "\xC3\xA4rger 2.txt"}},  // Ärger, ärger
      {{"a/b.txt", "a\\b.txt", "a_b.txt"}, {"a_b.txt", "a_b 2.txt", "a_b 3.txt"}},
      {{"", "...", "file"}, {"file", "file 2", "file 3"}},
      {{"photo.jpg", "photo.jpeg"}, {"photo.jpg", "photo.jpeg"}},
      {{times("a", 250) + ".txt", times("a", 260) + ".txt"}, {times("a", 196) + ".txt", times("a", 194) + " 2.txt"}},
      {{"a." + times("b", 198), "a." + times("b", 198)}, {"a." + times("b", 198), "a 2"}},
  };
  for (const auto& c : cases) {
    const auto names = uniqueFileNames(c.offered);
    EXPECT_EQ(names, c.names) << c.offered.front();
    for (const auto& name : names) EXPECT_LE(name.size(), 200u);
  }
}

}  // namespace
}  // namespace brindlet::host
