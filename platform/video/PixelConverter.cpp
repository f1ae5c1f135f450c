#include "platform/video/PixelConverter.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/support/WorkerThread.h"
#include "platform/video/YCbCrConversion.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace brindlet::platform {
namespace {

void noFree(void*, uint8_t*) {}

SwsContext* makeContext(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags, int threads) {
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  av_opt_set_int(c, "srcw", sw, 0);
  av_opt_set_int(c, "srch", sh, 0);
  av_opt_set_int(c, "src_format", sf, 0);
  av_opt_set_int(c, "dstw", dw, 0);
  av_opt_set_int(c, "dsth", dh, 0);
  av_opt_set_int(c, "dst_format", df, 0);
  av_opt_set_int(c, "sws_flags", flags, 0);
  av_opt_set_int(c, "threads", threads > 0 ? threads : 1, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) {
    sws_freeContext(c);
    return nullptr;
  }
  return c;
}

}  // namespace

// Threads that each convert one band of every picture, made once with the converter: a
// picture's bands start together and the caller converts the first one itself.
class PixelConverter::BandWorkers {
 public:
  explicit BandWorkers(int helpers) {
    for (int band = 1; band <= helpers; ++band) {
      threads_.emplace_back([this, band](std::stop_token stop) { serve(band, stop); });
    }
  }
  // Each helper's stop ends its wait for the next picture.
  ~BandWorkers() { threads_.clear(); }

  // job(0) on the calling thread and job(band) on each helper; returns when all are done.
  void run(const std::function<void(int)>& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      pending_ = static_cast<int>(threads_.size());
      ++round_;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void serve(int band, const std::stop_token& stop) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!wake_.wait(lock, stop, [&] { return round_ != seen; })) return;
      seen = round_;
      const auto* job = job_;
      lock.unlock();
      (*job)(band);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t round_ = 0;
  int pending_ = 0;
  std::vector<WorkerThread> threads_;  // last: stopped before what they use goes
};

std::unique_ptr<PixelConverter> PixelConverter::toPlanar(int width, int height, PlanarFormat format, int threads) {
  if (width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<PixelConverter> p(new PixelConverter());
  p->srcWidth_ = p->dstWidth_ = width;
  p->srcHeight_ = p->dstHeight_ = height;
  p->planar_ = format;
  // Up to four bands of at least 256 rows: at 1920x1080 a band each on four threads takes
  // 0.65 ms against 1.2 ms on one (more bands were not measured to help).
  p->bands_ = std::clamp(std::min(threads, height / 256), 1, 4);
  if (p->bands_ > 1) p->workers_ = std::make_unique<BandWorkers>(p->bands_ - 1);
  return p;
}

std::unique_ptr<PixelConverter> PixelConverter::scaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                                                       int threads) {
  std::unique_ptr<PixelConverter> p(new PixelConverter());
  p->srcWidth_ = srcWidth;
  p->srcHeight_ = srcHeight;
  p->dstWidth_ = dstWidth;
  p->dstHeight_ = dstHeight;
  p->dstFormat_ = AV_PIX_FMT_BGR0;
  p->context_ =
      makeContext(srcWidth, srcHeight, AV_PIX_FMT_BGR0, dstWidth, dstHeight, AV_PIX_FMT_BGR0, SWS_AREA, threads);
  if (!p->context_) return nullptr;
  p->srcFrame_ = av_frame_alloc();
  p->dstFrame_ = av_frame_alloc();
  if (!p->srcFrame_ || !p->dstFrame_) return nullptr;
  return p;
}

PixelConverter::~PixelConverter() {
  av_frame_free(&srcFrame_);
  av_frame_free(&dstFrame_);
  sws_freeContext(context_);
}

bool PixelConverter::run(const uint8_t* src, int srcStride, uint8_t* const dstPlanes[4], const int dstStrides[4]) {
  // The frames borrow the caller's memory: their buffer references free nothing, so the
  // scaler neither copies the source nor allocates a destination.
  av_frame_unref(srcFrame_);
  av_frame_unref(dstFrame_);
  srcFrame_->format = AV_PIX_FMT_BGR0;
  srcFrame_->width = srcWidth_;
  srcFrame_->height = srcHeight_;
  srcFrame_->data[0] = const_cast<uint8_t*>(src);
  srcFrame_->linesize[0] = srcStride;
  srcFrame_->buf[0] = av_buffer_create(const_cast<uint8_t*>(src), static_cast<size_t>(srcStride) * srcHeight_, noFree,
                                       nullptr, AV_BUFFER_FLAG_READONLY);
  dstFrame_->format = dstFormat_;
  dstFrame_->width = dstWidth_;
  dstFrame_->height = dstHeight_;
  for (int i = 0; i < 4; ++i) {
    dstFrame_->data[i] = dstPlanes[i];
    dstFrame_->linesize[i] = dstStrides[i];
  }
  dstFrame_->buf[0] = av_buffer_create(dstPlanes[0], 1, noFree, nullptr, 0);
  if (!srcFrame_->buf[0] || !dstFrame_->buf[0]) return false;
  int rc = sws_scale_frame(context_, dstFrame_, srcFrame_);
  av_frame_unref(srcFrame_);
  av_frame_unref(dstFrame_);
  return rc >= 0;
}

bool PixelConverter::convert(const uint8_t* src, int srcStride, const PlanarPicture& dst) {
  if (!planar_) return false;
  const int width = srcWidth_, height = srcHeight_;
  const bool full = *planar_ == PlanarFormat::yuv444;
  // Even band edges, so that no chroma row is shared by two bands.
  const int bandRows = ((height + bands_ - 1) / bands_ + 1) & ~1;
  const std::function<void(int)> convertBand = [&](int band) {
    const int first = band * bandRows, end = std::min(height, first + bandRows);
    if (first >= end) return;
    if (full) {
      convertBGRXToYCbCr444(src, srcStride, width, first, end, dst);
    } else {
      convertBGRXToYCbCr420(src, srcStride, width, height, first, end, dst);
    }
  };
  if (workers_) {
    workers_->run(convertBand);
  } else {
    convertBand(0);
  }
  return true;
}

bool PixelConverter::convert(const uint8_t* src, int srcStride, const PlanarPicture& dst,
                             const std::vector<PixelRect>& region) {
  if (!planar_) return false;
  const int width = srcWidth_, height = srcHeight_;
  const bool full = *planar_ == PlanarFormat::yuv444;
  // Rectangles on the picture, widened to whole 2x2 blocks for 4:2:0.
  std::vector<PixelRect> rects;
  int64_t area = 0;
  for (const PixelRect& r : region) {
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    if (!full) {
      x0 &= ~1;
      y0 &= ~1;
      x1 = std::min(x1 + (x1 & 1), width);
      y1 = std::min(y1 + (y1 & 1), height);
    }
    if (x1 <= x0 || y1 <= y0) continue;
    rects.push_back(PixelRect{x0, y0, x1 - x0, y1 - y0});
    area += int64_t(x1 - x0) * (y1 - y0);
  }
  // Most of the picture: the whole of it, in bands on the threads.
  if (area * 2 > int64_t(width) * height) return convert(src, srcStride, dst);
  for (const PixelRect& r : rects) {
    const uint8_t* from = src + static_cast<ptrdiff_t>(r.y) * srcStride + static_cast<ptrdiff_t>(r.x) * 4;
    PlanarPicture to = dst;
    const int cx = full ? r.x : r.x / 2, cy = full ? r.y : r.y / 2;
    to.planes[0] += static_cast<ptrdiff_t>(r.y) * dst.strides[0] + r.x;
    for (int p = 1; p < 3; ++p) to.planes[p] += static_cast<ptrdiff_t>(cy) * dst.strides[p] + cx;
    if (full) {
      convertBGRXToYCbCr444(from, srcStride, r.width, 0, r.height, to);
    } else {
      // The rows below the rectangle count for the last row of an odd picture height.
      convertBGRXToYCbCr420(from, srcStride, r.width, height - r.y, 0, r.height, to);
    }
  }
  return true;
}

bool PixelConverter::scale(const uint8_t* src, int srcStride, PixelBuffer& dst) {
  if (dst.width() != dstWidth_ || dst.height() != dstHeight_) return false;
  uint8_t* planes[4] = {dst.baseAddress(), nullptr, nullptr, nullptr};
  int strides[4] = {dst.bytesPerRow(), 0, 0, 0};
  return run(src, srcStride, planes, strides);
}

}  // namespace brindlet::platform
