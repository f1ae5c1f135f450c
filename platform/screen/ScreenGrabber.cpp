/*
 * Captures a rectangle of one display from the X root window into shared-memory pixel buffers that
 * the server fills through MIT-SHM GetImage. configure turns the filter and settings into
 * geometry_ and picks the buffers: without scaling, buffers from a SharedMemoryPool are handed out
 * directly; with scaling, a one-buffer scratch pool is read and then scaled into a buffer of a
 * PixelBufferPool. grab records the changed rectangles in history_, reads back only the bands of
 * rows that changed since the picture a direct buffer last held, blacks out other processes'
 * windows when asked, and attaches the changes to the buffer it returns. SharedMemoryPool guards
 * its free list and its record of held pictures with a mutex, because a buffer's deleter gives it
 * back wherever its last reference is dropped.
 */
#include "platform/screen/ScreenGrabber.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/shm.h>

#include "platform/screen/WindowProcess.h"
#include "platform/screen/XCB.h"

namespace brindlet::platform {

// Pixel buffers in shared memory segments that the X server can write into. A buffer released
// while the pool lives goes back to it; one released later only leaves the segment (the
// server lets go of its side when the connection closes).
class SharedMemoryPool : public std::enable_shared_from_this<SharedMemoryPool> {
 public:
  // The buffer and the server-side id of the segment behind it; the id is what GetImage writes
  // into and what holding and setHolding are keyed on.
  struct Taken {
    PixelBufferRef buffer;
    xcb_shm_seg_t segment = 0;
  };

  // keep bounds only how many free segments are kept for reuse: more may exist while buffers are
  // out, and those returned beyond keep are released.
  SharedMemoryPool(XConnection& connection, int width, int height, size_t keep)
      : connection_(connection), width_(width), height_(height), keep_(keep) {}
  // Only free segments are released here; buffers still out find the pool gone through their weak
  // pointer and detach locally.
  ~SharedMemoryPool() {
    for (const Segment& s : free_) release(s, true);
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // The picture (stream, number) a segment holds: {0, 0} when not known.
  std::pair<uint64_t, uint64_t> holding(xcb_shm_seg_t segment) {
    std::lock_guard guard(lock_);
    auto found = holds_.find(segment);
    return found == holds_.end() ? std::pair<uint64_t, uint64_t>{0, 0} : found->second;
  }
  void setHolding(xcb_shm_seg_t segment, std::pair<uint64_t, uint64_t> picture) {
    std::lock_guard guard(lock_);
    holds_[segment] = picture;
  }

  // Reuses the most recently returned segment if there is one, else creates a new one; the deleter
  // holds only a weak pointer, so a buffer that outlives the pool does not keep it alive.
  Taken take() {
    Segment segment;
    {
      std::lock_guard guard(lock_);
      if (!free_.empty()) {
        segment = free_.back();
        free_.pop_back();
      }
    }
    if (!segment.address) segment = create();
    std::weak_ptr<SharedMemoryPool> pool = weak_from_this();
    auto keeper = std::shared_ptr<void>(segment.address, [pool, segment](void*) {
      if (auto owner = pool.lock()) {
        owner->giveBack(segment);
      } else {
        release(segment, false);
      }
    });
    // Rows are packed at four bytes a pixel, stride width * 4, the size create allocates.
    auto buffer = std::make_shared<PixelBuffer>(width_, height_, width_ * 4, segment.address, std::move(keeper));
    return Taken{std::move(buffer), segment.id};
  }

 private:
  struct Segment {
    uint8_t* address = nullptr;
    xcb_shm_seg_t id = 0;
    xcb_connection_t* connection = nullptr;
  };

  // Allocates a private System V segment of width * height * 4 bytes, maps it, and attaches it to
  // the server with a checked request so a refusal throws here; each failure path removes or
  // detaches what was set up before it.
  Segment create() {
    const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) throw ScreenError("shmget failed");
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      throw ScreenError("shmat failed");
    }
    xcb_connection_t* c = connection_.get();
    xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides have let go
    if (error) {
      free(error);
      shmdt(address);
      throw ScreenError("The X server cannot share memory with this process (MIT-SHM).");
    }
    return Segment{static_cast<uint8_t*>(address), seg, c};
  }

  // Keeps the segment while fewer than keep are free, else forgets what it held and releases it;
  // with keep 3 and four buffers out, the first three returned go to free_ and the fourth is
  // detached.
  void giveBack(const Segment& segment) {
    {
      std::lock_guard guard(lock_);
      if (free_.size() < keep_) {
        free_.push_back(segment);
        return;
      }
    }
    {
      std::lock_guard guard(lock_);
      holds_.erase(segment.id);
    }
    release(segment, true);
  }

  // detachFromServer is false once the pool is gone, so no request goes out through the pool's
  // connection.
  static void release(const Segment& segment, bool detachFromServer) {
    if (detachFromServer) xcb_shm_detach(segment.connection, segment.id);
    shmdt(segment.address);
  }

  XConnection& connection_;
  const int width_, height_;
  const size_t keep_;
  std::mutex lock_;
  std::vector<Segment> free_;
  // Segment id to the (stream, number) of the picture its memory last held, as set by grab; an
  // absent id reads as unknown.
  std::map<xcb_shm_seg_t, std::pair<uint64_t, uint64_t>> holds_;
};

namespace {

// Turns the filter's display and the optional source rectangle (by default the display's width and
// height) into a pixel rectangle on the root window plus the output size, throwing when the
// display is missing or the result does not fit.
ScreenGrabber::Geometry resolve(XConnection& c, const ContentFilter& filter, const StreamConfiguration& config) {
  std::vector<ScreenDisplay> displays = readActiveDisplays(c);
  auto d =
      std::find_if(displays.begin(), displays.end(), [&](const ScreenDisplay& s) { return s.id == filter.displayID; });
  if (d == displays.end())
    throw ScreenError("Display " + std::to_string(filter.displayID) + " is not on the X screen.");
  ScreenRect r = config.sourceRect.value_or(ScreenRect{0, 0, d->width, d->height});
  auto clampTo = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
  // Edges within a thousandth of a pixel of a whole pixel are that pixel (rectangles often come
  // from 32-bit fractions of the display).
  constexpr double slack = 1e-3;
  // Slack moves nearly whole edges onto the whole pixel: x 9.9995 starts at 10, not 9, and a right
  // edge of 110.0005 ends at 110, not 111; clamping keeps the start inside the display and makes
  // the rectangle at least one pixel wide and high.
  double x0 = clampTo(std::floor(r.x + slack), 0, d->pixelWidth - 1.0);
  double y0 = clampTo(std::floor(r.y + slack), 0, d->pixelHeight - 1.0);
  double x1 = clampTo(std::ceil(r.x + r.width - slack), x0 + 1, d->pixelWidth);
  double y1 = clampTo(std::ceil(r.y + r.height - slack), y0 + 1, d->pixelHeight);
  ScreenGrabber::Geometry g;
  g.x = d->rootX + static_cast<int>(x0);
  g.y = d->rootY + static_cast<int>(y0);
  g.width = static_cast<int>(x1 - x0);
  g.height = static_cast<int>(y1 - y0);
  const xcb_screen_t* s = c.screen();
  // The display's placement on the root can still put the rectangle off the X screen; such a
  // rectangle is refused rather than read.
  if (g.x < 0 || g.y < 0 || g.x + g.width > s->width_in_pixels || g.y + g.height > s->height_in_pixels) {
    throw ScreenError("Display " + std::to_string(filter.displayID) + " lies outside the X screen.");
  }
  // A configured size of zero or less means the captured size, hence no scaling; the 8192 limit
  // applies to the output size only.
  g.outWidth = config.width > 0 ? config.width : g.width;
  g.outHeight = config.height > 0 ? config.height : g.height;
  if (g.outWidth > 8192 || g.outHeight > 8192) throw ScreenError("The capture size is too large.");
  return g;
}

}  // namespace

ScreenGrabber::ScreenGrabber(XConnection& connection) : connection_(connection) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection.get(), &xcb_shm_id);
  if (!shm || !shm->present) throw ScreenError("The X server lacks the MIT-SHM extension.");
}

ScreenGrabber::~ScreenGrabber() = default;

// New state is built in locals and members are assigned only after the last throw, so a failure in
// resolve or in finding a scaler leaves the previous configuration in place.
void ScreenGrabber::configure(const ContentFilter& filter, const StreamConfiguration& configuration) {
  Geometry g = resolve(connection_, filter, configuration);
  // keep is queueDepth (at least 1) plus 2, so queueDepth 3 keeps five buffers; the scratch pool
  // keeps one, since its buffer is let go at the end of grab.
  const size_t keep = static_cast<size_t>(std::max(configuration.queueDepth, 1)) + 2;
  const bool scaling = g.outWidth != g.width || g.outHeight != g.height;
  std::shared_ptr<SharedMemoryPool> direct = direct_, scratch = scratch_;
  std::unique_ptr<PixelConverter> scaler;
  std::shared_ptr<PixelBufferPool> scaled = scaled_;
  if (scaling) {
    // A pool whose size still matches is kept, so its segments are reused instead of attached
    // again.
    if (!scratch || scratch->width() != g.width || scratch->height() != g.height) {
      scratch = std::make_shared<SharedMemoryPool>(connection_, g.width, g.height, 1);
    }
    scaler = PixelConverter::scaler(g.width, g.height, g.outWidth, g.outHeight, 2);
    if (!scaler) throw ScreenError("The capture size cannot be scaled.");
    if (!scaled || scaled->width() != g.outWidth || scaled->height() != g.outHeight) {
      scaled = PixelBufferPool::make(g.outWidth, g.outHeight, keep);
    }
    direct.reset();
  } else {
    if (!direct || direct->width() != g.width || direct->height() != g.height) {
      direct = std::make_shared<SharedMemoryPool>(connection_, g.width, g.height, keep);
    }
    scratch.reset();
    scaled.reset();
  }
  geometry_ = g;
  history_.reset();  // the pictures kept in the buffers are no base for the new settings
  filter_ = filter;
  configuration_ = configuration;
  direct_ = std::move(direct);
  scratch_ = std::move(scratch);
  scaler_ = std::move(scaler);
  scaled_ = std::move(scaled);
}

// Has the server write rows [firstRow, firstRow + rows) of the captured rectangle into the segment
// at byte offset firstRow * stride, so a band lands where it belongs in the whole picture; waits
// for the reply and returns false on any error.
bool ScreenGrabber::read(uint32_t segment, int stride, int firstRow, int rows) {
  xcb_connection_t* c = connection_.get();
  const Geometry& g = geometry_;
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, connection_.root(), static_cast<int16_t>(g.x), static_cast<int16_t>(g.y + firstRow),
                        static_cast<uint16_t>(g.width), static_cast<uint16_t>(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment, static_cast<uint32_t>(firstRow) * static_cast<uint32_t>(stride)),
      &error));
  if (error || !reply) {
    free(error);
    return false;
  }
  return true;
}

PixelBufferRef ScreenGrabber::grab(const std::vector<PixelRect>* changed) {
  const Geometry& g = geometry_;
  const PixelRect whole{0, 0, g.outWidth, g.outHeight};
  // Scaled or masked pictures are made whole each time, and so counted as changed all over.
  const bool partial = direct_ && !filter_.onlyIncludedApplications;
  // A null changed list, or any picture that is not partial, records the whole output rectangle as
  // changed.
  std::shared_ptr<const PictureChanges> changes =
      history_.next(partial && changed ? *changed : std::vector<PixelRect>{whole});
  SharedMemoryPool::Taken target = (direct_ ? direct_ : scratch_)->take();
  // A buffer of the captured size is read again only in the bands of rows that changed since
  // the picture it holds: the server writes them in place, rows being whole in both.
  std::optional<std::vector<PixelRect>> stale;
  if (partial) {
    // since gives the rectangles changed after the picture the segment holds, or nothing, in which
    // case the whole height is read below.
    const auto [stream, number] = direct_->holding(target.segment);
    stale = changes->since(stream, number);
    direct_->setHolding(target.segment, {0, 0});  // not known while it is being read
  }
  std::vector<std::pair<int, int>> bands;  // [first, end) rows, in order, apart
  if (stale) {
    // Sorting by top edge and then merging overlapping or touching ranges gives disjoint bands:
    // [10,20), [15,30) and [30,35) become [10,35), while [40,50) stays apart; clamped ranges that
    // end up empty are dropped.
    std::sort(stale->begin(), stale->end(), [](const PixelRect& a, const PixelRect& b) { return a.y < b.y; });
    for (const PixelRect& r : *stale) {
      const int first = std::clamp(r.y, 0, g.height), end = std::clamp(r.y + r.height, 0, g.height);
      if (first >= end) continue;
      if (!bands.empty() && first <= bands.back().second) {
        bands.back().second = std::max(bands.back().second, end);
      } else {
        bands.emplace_back(first, end);
      }
    }
  } else {
    bands.emplace_back(0, g.height);
  }
  const int stride = target.buffer->bytesPerRow();
  for (const auto& [first, end] : bands) {
    // On a failed read null is returned and the buffer goes back with its holding still unknown.
    if (!read(target.segment, stride, first, end - first)) return nullptr;
  }
  if (partial) direct_->setHolding(target.segment, {changes->stream(), changes->number()});
  if (filter_.onlyIncludedApplications) maskToApplications(target.buffer->baseAddress(), stride);
  // Without a scaler the captured buffer itself is returned; otherwise the scratch buffer is
  // scaled into a buffer from scaled_ and goes back to its pool when target leaves scope.
  if (!scaler_) {
    target.buffer->setChanges(std::move(changes));
    return std::move(target.buffer);
  }
  PixelBufferRef out = scaled_->take();
  if (!scaler_->scale(target.buffer->baseAddress(), stride, *out)) return nullptr;
  out->setChanges(std::move(changes));
  return out;
}

// Blacks out what does not belong to the included processes' windows: every top-level
// window is painted, bottom to top, as included (the frame of an included client, or a
// window that itself names an included process) or not.
void ScreenGrabber::maskToApplications(uint8_t* pixels, int stride) {
  const Geometry& g = geometry_;
  xcb_connection_t* c = connection_.get();
  auto includes = [&](int32_t pid) {
    return std::find(filter_.includedProcessIDs.begin(), filter_.includedProcessIDs.end(), pid) !=
           filter_.includedProcessIDs.end();
  };
  std::vector<uint32_t> includedFrames;
  for (const ShareableWindow& w : listClientWindows(connection_, true)) {
    if (includes(w.pid)) includedFrames.push_back(w.frameID);
  }
  // One byte a captured pixel, 0 meaning black out; starting all zero blacks out whatever no
  // included window covers.
  mask_.assign(static_cast<size_t>(g.width) * g.height, 0);
  XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
  if (tree) {
    xcb_window_t* children = xcb_query_tree_children(tree.value);
    int count = xcb_query_tree_children_length(tree.value);
    // A top-level window that is no client's frame (a menu, a tooltip) counts by its own process.
    std::vector<uint32_t> others;
    for (int i = 0; i < count; ++i) {
      if (std::find(includedFrames.begin(), includedFrames.end(), children[i]) == includedFrames.end()) {
        others.push_back(children[i]);
      }
    }
    // The process ids of all non-frame windows are fetched in one call, indexed in step with
    // others.
    const std::vector<int32_t> otherPIDs = windowProcessIDs(connection_, others);
    // The X server lists children bottom to top, so each window overwrites the mask beneath it
    // either way: an excluded window above an included one blacks out where they overlap.
    for (int i = 0; i < count; ++i) {
      XReply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
      // Unmapped and input-only windows show nothing, so they leave the mask as it is.
      if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        continue;
      XReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr));
      if (!geo) continue;
      bool included = std::find(includedFrames.begin(), includedFrames.end(), children[i]) != includedFrames.end();
      if (!included) {
        auto other = std::find(others.begin(), others.end(), children[i]);
        // A child not in includedFrames was put in others, so the index is within otherPIDs.
        included = includes(otherPIDs[static_cast<size_t>(other - others.begin())]);
      }
      const int border = geo->border_width;
      // Root coordinates less the capture origin, clamped to the picture, borders included: a
      // window at x 100, width 200, border 2, in a capture starting at x 150 covers columns 0 up
      // to 154, exclusive.
      int x0 = std::max(geo->x - g.x, 0);
      int y0 = std::max(geo->y - g.y, 0);
      int x1 = std::min(geo->x + geo->width + 2 * border - g.x, g.width);
      int y1 = std::min(geo->y + geo->height + 2 * border - g.y, g.height);
      for (int y = y0; y < y1; ++y) {
        if (x1 > x0) std::memset(&mask_[static_cast<size_t>(y) * g.width + x0], included ? 1 : 0, x1 - x0);
      }
    }
  }
  // Each pixel is four bytes, so one 32-bit store blacks it out where the mask is 0.
  for (int y = 0; y < g.height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * stride);
    const uint8_t* m = &mask_[static_cast<size_t>(y) * g.width];
    for (int x = 0; x < g.width; ++x) {
      if (!m[x]) row[x] = 0;
    }
  }
}

}  // namespace brindlet::platform
