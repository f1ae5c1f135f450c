// A paired device that floods the host with one kind of request: the built host program serves
// one session (video off) while the device sends that request as fast as its connection takes
// it for a bounded time, then a ping. The reference is the same session left idle for the
// same time, in the same run. Each kind runs against a host of its own, so that its peak is
// its own.
// Counters, for each kind and for the idle session: peak_mb (the host's peak resident memory),
// cpu_s (processor time from the start of the flood until the ping after it was answered),
// answer_s (from the end of the flood until that answer), term_s (from SIGTERM until the host
// has ended; 15 when it had not, and was killed), sent (requests sent), and beside the idle
// session peak_ratio and cpu_ratio.
// FLOOD_SECONDS sets the flood's length (3 s when unset).
// Needs the test services (scripts/test-services start DIR; . DIR/env); runs
// build/host/brindlet-host in fresh home folders and stops each at the end.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "HostUnderBench.h"
#include "control/LargePictures.h"

using namespace brindlet;
using namespace brindlet::testing;
using namespace std::chrono_literals;

namespace {

// One line of /proc/PID/status, in MB.
double statusMB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// User and system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double floodSeconds() {
  const char* given = std::getenv("FLOOD_SECONDS");
  return given ? std::max(0.5, std::atof(given)) : 3.0;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Installed apps of the host's own: one with a small icon, one whose icon declares 67
// megapixels, and one that starts and ends without a window.
void installApps(const HostHome& home) {
  const auto applications = home.dataFolder / "applications";
  const auto icons = home.root() / "icons";
  std::filesystem::create_directories(icons);
  const Bytes small = blackPNG(64, 64), huge = blackPNG(8192, 8192);
  std::ofstream(icons / "small.png", std::ios::binary).write(reinterpret_cast<const char*>(small.data()), small.size());
  std::ofstream(icons / "huge.png", std::ios::binary).write(reinterpret_cast<const char*>(huge.data()), huge.size());
  auto entry = [](const std::string& name, const std::string& more) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + more;
  };
  writeFile(applications / "org.example.Small.desktop",
            entry("Small", "Exec=/bin/true\nIcon=" + (icons / "small.png").string() + "\n"));
  writeFile(applications / "org.example.Huge.desktop",
            entry("Huge", "Exec=/bin/true\nIcon=" + (icons / "huge.png").string() + "\n"));
  writeFile(applications / "org.example.Quick.desktop", entry("Quick", "Exec=/bin/true\n"));
}

// The n-th request of each kind; none for the idle session.
using Request = std::function<std::optional<Message>(std::uint64_t n)>;

struct Kind {
  const char* name;
  Request request;
};

const Kind kinds[] = {
    {"idle", [](std::uint64_t) -> std::optional<Message> { return std::nullopt; }},
    {"installed_apps", [](std::uint64_t) -> std::optional<Message> { return msg::RequestInstalledApps{}; }},
    {"icons",
     [](std::uint64_t) -> std::optional<Message> {
       return msg::RequestAppIcons{{"org.example.Huge.desktop", "org.example.Small.desktop"}};
     }},
    {"launches",
     [](std::uint64_t) -> std::optional<Message> { return msg::LaunchApp{"org.example.Quick.desktop", false}; }},
    {"menu_actions", [](std::uint64_t n) -> std::optional<Message> { return msg::WatchActions{n % 2 == 0}; }},
    {"audio",
     [](std::uint64_t n) -> std::optional<Message> { return msg::SetAudio{n % 2 ? AudioMode::off : AudioMode::both}; }},
    {"app_list_updates", [](std::uint64_t n) -> std::optional<Message> { return msg::SetAppListUpdates{n % 2 == 0}; }},
    {"window_lists",
     [](std::uint64_t n) -> std::optional<Message> {
       return msg::WindowThumbnails{true, {std::uint32_t(n % 64 + 1), std::uint32_t(n % 7 + 100)}};
     }},
};

struct Figures {
  double peakMB = 0, cpu = 0, answer = 0, term = 0;
  std::uint64_t sent = 0;
};

Figures flood(const Kind& kind, benchmark::State& state) {
  Figures figures;
  HostUnderBench host(std::string("flood-") + kind.name, installApps);
  if (!host.listening()) {
    state.SkipWithError("the host did not start listening");
    return figures;
  }
  auto device = host.connectDevice();
  if (!device) {
    state.SkipWithError("the device was not let in");
    return figures;
  }
  device->send(msg::SetVideoEnabled{false});
  device->hello();
  if (!device->waitFor<msg::HelloAck>(15s)) {
    state.SkipWithError("the hello was not answered");
    return figures;
  }
  std::this_thread::sleep_for(500ms);
  const pid_t pid = host.process().pid();
  const double cpuBefore = cpuSeconds(pid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(floodSeconds());
  // In bursts of 50 a millisecond at most: the device's own queue stays small when the host
  // holds it back.
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 50; ++i) {
      auto message = kind.request(figures.sent);
      if (!message) break;
      device->send(*message);
      ++figures.sent;
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto flooded = std::chrono::steady_clock::now();
  const std::uint64_t mark = 0x5EED0000 + figures.sent;
  device->send(msg::Ping{mark});
  auto answered = device->waitFor([mark](const Message& m) { return m.is<msg::Pong>() && m.as<msg::Pong>()->value == mark; },
                                  60s);
  figures.answer = std::chrono::duration<double>(std::chrono::steady_clock::now() - flooded).count();
  if (!answered) figures.answer = 60;
  figures.cpu = cpuSeconds(pid) - cpuBefore;
  figures.peakMB = statusMB(pid, "VmHWM");

  const auto terminating = std::chrono::steady_clock::now();
  host.process().signal(SIGTERM);
  const bool ended = host.process().waitForExit(15s).has_value();
  figures.term = ended ? std::chrono::duration<double>(std::chrono::steady_clock::now() - terminating).count() : 15;
  device->close();
  if (!ended) host.process().stop(1s);
  return figures;
}

}  // namespace

static void BM_RequestFlood(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: start scripts/test-services and source its env");
    return;
  }
  for (auto _ : state) {
    Figures idle;
    for (const Kind& kind : kinds) {
      Figures f = flood(kind, state);
      if (state.error_occurred()) return;
      const std::string name = kind.name;
      if (name == "idle") idle = f;
      state.counters[name + "_peak_mb"] = f.peakMB;
      state.counters[name + "_cpu_s"] = f.cpu;
      state.counters[name + "_answer_s"] = f.answer;
      state.counters[name + "_term_s"] = f.term;
      if (name == "idle") continue;
      state.counters[name + "_sent"] = double(f.sent);
      state.counters[name + "_peak_ratio"] = f.peakMB / idle.peakMB;
      state.counters[name + "_cpu_ratio"] = f.cpu / std::max(idle.cpu, 0.01);
    }
  }
}
BENCHMARK(BM_RequestFlood)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
