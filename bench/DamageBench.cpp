// What a small change of the screen costs beside a change of the whole screen, through the
// host's own capture stream, pipeline (encoding ahead, as the host does) and Main 4:4:4
// encoder, at 1920x1080.
//
//   BM_SmallChangeCPU   a 144x144 square (1 % of the screen) changing 10 times a second for
//                       5 s, then the whole screen changing 10 times a second for 5 s, over a
//                       window of our own that covers the main display. Counters:
//                       small_cpu_percent and full_cpu_percent (of one core: the process's
//                       threads but the one that paints), small_fps and full_fps (frames out
//                       of the encoder) and ratio (small over full; the aim: at most 0.25).
// Needs an X server with MIT-SHM and DAMAGE: run it with the environment of
// scripts/test-services (scripts/test-services start DIR; . DIR/env).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "HostCaptureRig.h"
#include "host/capture/HEVCEncoder.h"
#include "platform/screen/DisplayConfiguration.h"
#include "platform/support/MemoryReturn.h"

using namespace brindlet;

namespace {

constexpr int width = 1920, height = 1080, square = 144;
constexpr auto period = std::chrono::seconds(5);
constexpr auto interval = std::chrono::milliseconds(100);

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

uint32_t mainDisplay() {
  for (const auto& d : platform::DisplayConfiguration::open()->activeDisplays()) {
    if (d.isMain) return d.id;
  }
  return 0;
}

// A window of our own over the main display showing pictures of coloured blocks, each drawn
// once into a pixmap of the server's: a change is one copy from a pixmap, so the server
// reports it as one change, however large.
class Canvas {
 public:
  static constexpr int pictures = 6;

  Canvas() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    uint32_t values[2] = {0, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c_, window_);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    for (int seed = 0; seed < pictures; ++seed) {
      xcb_pixmap_t pixmap = xcb_generate_id(c_);
      xcb_create_pixmap(c_, s->root_depth, pixmap, window_, width, height);
      draw(pixmap, seed);
      pixmaps_.push_back(pixmap);
    }
    paint(0, 0, width, height, 0);
  }
  ~Canvas() {
    for (xcb_pixmap_t pixmap : pixmaps_) xcb_free_pixmap(c_, pixmap);
    xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
  }

  // A rectangle of picture `seed`, shown in one request.
  void paint(int x, int y, int w, int h, int seed) {
    xcb_copy_area(c_, pixmaps_[size_t(seed % pictures)], window_, gc_, int16_t(x), int16_t(y), int16_t(x), int16_t(y),
                  uint16_t(w), uint16_t(h));
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  void draw(xcb_pixmap_t pixmap, int seed) {
    constexpr int band = 16;
    std::vector<uint32_t> rows(size_t(width) * band);
    for (int y = 0; y < height; y += band) {
      for (int r = 0; r < band; ++r) {
        for (int x = 0; x < width; ++x) {
          const int block = (x / 48 + (y + r) / 32 + seed) % 5;
          static const uint32_t colours[5] = {0xd01010, 0x1060e0, 0xf8f8f8, 0x20a040, 0x303030};
          uint32_t rgb = colours[block];
          if ((x + seed * 7) % 61 == 0 || (y + r + seed * 3) % 43 == 0) rgb = 0x101010;
          rows[size_t(r) * width + x] = rgb;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, width, band, 0, int16_t(y), 0, 24,
                    uint32_t(band * width * 4), reinterpret_cast<const uint8_t*>(rows.data()));
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::vector<xcb_pixmap_t> pixmaps_;
};

struct Cost {
  double cpuPercent = 0;
  double framesPerSecond = 0;
};

// The host's capture, pipeline and encoder while `change(i)` paints the i-th change, one each
// interval; the painting thread's own time is left out.
template <typename Change>
Cost measure(uint32_t displayID, Change change) {
  std::atomic<int> frames{0};
  auto encoder = host::HEVCEncoder::make(CodecProfile::hevcMain444, 16'000'000, [&](const host::EncoderOutput& o) {
    if (std::holds_alternative<host::EncoderOutput::Frame>(o.value)) ++frames;
  });
  testing::HostCaptureRig rig(displayID, width, height, encoder, Clock::seconds(0.15), true);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first frames and their refresh
  const int before = frames.load();
  const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double painting = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread painter([&] {
    auto next = start;
    for (int i = 1; std::chrono::steady_clock::now() - start < period; ++i) {
      change(i);
      next += interval;
      std::this_thread::sleep_until(next);
    }
    painting = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  });
  painter.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore - painting;
  return Cost{cpu / elapsed * 100, (frames.load() - before) / elapsed};
}

void BM_SmallChangeCPU(benchmark::State& state) {
  platform::returnLargeBlocksToTheSystem();
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: start scripts/test-services and source its env");
    return;
  }
  Canvas canvas;
  const uint32_t display = mainDisplay();
  Cost small, full;
  for (auto _ : state) {
    small = measure(display, [&](int i) { canvas.paint(600, 400, square, square, i % 5 + 1); });
    canvas.paint(0, 0, width, height, 0);
    full = measure(display, [&](int i) { canvas.paint(0, 0, width, height, i % 5 + 1); });
    state.SetIterationTime(2 * std::chrono::duration<double>(period).count());
  }
  state.counters["small_cpu_percent"] = small.cpuPercent;
  state.counters["full_cpu_percent"] = full.cpuPercent;
  state.counters["small_fps"] = small.framesPerSecond;
  state.counters["full_fps"] = full.framesPerSecond;
  state.counters["ratio"] = full.cpuPercent > 0 ? small.cpuPercent / full.cpuPercent : 0;
}
BENCHMARK(BM_SmallChangeCPU)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
