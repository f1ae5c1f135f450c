// What a still screen costs the host while a device streams it: the whole host program, with
// its panel shown (the test services have no tray, so the panel is a window of its own, on the
// streamed display) and one device connected, left alone.
//
//   BM_StillScreen   the host at rest with no device (the reference), then the same program
//                    with the device streaming, each measured over 60 s after a settle of 5 s.
//                    Counters: cpu_percent (of one core, all threads, user and system),
//                    reference_cpu_percent, ratio (streaming over reference), frames_per_second
//                    (video frames the device received) and wakeups_per_second (context
//                    switches of all the host's threads), each also for the reference where it
//                    applies. The aim: cpu_percent under 0.3 and no frames.
// Needs the test services (scripts/test-services start DIR; . DIR/env).
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <thread>

#include "HostUnderBench.h"
#include "ProcessUsage.h"
#include "platform/storage/UserDefaults.h"

using namespace brindlet;
using namespace brindlet::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto settle = 5s;
constexpr auto span = 60s;

struct Usage {
  double cpuPercent = 0;
  double wakeupsPerSecond = 0;
};

Usage measure(pid_t pid, std::chrono::seconds length) {
  const double cpu = cpuSeconds(pid), woken = contextSwitches(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Usage{(cpuSeconds(pid) - cpu) / elapsed * 100, (contextSwitches(pid) - woken) / elapsed};
}

void finishedGuide(const HostHome& home) {
  // At rest the host shows its panel only (an open guide reads the grants every second).
  platform::UserDefaults(home.settingsFile()).set("onboardingCompleted", true);
}

bool servicesRunning(benchmark::State& state) {
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  state.SkipWithError("needs the test services: scripts/test-services start DIR; . DIR/env");
  return false;
}

void BM_StillScreen(benchmark::State& state) {
  if (!servicesRunning(state)) return;
  for (auto _ : state) {
    Usage reference;
    {
      HostUnderBench host("bench-still-reference", finishedGuide);
      if (!host.listening()) {
        state.SkipWithError("the reference host did not start listening");
        return;
      }
      std::this_thread::sleep_for(settle);
      reference = measure(host.process().pid(), span);
      host.process().stop();
    }
    HostUnderBench host("bench-still", finishedGuide);
    if (!host.listening()) {
      state.SkipWithError("the host did not start listening");
      return;
    }
    auto device = host.connectDevice();
    if (!device) {
      state.SkipWithError("the device was not let in");
      return;
    }
    device->hello();
    if (!device->waitForPicture([](const ReceivedPicture&) { return true; }, 15s)) {
      state.SkipWithError("no video arrived");
      return;
    }
    std::this_thread::sleep_for(settle);
    const std::uint64_t frames = device->framesReceived();
    const Usage streaming = measure(host.process().pid(), span);
    const double frameRate =
        static_cast<double>(device->framesReceived() - frames) / std::chrono::duration<double>(span).count();
    device->close();
    host.process().stop();

    state.counters["cpu_percent"] = streaming.cpuPercent;
    state.counters["reference_cpu_percent"] = reference.cpuPercent;
    state.counters["ratio"] = reference.cpuPercent > 0 ? streaming.cpuPercent / reference.cpuPercent : 0;
    state.counters["frames_per_second"] = frameRate;
    state.counters["wakeups_per_second"] = streaming.wakeupsPerSecond;
    state.counters["reference_wakeups_per_second"] = reference.wakeupsPerSecond;
    state.SetIterationTime(std::chrono::duration<double>(2 * span).count());
  }
}
BENCHMARK(BM_StillScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
