#pragma once
// The host's capture stream of the top-left width x height pixels of a display, handing each
// picture to a video pipeline over `encoder` as the session's frame handler does, with the
// pipeline's timer on a thread of its own. Stopped (capture, pipeline, thread) when destroyed.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>

#include "host/capture/VideoPipeline.h"
#include "kit/support/SystemClock.h"
#include "platform/screen/ScreenStream.h"
#include "platform/video/MediaClock.h"

namespace brindlet::testing {

class HostCaptureRig {
 public:
  HostCaptureRig(uint32_t displayID, int width, int height, std::shared_ptr<host::VideoEncoder> encoder,
                 Clock::Duration idleDelay, bool encodeAhead)
      : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    pipeline_ = host::VideoPipeline::make(std::move(encoder), idleDelay, io_.get_executor(), SystemClock::shared(),
                                          encodeAhead);
    platform::StreamConfiguration config;
    config.sourceRect = platform::ScreenRect{0, 0, double(width), double(height)};
    std::shared_ptr<host::VideoPipeline> pipeline = pipeline_;
    stream_.emplace(
        platform::ContentFilter::display(displayID), config,
        [pipeline, displayID](const platform::ScreenSample& s) {
          // The grab has just ended: its time on the raw clock, as the encoder reports.
          pipeline->submit(
              host::CapturedFrame{s.pixelBuffer, displayID, NormalizedRect::full, platform::monotonicRawNowNs()});
        },
        nullptr);
    stream_->startCapture();
  }
  ~HostCaptureRig() {
    stream_->stopCapture();
    pipeline_->stop();
    work_.reset();
    io_.stop();
    runner_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<host::VideoPipeline> pipeline_;
  std::optional<platform::ScreenStream> stream_;
};

}  // namespace brindlet::testing
