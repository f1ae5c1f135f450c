#include "platform/video/PixelBuffer.h"

#include <atomic>
#include <stdexcept>

namespace brindlet::platform {

PixelBuffer::PixelBuffer(int width, int height, int bytesPerRow)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow > 0 ? bytesPerRow : width * bytesPerPixel) {
  if (width <= 0 || height <= 0 || bytesPerRow_ < width * bytesPerPixel) {
    throw std::invalid_argument("PixelBuffer: invalid size");
  }
  storage_.resize(static_cast<size_t>(bytesPerRow_) * static_cast<size_t>(height));
  data_ = storage_.data();
}

PixelBuffer::PixelBuffer(int width, int height, int bytesPerRow, uint8_t* memory, std::shared_ptr<void> keeper)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow > 0 ? bytesPerRow : width * bytesPerPixel),
      data_(memory),
      keeper_(std::move(keeper)) {
  if (width <= 0 || height <= 0 || bytesPerRow_ < width * bytesPerPixel || !memory) {
    throw std::invalid_argument("PixelBuffer: invalid size");
  }
}

std::optional<std::vector<PixelRect>> PictureChanges::since(uint64_t stream, uint64_t number) const {
  if (number == 0 || stream != stream_ || number > number_ || number_ - number > recent_.size()) return std::nullopt;
  std::vector<PixelRect> changed;
  for (size_t i = 0; i < number_ - number; ++i) changed.insert(changed.end(), recent_[i].begin(), recent_[i].end());
  return changed;
}

void PictureChangeHistory::reset() {
  // Stream numbers are unique in the process, so records of two streams never mix.
  static std::atomic<uint64_t> streams{0};
  stream_ = ++streams;
  number_ = 0;
  recent_.clear();
}

std::shared_ptr<const PictureChanges> PictureChangeHistory::next(std::vector<PixelRect> changed) {
  recent_.push_front(std::move(changed));
  if (recent_.size() > depth) recent_.pop_back();
  return std::make_shared<const PictureChanges>(stream_, ++number_, recent_);
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, size_t keep) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, keep));
}

PixelBufferRef PixelBufferPool::take() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard guard(lock_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<PixelBuffer>(width_, height_);
  buffer->setChanges(nullptr);  // a new picture, of unknown relation to the last one here
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  return PixelBufferRef(buffer.release(), [pool](PixelBuffer* b) {
    if (auto owner = pool.lock()) {
      owner->giveBack(b);
    } else {
      delete b;
    }
  });
}

void PixelBufferPool::giveBack(PixelBuffer* buffer) {
  std::unique_ptr<PixelBuffer> owned(buffer);
  std::lock_guard guard(lock_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

}  // namespace brindlet::platform
