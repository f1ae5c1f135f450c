/*
 * Decides whether a relay host text may reach the resolver: it passes as a DNS-style name or as an
 * IPv6 address that asio can parse.
 */
#include "kit/relay/RelayHostName.h"

#include <string>

#include <asio/ip/address_v6.hpp>

namespace brindlet {

namespace {

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A trailing dot is dropped before the 253-byte check. The loop runs one step past the end so the
// last label is checked too; "a..b", "-a.b" and a 64-byte label all fail.
bool isDNSName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const std::size_t length = i - labelStart;
      if (length == 0 || length > 63) return false;
      if (name[labelStart] == '-' || name[i - 1] == '-') return false;
      labelStart = i + 1;
    } else if (!isLabelCharacter(name[i])) {
      return false;
    }
  }
  return true;
}

// Only hex digits, colons and dots reach asio, so a "%" zone never does.
bool isIPv6Address(std::string_view text) {
  if (text.find(':') == std::string_view::npos || text.size() > 45) return false;
  for (char c : text) {
    const bool allowed =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!allowed) return false;
  }
  asio::error_code error;
  (void)asio::ip::make_address_v6(std::string(text), error);
  return !error;
}

}  // namespace

bool isRelayHostName(std::string_view host) { return isDNSName(host) || isIPv6Address(host); }

}  // namespace brindlet
