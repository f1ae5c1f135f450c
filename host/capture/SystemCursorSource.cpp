/*
 * Turns the X server's cursor image into a poll result (a token, whether any pixel shows, and a
 * PNG shape with hotspot and size) and keeps the last result under `mutex_` until the image source
 * reports a change, a watch marks it stale, or there is none yet. `poll` and the watch's callback
 * share `latest_` and `stale_`; the callback only sets `stale_`, and the next `poll` reads the
 * image again. With no opener, or one that throws, `watch` returns at once and the sessions rely
 * on polling alone.
 */
#include "host/capture/SystemCursorSource.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "host/HostLog.h"
#include "platform/image/ImageCodec.h"
#include "platform/screen/CursorImage.h"
#include "platform/screen/PointerWatch.h"

namespace brindlet::host {

namespace {

constexpr std::uint64_t fnvPrime = 0x100000001b3ull;

}  // namespace

SystemCursorSource::SystemCursorSource(std::unique_ptr<platform::CursorImageSource> source, WatchOpener openWatch)
    : source_(std::move(source)), openWatch_(std::move(openWatch)) {}

SystemCursorSource::~SystemCursorSource() = default;

std::uint64_t SystemCursorSource::token(const platform::CursorImage& image) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.argb.data());
  // Each `argb` element is one 32-bit pixel, so `size() * 4` bytes are hashed, each XORed in and
  // then multiplied.
  for (std::size_t i = 0; i < image.argb.size() * 4; ++i) {
    hash ^= bytes[i];
    hash *= fnvPrime;
  }
  // Two images with identical pixels but a different hotspot or size still get different tokens.
  for (double value : {double(image.hotspotX), double(image.hotspotY), double(image.width), double(image.height)}) {
    hash ^= std::bit_cast<std::uint64_t>(value);
    hash *= fnvPrime;
  }
  return hash;
}

std::optional<CursorPoll> SystemCursorSource::pollOf(const platform::CursorImage& image,
                                                     std::optional<std::uint64_t> lastToken) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  CursorPoll poll;
  poll.token = token(image);
  poll.visible = std::any_of(image.argb.begin(), image.argb.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
  // An invisible cursor, or one whose token the caller already holds, skips the PNG encoding and
  // carries no shape.
  if (!poll.visible || lastToken == poll.token) return poll;
  auto png = platform::encodePNG(platform::RGBAImage{image.width, image.height, platform::straightRGBA(image)});
  // A failed encoding gives nothing rather than a poll without a shape.
  if (!png) return std::nullopt;
  poll.shape = CursorShapeData{std::move(*png), static_cast<float>(image.hotspotX), static_cast<float>(image.hotspotY),
                               static_cast<float>(image.width)};
  return poll;
}

asio::awaitable<std::optional<CursorPoll>> SystemCursorSource::poll(std::optional<std::uint64_t> lastToken) {
  std::optional<CursorPoll> result;
  {
    std::lock_guard guard(mutex_);
    // `std::exchange` clears `stale_` as it is read, so one watch notice causes exactly one
    // reread. `pollOf` gets no token here so that a visible cached poll always holds its shape.
    if (source_->changed() || std::exchange(stale_, false) || !latest_) {
      latest_.reset();
      // With no current image, or one smaller than 1x1, `latest_` stays empty, the poll returns
      // nothing, and the next poll tries again.
      if (auto image = source_->current()) latest_ = pollOf(*image, std::nullopt);
    }
    if (latest_) {
      // The shape the caller already has is not copied again.
      result = lastToken == latest_->token ? CursorPoll{latest_->token, latest_->visible, std::nullopt} : latest_;
    }
  }
  co_return result;
}

asio::awaitable<void> SystemCursorSource::watch(std::function<void(CursorChange)> changed) {
  std::unique_ptr<platform::PointerWatch> watch;
  try {
    if (openWatch_) watch = openWatch_();
  } catch (const std::exception& error) {
    sessionLog().error("the cursor is polled, it cannot be watched: %s", error.what());
  }
  if (!watch) co_return;
  // Built in a statement of its own (see base/Executor.h): a closure made inside the co_await
  // expression would be destroyed twice.
  std::function<void(platform::PointerNotice)> onNotice = [this, changed = std::move(changed)](
                                                              platform::PointerNotice notice) {
    // `stale_` is set before `changed` runs, so a poll that the callback triggers reads the new
    // image.
    if (notice.cursorChanged) {
      std::lock_guard guard(mutex_);
      stale_ = true;
    }
    changed(CursorChange{notice.moved, notice.cursorChanged});
  };
  co_await watch->run(std::move(onNotice));
}

}  // namespace brindlet::host
