// What a relay and the coordinator send the host: one UDP datagram of the relay (a frame, and
// the join grant its payload may carry), the coordinator's token and enrolment replies, and a
// relay's host name from either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/relay/CoordinatorClient.h"
#include "kit/relay/RelayHostName.h"
#include "kit/relay/RelayJoinGrant.h"
#include "kit/relay/RelayWire.h"

namespace {

using namespace brindlet;

void frame(ByteView datagram) {
  try {
    RelayFrame decoded = RelayWire::decodeFrame(datagram);
    if (decoded.payload.size() > RelayWire::maxPayloadSize) __builtin_trap();
    // A frame that decodes is the datagram it came from.
    Bytes again = RelayWire::encodeFrame(decoded);
    if (!std::equal(again.begin(), again.end(), datagram.begin(), datagram.end())) __builtin_trap();
    if (auto code = decoded.errorCode()) {
      if (decoded.type != RelayPacketType::error || decoded.payload.empty()) __builtin_trap();
    }
    (void)RelayJoinGrant::parse(decoded.payload);
  } catch (const RelayFrameError&) {
  }
}

void coordinatorReplies(ByteView body) {
  try {
    RelayAdmission admission = decodeTokenReply(body);
    if (admission.token.empty() || admission.relays.size() > maxRelaysPerReply) __builtin_trap();
    for (const auto& relay : admission.relays) {
      if (!isRelayHostName(relay.host)) __builtin_trap();
    }
  } catch (const CoordinatorError& error) {
    if (error.kind() != CoordinatorError::Case::badResponse) __builtin_trap();
  }
  try {
    (void)decodeEnrollReply(body);
  } catch (const CoordinatorError& error) {
    if (error.kind() != CoordinatorError::Case::badResponse) __builtin_trap();
  }
}

void hostName(std::string_view text) {
  if (!isRelayHostName(text)) return;
  // What passes holds nothing a resolver would stop at or read as something else.
  if (text.empty() || text.size() > 254) __builtin_trap();
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == ':';
    if (!plain) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  frame(input);
  coordinatorReplies(input);
  hostName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
