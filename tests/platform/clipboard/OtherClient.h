#pragma once
// Test helper: other X clients of the clipboard. A GTK 3 program (gtk_clipboard.py beside
// this file) copies and pastes as desktop programs do; SilentOwner takes the clipboard and
// never answers a request; ScriptedOwner answers as it is told, however wrongly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace brindlet::testing {

inline std::string clipboardScript() { return std::string(BRINDLET_TEST_SOURCE_DIR) + "/gtk_clipboard.py"; }

// Runs the GTK program with `arguments` to its end and gives what it printed.
inline std::string runPaste(const std::string& arguments) {
  std::string command = "timeout 20 /usr/bin/python3 " + clipboardScript() + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// The GTK program holding the clipboard until this object goes.
class GTKCopier {
 public:
  explicit GTKCopier(std::vector<std::string> arguments) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<std::string> all{"/usr/bin/python3", clipboardScript()};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {};
    const bool ready = fgets(line, sizeof line, out) && std::strncmp(line, "ready", 5) == 0;
    fclose(out);
    if (!ready) throw std::runtime_error("the GTK program did not take the clipboard");
  }
  ~GTKCopier() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  GTKCopier(const GTKCopier&) = delete;
  GTKCopier& operator=(const GTKCopier&) = delete;

 private:
  pid_t pid_ = -1;
};

// Owns CLIPBOARD and never reads its events, so it never answers.
class SilentOwner {
 public:
  SilentOwner() {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(c_, window_, atom->atom, XCB_CURRENT_TIME);
    free(atom);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~SilentOwner() { xcb_disconnect(c_); }
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};


// Owns CLIPBOARD and answers each request from its table (target name to the type, format
// and bytes it writes, whatever was asked), or, for a target marked `drip`, with an INCR
// transfer that never ends: one byte a step, each step `dripEvery` after the reader took the
// last. Targets not in the table are refused. Runs its own thread until destroyed.
class ScriptedOwner {
 public:
  struct Answer {
    std::string type;  // "UTF8_STRING", "ATOM" ...
    int format = 8;
    std::string bytes;
    bool drip = false;
  };

  explicit ScriptedOwner(std::map<std::string, Answer> answers,
                         std::chrono::milliseconds dripEvery = std::chrono::milliseconds(300))
      : dripEvery_(dripEvery) {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    incr_ = atom("INCR");
    for (auto& [target, answer] : answers) answers_[atom(target)] = Prepared{atom(answer.type), answer};
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  ScriptedOwner(const ScriptedOwner&) = delete;
  ScriptedOwner& operator=(const ScriptedOwner&) = delete;

  // Steps of INCR transfers written so far.
  int steps() const { return steps_.load(); }

 private:
  struct Prepared {
    xcb_atom_t type;
    Answer answer;
  };
  struct Drip {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::chrono::steady_clock::time_point due;
    bool waiting;  // for the reader to take the last step
  };

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
  }

  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }

  void answer(const xcb_selection_request_event_t& request) {
    auto it = answers_.find(request.target);
    if (it == answers_.end()) return notify(request, XCB_ATOM_NONE);
    const Answer& a = it->second.answer;
    if (a.drip) {
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
      const uint32_t announced = 16;  // a small text, it says
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1, &announced);
      drips_.push_back(Drip{request.requestor, request.property, it->second.type, {}, true});
    } else {
      const uint32_t units = uint32_t(a.bytes.size() / (a.format / 8));
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, it->second.type,
                          uint8_t(a.format), units, a.bytes.data());
    }
    notify(request, request.property);
  }

  void run() {
    while (!stop_) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        const uint8_t type = event->response_type & 0x7F;
        if (type == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        } else if (type == XCB_PROPERTY_NOTIFY) {
          const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
          for (Drip& drip : drips_) {
            if (p->state == XCB_PROPERTY_DELETE && drip.requestor == p->window && drip.property == p->atom &&
                drip.waiting) {
              drip.waiting = false;
              drip.due = std::chrono::steady_clock::now() + dripEvery_;
            }
          }
        }
        free(event);
      }
      const auto now = std::chrono::steady_clock::now();
      for (Drip& drip : drips_) {
        if (drip.waiting || now < drip.due) continue;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, drip.requestor, drip.property, drip.type, 8, 1, "x");
        drip.waiting = true;
        ++steps_;
      }
      xcb_flush(c_);
      pollfd descriptor{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&descriptor, 1, 10);
    }
  }

  std::chrono::milliseconds dripEvery_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, incr_ = 0;
  std::map<xcb_atom_t, Prepared> answers_;
  std::vector<Drip> drips_;
  std::atomic<bool> stop_{false};
  std::atomic<int> steps_{0};
  std::thread thread_;
};

}  // namespace brindlet::testing
