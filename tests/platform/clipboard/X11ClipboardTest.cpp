// The host's clipboard client against other X clients: a GTK program copying and pasting,
// an owner that never answers, and owners that answer slowly or wrongly.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "kit/support/SystemClock.h"
#include "platform/clipboard/OtherClient.h"
#include "platform/clipboard/X11Clipboard.h"

namespace brindlet::platform {
namespace {

using testing::GTKCopier;
using testing::runPaste;
using testing::ScriptedOwner;
using testing::SilentOwner;
using Status = ClipboardRead::Status;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    clipboard_ = X11Clipboard::open(io_.get_executor(), SystemClock::shared());
  }
  void TearDown() override {
    clipboard_.reset();
    work_.reset();
    thread_.join();
  }

  ClipboardRead read(const std::string& target, std::size_t maxBytes) {
    auto c = clipboard_;
    return asio::co_spawn(io_, c->read(target, maxBytes), asio::use_future).get();
  }

  // Waits (at most 5 s) until the change count is past `count`.
  bool countPasses(std::int64_t count) {
    for (int i = 0; i < 500 && clipboard_->changeCount() <= count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return clipboard_->changeCount() > count;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, TextCopiedInAnotherProgramIsCountedAndRead) {
  const std::int64_t before = clipboard_->changeCount();
  GTKCopier copier({"copy-text", "héllo wörld ✓"});
  ASSERT_TRUE(countPasses(before));
  ClipboardRead text = read("UTF8_STRING", 65535);
  ASSERT_EQ(text.status, Status::ok);
  EXPECT_EQ(text.data, bytesOf("héllo wörld ✓"));
  auto targets = asio::co_spawn(io_, clipboard_->targets(), asio::use_future).get();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  // A flavour the owner does not have.
  EXPECT_EQ(read("image/png", 1 << 20).status, Status::empty);
}

TEST_F(X11ClipboardTest, LargeTextOfAnotherProgramComesInStepsAndIsRefusedPastTheLimit) {
  GTKCopier copier({"copy-repeat", "x", "700000"});
  ClipboardRead whole = read("UTF8_STRING", 1 << 20);
  ASSERT_EQ(whole.status, Status::ok);
  EXPECT_EQ(whole.data, Bytes(700000, 'x'));
  ClipboardRead limited = read("UTF8_STRING", 65535);
  EXPECT_EQ(limited.status, Status::tooLarge);
  EXPECT_GT(limited.size, 65535u);
  EXPECT_TRUE(limited.data.empty());
  // The refused read leaves nothing behind that spoils the next one.
  ClipboardRead again = read("UTF8_STRING", 1 << 20);
  EXPECT_EQ(again.status, Status::ok);
  EXPECT_EQ(again.data.size(), 700000u);
}

TEST_F(X11ClipboardTest, WhatWeOwnIsPastedByAnotherProgramSmallAndLarge) {
  const std::int64_t before = clipboard_->changeCount();
  ASSERT_TRUE(clipboard_->own({{"UTF8_STRING", bytesOf("from the phone ✓")}}));
  EXPECT_EQ(clipboard_->changeCount(), before + 1);  // counted by own() itself
  EXPECT_EQ(runPaste("paste-text"), "text:18:from the phone ✓");
  EXPECT_EQ(clipboard_->changeCount(), before + 1);  // our own change is not counted twice

  std::string large(1'500'000, 'y');
  ASSERT_TRUE(clipboard_->own({{"UTF8_STRING", bytesOf(large)}}));
  EXPECT_EQ(runPaste("paste-text"), "text:1500000:" + large.substr(0, 64));
  // Read back without asking ourselves through the server.
  EXPECT_EQ(read("UTF8_STRING", 2'000'000).data.size(), large.size());
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersCostsATimeOutNotAHang) {
  const std::int64_t before = clipboard_->changeCount();
  SilentOwner owner;
  ASSERT_TRUE(countPasses(before));
  const auto started = std::chrono::steady_clock::now();
  ClipboardRead text = read("UTF8_STRING", 65535);
  EXPECT_EQ(text.status, Status::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Taking the clipboard back from it works.
  ASSERT_TRUE(clipboard_->own({{"UTF8_STRING", bytesOf("mine")}}));
  EXPECT_EQ(read("UTF8_STRING", 100).data, bytesOf("mine"));
}

// Another program takes the clipboard and we take it back before our event loop saw the
// notice of losing it: that late notice must not empty what we now offer.
TEST_F(X11ClipboardTest, ALateNoticeOfAnEarlierLossKeepsTheNewContent) {
  ASSERT_TRUE(clipboard_->own({{"UTF8_STRING", bytesOf("first")}}));
  std::promise<void> stalled, release;
  asio::post(io_, [&] {
    stalled.set_value();
    release.get_future().wait();
  });
  stalled.get_future().wait();
  {
    SilentOwner other;  // the server has queued its notice for us when this returns
    ASSERT_TRUE(clipboard_->own({{"UTF8_STRING", bytesOf("second ✓")}}));
  }
  release.set_value();
  EXPECT_EQ(runPaste("paste-text"), "text:10:second ✓");
  EXPECT_EQ(read("UTF8_STRING", 100).data, bytesOf("second ✓"));
}

TEST_F(X11ClipboardTest, AnOwnerLeavingIsAChange) {
  std::int64_t before = clipboard_->changeCount();
  {
    GTKCopier copier({"copy-text", "short-lived"});
    ASSERT_TRUE(countPasses(before));
    before = clipboard_->changeCount();
  }
  ASSERT_TRUE(countPasses(before));
  EXPECT_EQ(read("UTF8_STRING", 100).status, Status::empty);
}


// An owner that sends its text one byte a step, each step in time for the next, never
// finishes: the read ends at its own deadline all the same, and the clipboard is usable once
// another program takes it.
TEST_F(X11ClipboardTest, AnOwnerDrippingItsAnswerIsGivenUpAtTheReadsDeadline) {
  std::int64_t before = clipboard_->changeCount();
  auto owner = std::make_unique<ScriptedOwner>(
      std::map<std::string, ScriptedOwner::Answer>{{"UTF8_STRING", {"UTF8_STRING", 8, "", true}}});
  ASSERT_TRUE(countPasses(before));
  auto c = clipboard_;
  auto pending = asio::co_spawn(io_, c->read("UTF8_STRING", 65535), asio::use_future);
  if (pending.wait_for(X11Clipboard::readTimeout + std::chrono::seconds(3)) != std::future_status::ready) {
    io_.stop();  // the read would hold the loop for ever
    FAIL() << "the read did not end";
  }
  ClipboardRead dripped = pending.get();
  EXPECT_EQ(dripped.status, Status::timedOut);
  EXPECT_TRUE(dripped.data.empty());
  EXPECT_GE(owner->steps(), 3);  // it kept answering, each step within the step's wait

  before = clipboard_->changeCount();
  owner.reset();
  GTKCopier copier({"copy-text", "after the drip"});
  ASSERT_TRUE(countPasses(before));
  ClipboardRead text = read("UTF8_STRING", 65535);
  ASSERT_EQ(text.status, Status::ok);
  EXPECT_EQ(text.data, bytesOf("after the drip"));
}

// What an owner writes in answer to a request for UTF-8 text must be UTF-8 text in bytes: a
// list of atoms or the like is refused, not passed on as the clipboard's text.
TEST_F(X11ClipboardTest, AnswersOfAnotherTypeOrFormatAreNotTakenForTheContent) {
  struct Case {
    ScriptedOwner::Answer answer;
    Status status;
  };
  const std::string atoms("\x04\x00\x00\x00\x1f\x01\x00\x00\x20\x01\x00\x00\x21\x01\x00\x00", 16);
  const Case cases[] = {
      {{"UTF8_STRING", 8, "plain text"}, Status::ok},
      {{"ATOM", 32, atoms}, Status::malformed},
      {{"UTF8_STRING", 32, atoms}, Status::malformed},
      {{"STRING", 8, "latin text"}, Status::malformed},
      {{"INCR", 8, std::string("\x10\x00\x00\x00", 4)}, Status::malformed},
  };
  for (const Case& c : cases) {
    const std::int64_t before = clipboard_->changeCount();
    ScriptedOwner owner({{"UTF8_STRING", c.answer}});
    ASSERT_TRUE(countPasses(before));
    ClipboardRead answered = read("UTF8_STRING", 65535);
    EXPECT_EQ(answered.status, c.status) << c.answer.type << "/" << c.answer.format;
    if (c.status == Status::ok) {
      EXPECT_EQ(answered.data, bytesOf(c.answer.bytes));
    } else {
      EXPECT_TRUE(answered.data.empty());
    }
  }
}

}  // namespace
}  // namespace brindlet::platform
