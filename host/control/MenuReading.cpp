/*
 * Converts a menu bar read as RawMenuItems into size-limited MenuNodes, finds a node by its path
 * of titles, shortens long titles, maps mark characters and builds the key events that type an
 * item's shortcut. convertLevel recurses depth first and shares one node counter and one
 * truncation flag across every level; menuNodes resets both before each conversion.
 * shortcutKeyEvents first resolves the key to a HID usage, through the special-key table or
 * through the layout lookup and the reversed key-code table. It then wraps that key's press and
 * release in modifier presses and releases.
 */
#include "host/control/MenuReading.h"

#include <map>
#include <string_view>
#include <unordered_map>

#include "host/control/HIDKeyTable.h"
#include "host/control/LayoutReverseMap.h"

namespace brindlet::host {

namespace {

// A node is counted before its children are converted, so the node limit keeps parents first. An
// empty title only marks a pending separator, so a run of separators folds into one
// separatorBefore on the next node.
void convertLevel(const std::vector<RawMenuItem>& items, int depth, int& counter, bool& truncated,
                  std::vector<MenuNode>& into) {
  bool separatorPending = false;
  for (const RawMenuItem& item : items) {
    // Once the limit has been reached, any later item, separators included, ends this level.
    if (truncated && counter >= MenuNode::maxNodes) return;
    if (item.title.empty()) {
      separatorPending = true;
      continue;
    }
    // The item that would pass MenuNode::maxNodes is dropped and sets truncated. Its remaining
    // siblings are not read either.
    if (counter >= MenuNode::maxNodes) {
      truncated = true;
      return;
    }
    ++counter;
    // An item without a shortcut key has no modifiers. Otherwise only the low four raw bits are
    // kept and are XORed with MenuNode::commandKey, because in RawMenuItem the 0x08 bit marks a
    // missing command key.
    const std::uint8_t modifiers =
        item.cmdChar.empty() ? 0 : std::uint8_t((item.cmdModifiers & 0x0F) ^ MenuNode::commandKey);
    // A separator before the first node of a level is dropped, since `into` is still empty there.
    MenuNode node{
        item.title, item.cmdChar, modifiers, item.enabled, menuMark(item.markChar), separatorPending && !into.empty(),
        {}};
    separatorPending = false;
    if (!item.children.empty()) {
      // Past MenuNode::maxDepth the node is kept without its children. menuNodes starts at depth
      // 1, so at most maxDepth levels remain.
      if (depth >= MenuNode::maxDepth) {
        truncated = true;
      } else {
        convertLevel(item.children, depth + 1, counter, truncated, node.children);
      }
    }
    into.push_back(std::move(node));
  }
}

// A menu key character to its key: return, escape, arrows, F-keys and the like.
const std::map<char32_t, HIDUsage>& specialMenuKeyTable() {
  static const std::map<char32_t, HIDUsage> table = [] {
    std::map<char32_t, HIDUsage> t = {
        {0x0D, HIDUsage{0x28}},   {0x0A, HIDUsage{0x28}},   {0x1B, HIDUsage{0x29}},   {0x08, HIDUsage{0x2A}},
        {0x7F, HIDUsage{0x2A}},   {0x09, HIDUsage{0x2B}},   {0x20, HIDUsage{0x2C}},   {0xF700, HIDUsage{0x52}},
        {0xF701, HIDUsage{0x51}}, {0xF702, HIDUsage{0x50}}, {0xF703, HIDUsage{0x4F}}, {0xF728, HIDUsage{0x4C}},
        {0xF729, HIDUsage{0x4A}}, {0xF72B, HIDUsage{0x4D}}, {0xF72C, HIDUsage{0x4B}}, {0xF72D, HIDUsage{0x4E}},
    };
    // Twelve consecutive function-key characters map onto twelve consecutive usages, e.g. 0xF704 +
    // 3 gives 0x3D.
    for (char32_t f = 0; f < 12; ++f) t.emplace(0xF704 + f, HIDUsage{std::uint16_t(0x3A + f)});
    return t;
  }();
  return table;
}

// Virtual key code to HID usage, for the usages below the modifiers.
const std::unordered_map<std::uint16_t, HIDUsage>& keyCodeToHIDUsage() {
  // Built once, as the inverse of hidUsageToKeyCode, skipping usages from 0xE0 up. When two usages
  // share a key code, emplace keeps the first one iterated.
  static const std::unordered_map<std::uint16_t, HIDUsage> table = [] {
    std::unordered_map<std::uint16_t, HIDUsage> t;
    for (const auto& [usage, code] : hidUsageToKeyCode()) {
      if (usage.rawValue < 0xE0) t.emplace(code, usage);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string menuTitle(std::string title) {
  if (title.size() <= menuTitleMaxBytes) return title;
  static constexpr std::string_view ellipsis = "\u2026";
  // The cut leaves room for the three-byte ellipsis. For a 300-byte title whose three-byte
  // character starts at byte 252, title[253] is a continuation byte, so end falls back to 252 and
  // the result is 255 bytes.
  std::size_t end = menuTitleMaxBytes - ellipsis.size();
  // Back to the start of the character the cut would fall in.
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  title.resize(end);
  title += ellipsis;
  return title;
}

MenuMark menuMark(const std::string& markChar) {
  if (markChar.empty()) return MenuMark::none;
  if (markChar == "\u2022" || markChar == "\u25CF") return MenuMark::bullet;
  if (markChar == "-" || markChar == "\u2013" || markChar == "\u2014" || markChar == "\u2212") return MenuMark::mixed;
  // Any other non-empty mark character counts as a check mark.
  return MenuMark::check;
}

std::vector<MenuNode> menuNodes(const std::vector<RawMenuItem>& items, bool& truncated) {
  truncated = false;
  std::vector<MenuNode> nodes;
  int counter = 0;
  // Every menu of the bar is the app's own: no system menu shares it on this desktop.
  convertLevel(items, 1, counter, truncated, nodes);
  return nodes;
}

const MenuNode* findMenuNode(const std::vector<std::string>& path, const std::vector<MenuNode>& menus) {
  const std::vector<MenuNode>* level = &menus;
  const MenuNode* chosen = nullptr;
  if (path.empty()) return nullptr;
  // Each title narrows the search to the chosen node's children. A disabled node is used only when
  // no enabled node at that level has the title.
  for (const std::string& title : path) {
    chosen = nullptr;
    const MenuNode* first = nullptr;
    for (const MenuNode& node : *level) {
      if (node.title != title) continue;
      if (!first) first = &node;
      if (node.enabled) {
        chosen = &node;
        break;
      }
    }
    if (!chosen) chosen = first;
    if (!chosen) return nullptr;
    level = &chosen->children;
  }
  return chosen;
}

std::optional<std::vector<KeyEvent>> shortcutKeyEvents(const std::string& key, std::uint8_t modifiers,
                                                       const KeyLayoutLookup& layout) {
  std::vector<std::u16string> characters = graphemeClusters(utf16(key));
  // Only one grapheme cluster can be typed. A key with a combining mark is one cluster but longer
  // than two units, so it skips the special table.
  if (characters.size() != 1) return std::nullopt;
  const std::u16string& unit = characters.front();
  char32_t scalar = unit[0];
  // A surrogate pair becomes its scalar, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  if (unit.size() == 2 && unit[0] >= 0xD800 && unit[0] < 0xDC00) {
    scalar = 0x10000 + ((char32_t(unit[0]) - 0xD800) << 10) + (char32_t(unit[1]) - 0xDC00);
  }
  HIDUsage usage;
  const auto& special = specialMenuKeyTable();
  if (unit.size() <= 2 && special.count(scalar)) {
    usage = special.at(scalar);
  } else {
    std::optional<LayoutKeystroke> stroke;
    std::u16string lower = unit;
    // Lowercased ASCII is looked up first, so "A" finds the key of "a" and the layout's shift flag
    // adds shift. The key as given is the fallback.
    if (lower.size() == 1 && lower[0] < 0x80) lower[0] = char16_t(std::tolower(int(lower[0])));
    if (layout) stroke = layout(utf8(lower));
    if (!stroke && layout) stroke = layout(key);
    if (!stroke) return std::nullopt;
    auto found = keyCodeToHIDUsage().find(stroke->keyCode);
    // A key code that maps to no usage below the modifiers cannot be typed.
    if (found == keyCodeToHIDUsage().end()) return std::nullopt;
    usage = found->second;
    if (stroke->shift) modifiers |= MenuNode::shiftKey;
    if (stroke->option) modifiers |= MenuNode::optionKey;
  }
  struct ModifierKey {
    std::uint8_t bit;
    HIDUsage usage;
    ModifierFlags flag;
  };
  // Modifiers are pressed in this fixed order and released in reverse. Each event carries the
  // flags as they stand after it: for shift+command+K the events are shift down {shift}, command
  // down {shift,command}, K down, K up, command up {shift}, shift up {}.
  const ModifierKey order[] = {{MenuNode::controlKey, HIDUsage{0xE0}, ModifierFlags::control},
                               {MenuNode::optionKey, HIDUsage{0xE2}, ModifierFlags::option},
                               {MenuNode::shiftKey, HIDUsage{0xE1}, ModifierFlags::shift},
                               {MenuNode::commandKey, HIDUsage{0xE3}, ModifierFlags::command}};
  std::vector<KeyEvent> events;
  std::vector<const ModifierKey*> held;
  ModifierFlags flags;
  for (const ModifierKey& m : order) {
    if (!(modifiers & m.bit)) continue;
    flags.insert(m.flag);
    events.push_back(KeyEvent{m.usage, true, flags});
    held.push_back(&m);
  }
  events.push_back(KeyEvent{usage, true, flags});
  events.push_back(KeyEvent{usage, false, flags});
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    flags.remove((*it)->flag);
    events.push_back(KeyEvent{(*it)->usage, false, flags});
  }
  return events;
}

}  // namespace brindlet::host
