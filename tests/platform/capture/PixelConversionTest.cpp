// B,G,R,X to Y'CbCr: the BT.709 limited-range values of known colours, chroma as the mean of
// each 2x2 block, odd sizes, and bands on several threads giving the same picture as one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/video/PixelConverter.h"

using namespace brindlet::platform;

namespace {

uint32_t bgrx(int r, int g, int b) { return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16; }

struct YCbCr {
  double y, cb, cr;
};

// The BT.709 limited-range formula, in floating point.
YCbCr reference(double r, double g, double b) {
  const double ey = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  return {16 + 219 * ey, 128 + 224 * ((b / 255 - ey) / 1.8556), 128 + 224 * ((r / 255 - ey) / 1.5748)};
}

// Planes with a guard band after each, to catch writes past the picture.
struct Planes {
  static constexpr uint8_t guard = 0xA5;
  int width, height, chromaWidth, chromaHeight;
  std::vector<uint8_t> data[3];

  Planes(int w, int h, PlanarFormat format)
      : width(w),
        height(h),
        chromaWidth(format == PlanarFormat::yuv444 ? w : (w + 1) / 2),
        chromaHeight(format == PlanarFormat::yuv444 ? h : (h + 1) / 2) {
    data[0].assign(size_t(stride(0)) * height + 64, guard);
    for (int p = 1; p < 3; ++p) data[p].assign(size_t(stride(p)) * chromaHeight + 64, guard);
  }
  int stride(int plane) const { return (plane == 0 ? width : chromaWidth) + 16; }
  PlanarPicture picture() {
    PlanarPicture out;
    for (int p = 0; p < 3; ++p) {
      out.planes[p] = data[p].data();
      out.strides[p] = stride(p);
    }
    return out;
  }
  uint8_t at(int plane, int x, int y) const { return data[plane][size_t(y) * stride(plane) + x]; }
  bool guardsIntact() const {
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? width : chromaWidth, h = p == 0 ? height : chromaHeight;
      for (int y = 0; y < h; ++y) {
        for (int x = w; x < stride(p); ++x) {
          if (at(p, x, y) != guard) return false;
        }
      }
      for (size_t i = size_t(stride(p)) * h; i < data[p].size(); ++i) {
        if (data[p][i] != guard) return false;
      }
    }
    return true;
  }
};

void convert(const std::vector<uint32_t>& pixels, int w, int h, PlanarFormat format, int threads, Planes& out) {
  auto converter = PixelConverter::toPlanar(w, h, format, threads);
  ASSERT_TRUE(converter);
  ASSERT_TRUE(converter->convert(reinterpret_cast<const uint8_t*>(pixels.data()), w * 4, out.picture()));
}

TEST(PixelConversion, KnownColoursGetTheirLimitedRangeValues) {
  const int colours[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 64, 200}};
  for (auto format : {PlanarFormat::yuv420, PlanarFormat::yuv444}) {
    for (const auto& c : colours) {
      std::vector<uint32_t> pixels(4 * 4, bgrx(c[0], c[1], c[2]));
      Planes out(4, 4, format);
      convert(pixels, 4, 4, format, 1, out);
      const YCbCr want = reference(c[0], c[1], c[2]);
      SCOPED_TRACE(testing::Message() << "rgb " << c[0] << "," << c[1] << "," << c[2]);
      EXPECT_LE(std::abs(out.at(0, 3, 3) - want.y), 0.51);
      EXPECT_LE(std::abs(out.at(1, 1, 1) - want.cb), 0.51);
      EXPECT_LE(std::abs(out.at(2, 1, 1) - want.cr), 0.51);
    }
  }
}

TEST(PixelConversion, ChromaOfAFourTwoZeroPictureIsTheMeanOfEachBlock) {
  // A 3x3 picture: the first block is half red, half blue; the last column and row pair
  // with themselves.
  const uint32_t red = bgrx(255, 0, 0), blue = bgrx(0, 0, 255), grey = bgrx(100, 100, 100);
  std::vector<uint32_t> pixels = {red, red, grey, blue, blue, grey, grey, grey, red};
  Planes out(3, 3, PlanarFormat::yuv420);
  convert(pixels, 3, 3, PlanarFormat::yuv420, 1, out);
  const YCbCr mixed = reference(127.5, 0, 127.5), greyValue = reference(100, 100, 100), redValue = reference(255, 0, 0);
  const struct {
    int x, y;
    YCbCr want;
  } blocks[] = {{0, 0, mixed}, {1, 0, greyValue}, {0, 1, greyValue}, {1, 1, redValue}};
  for (const auto& b : blocks) {
    EXPECT_LE(std::abs(out.at(1, b.x, b.y) - b.want.cb), 0.51) << b.x << "," << b.y;
    EXPECT_LE(std::abs(out.at(2, b.x, b.y) - b.want.cr), 0.51) << b.x << "," << b.y;
  }
  EXPECT_LE(std::abs(out.at(0, 2, 2) - redValue.y), 0.51);
  EXPECT_TRUE(out.guardsIntact());
}

TEST(PixelConversion, BandsOnSeveralThreadsGiveTheSamePicture) {
  std::mt19937 random(7);
  for (auto format : {PlanarFormat::yuv420, PlanarFormat::yuv444}) {
    for (int h : {600, 1025}) {  // two bands, and four ending on an odd row
      const int w = 322;
      std::vector<uint32_t> pixels(size_t(w) * h);
      for (auto& p : pixels) p = random() & 0xffffff;
      Planes one(w, h, format), several(w, h, format);
      convert(pixels, w, h, format, 1, one);
      convert(pixels, w, h, format, 4, several);
      for (int p = 0; p < 3; ++p) EXPECT_EQ(one.data[p], several.data[p]) << "plane " << p << " height " << h;
      EXPECT_TRUE(several.guardsIntact());
    }
  }
}

}  // namespace

// Converting only the changed rectangles of a picture into the planes of the picture before it
// gives the planes of a whole conversion, at odd sizes and places too, and writes nothing
// outside the planes.
TEST(PixelConversion, ConvertingOnlyChangedRectanglesGivesTheWholeConversion) {
  std::mt19937 random(7);
  const struct {
    int w, h;
    std::vector<PixelRect> changed;
  } cases[] = {
      {64, 48, {{0, 0, 1, 1}}},
      {37, 23, {{36, 22, 1, 1}, {3, 5, 7, 9}}},
      {37, 23, {{-4, -4, 10, 10}, {30, 20, 20, 20}}},  // reaching past the picture
      {40, 30, {{5, 5, 10, 10}, {8, 8, 10, 10}}},      // overlapping
      {40, 30, {{0, 11, 40, 1}, {19, 0, 1, 30}}},      // a row and a column
      {40, 30, {{0, 0, 40, 30}, {1, 1, 2, 2}}},        // the whole picture
  };
  for (PlanarFormat format : {PlanarFormat::yuv444, PlanarFormat::yuv420}) {
    for (const auto& c : cases) {
      std::vector<uint32_t> pixels(size_t(c.w) * c.h);
      for (uint32_t& p : pixels) p = random() & 0xFFFFFF;
      Planes kept(c.w, c.h, format), whole(c.w, c.h, format);
      convert(pixels, c.w, c.h, format, 1, kept);
      for (const PixelRect& r : c.changed) {
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, c.h); ++y) {
          for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, c.w); ++x)
            pixels[size_t(y) * c.w + x] = random() & 0xFFFFFF;
        }
      }
      auto converter = PixelConverter::toPlanar(c.w, c.h, format, 1);
      ASSERT_TRUE(
          converter->convert(reinterpret_cast<const uint8_t*>(pixels.data()), c.w * 4, kept.picture(), c.changed));
      convert(pixels, c.w, c.h, format, 1, whole);
      for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(kept.data[p], whole.data[p])
            << c.w << "x" << c.h << " plane " << p << " 4:4:4 " << (format == PlanarFormat::yuv444);
      }
      EXPECT_TRUE(kept.guardsIntact());
    }
  }
}

// A picture's change record answers from an earlier picture of its stream, within its depth,
// and from nothing else.
TEST(PixelConversion, ChangeRecordsAnswerOnlyForRecentPicturesOfTheirStream) {
  PictureChangeHistory history, other;
  const PixelRect a{0, 0, 1, 1}, b{2, 2, 3, 3}, c{5, 0, 1, 4};
  auto first = history.next({a});
  auto second = history.next({b});
  auto third = history.next({c});
  const uint64_t stream = third->stream();
  EXPECT_EQ(third->since(stream, 3), std::vector<PixelRect>{});
  EXPECT_EQ(third->since(stream, 2), (std::vector<PixelRect>{c}));
  EXPECT_EQ(third->since(stream, 1), (std::vector<PixelRect>{c, b}));
  EXPECT_EQ(third->since(stream, 4), std::nullopt);  // a later picture
  EXPECT_EQ(third->since(stream, 0), std::nullopt);  // no picture
  EXPECT_EQ(third->since(other.next({a})->stream(), 2), std::nullopt);
  for (size_t i = 0; i < PictureChangeHistory::depth; ++i) history.next({a});
  auto late = history.next({a});
  EXPECT_EQ(late->since(stream, 3), std::nullopt);  // older than the record keeps
  EXPECT_TRUE(late->since(stream, late->number() - PictureChangeHistory::depth).has_value());
  history.reset();
  EXPECT_NE(history.next({a})->stream(), stream);
}
