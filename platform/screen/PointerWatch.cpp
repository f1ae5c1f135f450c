#include "platform/screen/PointerWatch.h"

#include <sys/uio.h>

#include <cstring>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include "platform/screen/XCB.h"

namespace brindlet::platform {

namespace {

// XInput's two requests needed here, sent through xcb's generic request path (the XInput
// binding of xcb is not among the libraries this layer uses).
xcb_extension_t xinputExtension = {"XInputExtension", 0};
constexpr uint8_t xiSelectEvents = 46;
constexpr uint8_t xiQueryVersion = 47;
constexpr uint16_t xiAllDevices = 0;
constexpr uint16_t xiRawButtonPress = 15;
constexpr uint16_t xiRawButtonRelease = 16;
constexpr uint16_t xiRawMotion = 17;

struct QueryVersionRequest {
  uint8_t major = 0, minor = 0;  // filled in by xcb
  uint16_t length = 0;
  uint16_t majorVersion = 2, minorVersion = 2;
};

struct SelectEventsRequest {
  uint8_t major = 0, minor = 0;
  uint16_t length = 0;
  uint32_t window = 0;
  uint16_t maskCount = 1;
  uint16_t pad = 0;
  uint16_t deviceID = xiAllDevices;
  uint16_t maskLength = 1;  // in 4-byte units
  uint8_t mask[4] = {};
};

// Sends `body` (whose first four bytes xcb fills in) as XInput request `opcode`.
unsigned send(xcb_connection_t* c, void* body, size_t size, uint8_t opcode, bool hasReply) {
  iovec parts[3] = {};
  parts[2].iov_base = body;
  parts[2].iov_len = size;
  xcb_protocol_request_t request{1, &xinputExtension, opcode, static_cast<uint8_t>(hasReply ? 0 : 1)};
  return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request);
}

void setBit(uint8_t* mask, uint16_t bit) { mask[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }

// Lets go of a descriptor that xcb owns before the Asio object is destroyed.
struct DescriptorLoan {
  asio::posix::stream_descriptor& descriptor;
  ~DescriptorLoan() { descriptor.release(); }
};

}  // namespace

std::unique_ptr<PointerWatch> PointerWatch::open(const std::string& displayName) {
  auto connection = XConnection::open(displayName);
  xcb_connection_t* c = connection->get();
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) throw ScreenError("The X server has no XFIXES extension.");
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xinputExtension);
  if (!input || !input->present) throw ScreenError("The X server has no XInputExtension.");
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));

  // XInput 2 events go only to a client that has said which version it speaks.
  QueryVersionRequest query;
  xcb_generic_error_t* error = nullptr;
  void* version = xcb_wait_for_reply(c, send(c, &query, sizeof query, xiQueryVersion, true), &error);
  const bool spoken = version && !error && static_cast<const uint16_t*>(version)[4] >= 2;
  free(version);
  free(error);
  if (!spoken) throw ScreenError("The X server does not speak XInput 2.");

  SelectEventsRequest select;
  select.window = connection->root();
  for (uint16_t type : {xiRawButtonPress, xiRawButtonRelease, xiRawMotion}) setBit(select.mask, type);
  error = xcb_request_check(c, xcb_void_cookie_t{send(c, &select, sizeof select, xiSelectEvents, false)});
  if (error) {
    free(error);
    throw ScreenError("The X server refused XInput 2 raw events.");
  }
  xcb_xfixes_select_cursor_input(c, connection->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(c);

  auto watch = std::unique_ptr<PointerWatch>(new PointerWatch(std::move(connection)));
  watch->cursorEvent_ = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  watch->inputOpcode_ = input->major_opcode;
  return watch;
}

PointerWatch::~PointerWatch() = default;

PointerNotice PointerWatch::take() {
  PointerNotice notice;
  xcb_connection_t* c = connection_->get();
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
    const uint8_t type = e->response_type & 0x7F;
    if (type == cursorEvent_) {
      notice.cursorChanged = true;
    } else if (type == XCB_GE_GENERIC && reinterpret_cast<xcb_ge_generic_event_t*>(e)->extension == inputOpcode_) {
      notice.moved = true;  // only the raw pointer events were asked for
    }
    free(e);
  }
  return notice;
}

asio::awaitable<void> PointerWatch::run(std::function<void(PointerNotice)> notice) {
  // The descriptor stays the connection's: it is only waited on here, never closed.
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, connection_->fd());
  DescriptorLoan loan{descriptor};
  for (;;) {
    // What arrived before the wait (read along with a reply) is taken first.
    PointerNotice batch = take();
    if (connection_->failed()) co_return;
    if (batch.moved || batch.cursorChanged) notice(batch);
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
}

}  // namespace brindlet::platform
