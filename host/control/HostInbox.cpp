#include "host/control/HostInbox.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "host/HostLog.h"
#include "platform/storage/StorageDirectories.h"

namespace brindlet::host {

std::filesystem::path HostInbox::defaultRoot() {
  return platform::StorageDirectories::cachesDirectory() / "io.tavix.nolu.host" / "Inbox";
}

namespace {

// A folder name a transfer gets: its ID in decimal, and "-" and a count when the ID was used
// before.
bool isTransferFolderName(std::string_view name) {
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.size() <= 10 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return digits(name);
  return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// The transfer folders of the inbox: folders of this user (never links) with a transfer's name.
std::vector<platform::Folder::Entry> transferFolders(const platform::Folder& inbox) {
  std::vector<platform::Folder::Entry> entries;
  inbox.list(entries);
  std::erase_if(entries, [](const platform::Folder::Entry& entry) {
    return !entry.isFolder || !entry.ownedByUser || !isTransferFolderName(entry.name);
  });
  return entries;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::unique_ptr<platform::Folder> HostInbox::open(bool create) const {
  int error = 0;
  // Received files are the user's own: no other user of this computer reads them.
  auto folder = create ? platform::Folder::make(root, 0700, error) : platform::Folder::open(root, error);
  if (!folder && error == ELOOP) {
    sessionLog().error("inbox %s is a symbolic link: files are not received into it and nothing in it is removed",
                       root.c_str());
  }
  return folder;
}

void HostInbox::prune(double maxAgeSeconds, std::chrono::system_clock::time_point now,
                      const std::set<std::uint64_t>& keeping) const {
  std::set<std::string> kept;
  for (std::uint64_t id : keeping) kept.insert(std::to_string(id));
  const auto folder = open(false);
  if (!folder) return;
  for (const auto& entry : transferFolders(*folder)) {
    if (kept.count(entry.name)) continue;
    if (std::chrono::duration<double>(now - entry.modified).count() > maxAgeSeconds) {
      folder->removeChild(entry.name);  // a failed removal is left for next time
    }
  }
}

bool HostInbox::makeRoom(const platform::Folder& folder, std::uint64_t bytes) const {
  auto transfers = transferFolders(folder);
  std::sort(transfers.begin(), transfers.end(), [](const auto& a, const auto& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  std::vector<std::uint64_t> sizes;
  std::uint64_t held = 0;
  for (const auto& entry : transfers) {
    sizes.push_back(folder.childBytes(entry.name));
    held = saturatingAdd(held, sizes.back());
  }
  // The oldest go first, until the new transfer fits beside the rest.
  std::size_t leaving = 0;
  std::uint64_t freed = 0;
  while (leaving < transfers.size() && saturatingAdd(held - std::min(held, freed), bytes) > maxTotalBytes) {
    freed += sizes[leaving++];
  }
  const std::optional<std::uint64_t> available = freeSpace ? freeSpace() : folder.availableBytes();
  if (available && saturatingAdd(*available, freed) < saturatingAdd(bytes, diskReserve)) return false;
  for (std::size_t i = 0; i < leaving; ++i) folder.removeChild(transfers[i].name);
  return true;
}

namespace {

// The longest name a transfer folder holds, in UTF-8 bytes.
constexpr std::size_t maxNameBytes = 200;
// An extension this long or longer counts as part of the stem, and is lost whole when the
// name is cut.
constexpr std::size_t maxExtensionBytes = 21;

icu::UnicodeString fromUTF8(std::string_view text) {
  // Malformed sequences become U+FFFD, so everything made from this is valid UTF-8.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The text after the last ".", when there is some and the dot does not start the name.
std::string_view pathExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The longest prefix of `text` (valid UTF-8) of at most `maxBytes` bytes that ends between two
// grapheme clusters.
std::string_view graphemePrefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::size_t end = 0;
  if (U_SUCCESS(status)) {
    graphemes->setText(utext, status);
    // Names are short: walking the boundaries from the start is cheap, and never lands
    // inside a character.
    for (int32_t boundary = graphemes->first();
         U_SUCCESS(status) && boundary != icu::BreakIterator::DONE && static_cast<std::size_t>(boundary) <= maxBytes;
         boundary = graphemes->next()) {
      end = static_cast<std::size_t>(boundary);
    }
  }
  utext_close(utext);
  return text.substr(0, end);
}

// Characters drawn as a slash or a backslash: a name holding one could pass for a path.
bool isSlashLookalike(UChar32 c) {
  switch (c) {
    case 0x2044:  // ⁄ fraction slash
    case 0x2215:  // ∕ division slash
    case 0xFF0F:  // ／ fullwidth solidus
    case 0x29F8:  // ⧸ big solidus
    case 0x2571:  // ╱ box drawings light diagonal upper right to lower left
    case 0x27CB:  // ⟋ mathematical rising diagonal
    case 0x1735:  // ᜵ Philippine single punctuation
    case 0x0337:  // combining short solidus overlay
    case 0x0338:  // combining long solidus overlay
    case 0xFF3C:  // ＼ fullwidth reverse solidus
    case 0xFE68:  // ﹨ small reverse solidus
    case 0x2216:  // ∖ set minus
    case 0x29F5:  // ⧵ reverse solidus operator
    case 0x29F9:  // ⧹ big reverse solidus
    case 0x2572:  // ╲ box drawings light diagonal upper left to lower right
    case 0x27CD:  // ⟍ mathematical falling diagonal
    case 0x20E5:  // combining reverse solidus overlay
      return true;
    default:
      return false;
  }
}

constexpr UChar32 zeroWidthJoiner = 0x200D;

// True when a zero-width joiner between `before` and `after` joins two pictographs into one
// emoji (a family, a profession with a skin tone).
bool joinsEmoji(UChar32 before, UChar32 after) {
  const bool pictographBefore = u_hasBinaryProperty(before, UCHAR_EXTENDED_PICTOGRAPHIC) ||
                                u_hasBinaryProperty(before, UCHAR_EMOJI_MODIFIER) || before == 0xFE0F;
  return pictographBefore && u_hasBinaryProperty(after, UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool isWhitespaceOrNewline(UChar32 c) { return u_isUWhiteSpace(c); }
bool isWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

template <class Predicate>
icu::UnicodeString trimmed(const icu::UnicodeString& text, Predicate strip) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && strip(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t previous = text.moveIndex32(end, -1);
    if (!strip(text.char32At(previous))) break;
    end = previous;
  }
  return icu::UnicodeString(text, start, end - start);
}

}  // namespace

std::string limitFileNameLength(std::string_view name, std::size_t maxBytes) {
  const std::string valid = toUTF8(fromUTF8(name));
  if (valid.size() <= maxBytes) return valid;
  std::string_view stem = valid;
  std::string suffix;
  const std::string_view extension = pathExtension(valid);
  if (!extension.empty() && extension.size() < maxExtensionBytes && extension.size() + 5 <= maxBytes) {
    // The extension and its dot come off as the bytes they are, so a multi-byte extension
    // takes no more of the stem with it.
    stem = std::string_view(valid).substr(0, valid.size() - extension.size() - 1);
    suffix = "." + std::string(extension);
  }
  const std::size_t stemBudget = maxBytes > suffix.size() ? maxBytes - suffix.size() : 0;
  std::string_view kept = graphemePrefix(stem, stemBudget);
  if (suffix.empty() && kept.size() < stem.size() && stem[kept.size()] != '.') {
    // The cut fell after the last dot: what is left of the text after it would read as an
    // extension the name never had ("x.desktop" out of "x.desktopAAAAAAAAAAAAAAA"), so it
    // goes, dot and all.
    if (const auto dot = kept.rfind('.'); dot != std::string_view::npos && dot > 0) kept = kept.substr(0, dot);
  }
  if (kept.empty()) return "file" + suffix;
  return std::string(kept) + suffix;
}

std::string sanitizedFileName(std::string_view name) {
  const icu::UnicodeString offered = fromUTF8(name);
  icu::UnicodeString safe;
  UChar32 previous = 0;  // the last character kept
  for (int32_t i = 0; i < offered.length(); i = offered.moveIndex32(i, 1)) {
    UChar32 c = offered.char32At(i);
    const int8_t category = u_charType(c);
    if (c == '/' || c == '\\' || isSlashLookalike(c)) {
      c = '_';
    } else if (category == U_CONTROL_CHAR) {
      continue;
    } else if (category == U_FORMAT_CHAR) {
      // Invisible characters that reorder or hide what is shown ("evil<U+202E>txt.exe" reads
      // as "evilexe.txt") go, save the joiner inside an emoji sequence, which only draws it.
      const int32_t next = offered.moveIndex32(i, 1);
      if (c != zeroWidthJoiner || next >= offered.length() || !joinsEmoji(previous, offered.char32At(next))) continue;
    }
    safe.append(c);
    previous = c;
  }
  safe = trimmed(safe, isWhitespaceOrNewline);
  // Until no dot leads, so blanks between dots (". . x") leave no hidden file behind.
  do {
    int32_t dots = 0;
    while (dots < safe.length() && safe.charAt(dots) == '.') ++dots;
    safe = trimmed(icu::UnicodeString(safe, dots), isWhitespace);
  } while (safe.startsWith(icu::UnicodeString(u".")));
  if (safe.isEmpty()) return "file";
  return limitFileNameLength(toUTF8(safe), maxNameBytes);
}

std::vector<std::string> uniqueFileNames(const std::vector<std::string>& names) {
  std::set<std::string> used;
  const auto lowered = [](const std::string& text) { return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot())); };
  std::vector<std::string> result;
  result.reserve(names.size());
  for (const std::string& name : names) {
    const std::string base = sanitizedFileName(name);
    std::string candidate = base;
    for (int n = 2; used.count(lowered(candidate)); ++n) {
      std::string_view extension = pathExtension(base);
      // An extension so long that the counter would not fit beside it counts as stem.
      if (extension.size() + 16 > maxNameBytes) extension = {};
      const std::string_view stem = extension.empty()
                                        ? std::string_view(base)
                                        : std::string_view(base).substr(0, base.size() - extension.size() - 1);
      std::string suffix = " " + std::to_string(n);
      if (!extension.empty()) suffix += "." + std::string(extension);
      candidate = limitFileNameLength(stem, maxNameBytes - suffix.size()) + suffix;
    }
    used.insert(lowered(candidate));
    result.push_back(std::move(candidate));
  }
  return result;
}

}  // namespace brindlet::host
