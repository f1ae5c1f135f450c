#include "host/capture/VideoSink.h"

#include <exception>

#include "host/HostLog.h"

namespace brindlet::host {

void VideoSink::send(const VideoFrame& frame, double latencyMs) {
  {
    std::lock_guard guard(lock_);
    if (stats_.waitingForKeyframe && !frame.isKeyframe) {
      ++stats_.framesDropped;
      return;
    }
  }
  bool ok = false;
  try {
    ok = connection_->sendVideo(frame);
  } catch (const std::exception& error) {
    // A frame that cannot be put on the wire (over the frame size limit) is lost like a
    // refused one; the stream goes on from the next key frame.
    encoderLog().error("video frame %llu not sent: %s", static_cast<unsigned long long>(frame.frameNumber),
                       error.what());
  }
  std::function<void()> requester;
  {
    std::lock_guard guard(lock_);
    if (ok) {
      if (frame.isKeyframe) stats_.waitingForKeyframe = false;
      ++stats_.framesSent;
      stats_.bytesSent += static_cast<int64_t>(frame.payload.size());
      stats_.lastLatencyMs = latencyMs;
    } else {
      ++stats_.framesDropped;
      stats_.waitingForKeyframe = true;
      requester = keyframeRequester_;
    }
  }
  if (requester) requester();
}

VideoSink::Stats VideoSink::stats() const {
  std::lock_guard guard(lock_);
  return stats_;
}

void VideoSink::setKeyframeRequester(std::function<void()> requester) {
  std::lock_guard guard(lock_);
  keyframeRequester_ = std::move(requester);
}

}  // namespace brindlet::host
