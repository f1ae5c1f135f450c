// The coordinator's reply bodies (declared with the client in CoordinatorClient.h), apart
// from its requests so that they can be checked on their own: they are the part of the client
// that reads what the network sent.
#include "kit/relay/CoordinatorClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "kit/pairing/AuthCrypto.h"
#include "kit/relay/RelayHostName.h"

namespace brindlet {

using nlohmann::json;

RelayAdmission decodeTokenReply(ByteView body) {
  const CoordinatorError bad(CoordinatorError::Case::badResponse);
  json reply = json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object()) throw bad;
  auto token = reply.find("token");
  auto relays = reply.find("relays");
  auto expires = reply.find("expires_at");
  if (token == reply.end() || !token->is_string() || relays == reply.end() || !relays->is_array() ||
      expires == reply.end() || !expires->is_number_unsigned())
    throw bad;
  RelayAdmission admission;
  for (const auto& relay : *relays) {
    // The first few are all the host ever tries; the rest are not read.
    if (admission.relays.size() == maxRelaysPerReply) break;
    if (!relay.is_object()) throw bad;
    auto region = relay.find("region");
    auto host = relay.find("host");
    auto port = relay.find("port");
    if (region == relay.end() || !region->is_string() || host == relay.end() || !host->is_string() ||
        port == relay.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
      throw bad;
    if (!isRelayHostName(host->get_ref<const std::string&>())) throw bad;
    admission.relays.push_back(RelayCandidate{region->get<std::string>(), host->get<std::string>(),
                                              static_cast<std::uint16_t>(port->get<std::uint64_t>())});
  }
  auto decoded = AuthCrypto::base64URLDecode(token->get<std::string>());
  if (!decoded || decoded->empty()) throw bad;
  admission.token = std::move(*decoded);
  // A date past the clock's range (its nanoseconds end in the year 2262) is held as its last
  // second: made into nanoseconds as it is, it would overflow.
  const auto lastSecond = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::time_point::max().time_since_epoch());
  const std::uint64_t seconds =
      std::min<std::uint64_t>(expires->get<std::uint64_t>(), static_cast<std::uint64_t>(lastSecond.count()));
  admission.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  return admission;
}

std::string decodeEnrollReply(ByteView body) {
  json reply = json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object()) throw CoordinatorError(CoordinatorError::Case::badResponse);
  auto account = reply.find("account");
  if (account == reply.end() || !account->is_string()) throw CoordinatorError(CoordinatorError::Case::badResponse);
  return account->get<std::string>();
}

}  // namespace brindlet
