// Names of offered files as a device sends them, made safe for the inbox. The input is a list
// of names, one a line; its first byte also gives a length limit for the shortening alone.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/control/HostInbox.h"
#include "kit/protocol/WireReader.h"

namespace {

bool validUTF8(const std::string& text) {
  return brindlet::isValidUTF8(brindlet::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What every name the inbox takes must be: one plain, visible file name of at most 200 bytes.
void checkSafe(const std::string& name) {
  if (name.empty() || name.size() > 200 || !validUTF8(name)) __builtin_trap();
  if (name.front() == '.' || name == "." || name == "..") __builtin_trap();
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) __builtin_trap();
  }
}

std::string lowered(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> names;
  for (std::size_t start = 0; names.size() < 64;) {
    const std::size_t end = text.find('\n', start);
    names.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  for (const std::string& name : names) {
    const std::string safe = brindlet::host::sanitizedFileName(name);
    checkSafe(safe);
    // Shortening alone keeps whole characters within the limit (the callers' limits leave room
    // for "file" and a short extension).
    const std::size_t limit = 16 + data[0];
    const std::string shortened = brindlet::host::limitFileNameLength(name, limit);
    if (shortened.size() > limit || !validUTF8(shortened)) __builtin_trap();
  }

  const std::vector<std::string> unique = brindlet::host::uniqueFileNames(names);
  if (unique.size() != names.size()) __builtin_trap();
  std::set<std::string> seen;
  for (const std::string& name : unique) {
    checkSafe(name);
    if (!seen.insert(lowered(name)).second) __builtin_trap();
  }
  return 0;
}
