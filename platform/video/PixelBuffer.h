#pragma once
// A picture in memory: 32-bit pixels laid out B, G, R, X (the fourth byte is not alpha and
// may be 0, as the X server leaves it). Buffers are shared by reference; a pool recycles
// their memory so a stream of full-screen frames does not allocate each time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brindlet::platform {

class PixelBufferPool;

// A rectangle of pixels of a picture.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Where a picture of a stream differs from the stream's earlier pictures. Each picture has a
// number in its stream; the record keeps, for the last few pictures, the rectangles in which
// each differs from the one before it. Whoever keeps something made from an earlier picture
// of the same stream brings it up to date by redoing only those rectangles.
class PictureChanges {
 public:
  PictureChanges(uint64_t stream, uint64_t number, std::deque<std::vector<PixelRect>> recent)
      : stream_(stream), number_(number), recent_(std::move(recent)) {}
  uint64_t stream() const { return stream_; }
  uint64_t number() const { return number_; }
  // The rectangles in which this picture may differ from picture `number` of `stream`
  // (empty when it is this picture); nothing when that is not known (another stream, a
  // picture too old or not earlier).
  std::optional<std::vector<PixelRect>> since(uint64_t stream, uint64_t number) const;

 private:
  uint64_t stream_;
  uint64_t number_;
  std::deque<std::vector<PixelRect>> recent_;  // [0]: between this picture and the one before
};

// Numbers a stream's pictures and makes their change records. A reset starts a new stream:
// nothing made from an earlier picture is taken as a base any more.
class PictureChangeHistory {
 public:
  static constexpr size_t depth = 8;
  PictureChangeHistory() { reset(); }
  void reset();
  // The record of the next picture, which differs from the one before in `changed`.
  std::shared_ptr<const PictureChanges> next(std::vector<PixelRect> changed);

 private:
  uint64_t stream_ = 0;
  uint64_t number_ = 0;
  std::deque<std::vector<PixelRect>> recent_;
};

class PixelBuffer {
 public:
  static constexpr int bytesPerPixel = 4;

  // A buffer of its own memory; rows start every `bytesPerRow` bytes (at least width * 4).
  PixelBuffer(int width, int height, int bytesPerRow = 0);
  // A buffer over memory that `keeper` keeps alive (shared memory, for instance).
  PixelBuffer(int width, int height, int bytesPerRow, uint8_t* memory, std::shared_ptr<void> keeper);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  uint8_t* baseAddress() { return data_; }
  const uint8_t* baseAddress() const { return data_; }
  uint8_t* row(int y) { return data_ + static_cast<size_t>(y) * bytesPerRow_; }
  const uint8_t* row(int y) const { return data_ + static_cast<size_t>(y) * bytesPerRow_; }
  size_t byteCount() const { return static_cast<size_t>(bytesPerRow_) * static_cast<size_t>(height_); }
  // How this picture differs from earlier ones of its stream; nothing when not known.
  const std::shared_ptr<const PictureChanges>& changes() const { return changes_; }
  void setChanges(std::shared_ptr<const PictureChanges> changes) { changes_ = std::move(changes); }

 private:
  friend class PixelBufferPool;
  int width_;
  int height_;
  int bytesPerRow_;
  std::vector<uint8_t> storage_;
  uint8_t* data_ = nullptr;
  std::shared_ptr<void> keeper_;
  std::shared_ptr<const PictureChanges> changes_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out buffers of one size; a buffer released by every holder goes back to the pool.
// The pool may be destroyed while buffers are still held: they are then simply freed.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> make(int width, int height, size_t keep = 4);
  PixelBufferRef take();
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  PixelBufferPool(int width, int height, size_t keep) : width_(width), height_(height), keep_(keep) {}
  void giveBack(PixelBuffer* buffer);

  int width_;
  int height_;
  size_t keep_;
  std::mutex lock_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace brindlet::platform
