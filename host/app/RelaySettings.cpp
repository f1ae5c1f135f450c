/*
 * Keeps the relay settings in the user defaults, with the deny list stored as one JSON object that
 * maps the base64 of each device key to the seconds since the epoch of its denial. Every
 * read-modify-write of that object runs under lock_. deny() and liftDenial() report their change
 * through deniedChanged() only after releasing lock_, and deniedChanged() copies the handler under
 * its own lock.
 */
#include "host/app/RelaySettings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "kit/relay/RelayWire.h"
#include "platform/crypto/Base64.h"
#include "platform/log/Log.h"
#include "platform/storage/UserDefaults.h"

namespace brindlet::host {
namespace {

constexpr const char* kEnabled = "relay.enabled";
constexpr const char* kCoordinatorURL = "relay.coordinatorURL";
constexpr const char* kEnrolledURL = "relay.enrolledURL";
constexpr const char* kEnrolledLabel = "relay.enrolledLabel";
constexpr const char* kMigrated = "relay.migratedToInvites";
constexpr const char* kDenied = "relay.denied";

// Strips ASCII whitespace at both ends, so a coordinator address of only blanks counts as unset.
std::string trim(std::string text) {
  auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// Seconds since the system clock's epoch, as a double: the unit stored in "relay.denied" and
// compared with denyWindowSeconds.
double secondsOf(RelaySettings::Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

const platform::Logger& relayLog() {
  static const platform::Logger log("io.tavix.nolu.relay", "host");
  return log;
}

// A device's public key as the relay takes it in a deny frame: 65 bytes.
bool isDeviceKey(ByteView key) { return key.size() == RelayWire::publicKeySize; }

// "relay.denied": empty when absent, not a dictionary, or when any value is not a number. An
// entry whose name is not the base64 of a device key is dropped (`dropped` counts them): the
// relay would refuse it, and with it the host's registration.
std::map<std::string, double> readDenied(const platform::UserDefaults& defaults, int* dropped = nullptr) {
  std::map<std::string, double> entries;
  auto text = defaults.object(kDenied);
  if (!text) return entries;
  // Parsing with exceptions turned off gives a discarded value, not an object, on malformed text,
  // so text that is not JSON also reads as an empty list.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return entries;
  int skipped = 0;
  for (const auto& [key, seconds] : value.items()) {
    if (!seconds.is_number()) return {};
    auto decoded = platform::base64Decode(key);
    if (!decoded || !isDeviceKey(*decoded)) {
      relayLog().error("relay.denied: dropped the entry \"%s\", which is not a device key", key.c_str());
      ++skipped;
      continue;
    }
    entries[key] = seconds.get<double>();
  }
  // The count is written only when the loop completes; an early return leaves the caller's count
  // as it was (0 in the constructor).
  if (dropped) *dropped = skipped;
  return entries;
}

void writeDenied(platform::UserDefaults& defaults, const std::map<std::string, double>& entries) {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [key, seconds] : entries) value[key] = seconds;
  // The whole object is rewritten from the map each time, so anything erased from the map is gone
  // from the store.
  defaults.setJSON(kDenied, value.dump());
}

}  // namespace

RelaySettings::RelaySettings(std::shared_ptr<platform::UserDefaults> defaults, std::function<void()> deleteFormerSecret,
                             std::string defaultCoordinatorURL)
    : defaults_(std::move(defaults)), defaultCoordinatorURL_(std::move(defaultCoordinatorURL)) {
  // boolean() gives an optional, so both an unset flag and a false one run the migration; setting
  // the flag last makes it run once per store, and it leaves the switch off.
  if (defaults_->boolean(kMigrated) != true) {
    if (deleteFormerSecret) deleteFormerSecret();
    defaults_->remove("relay.baseURL");
    defaults_->remove("relay.accountID");
    defaults_->set(kEnabled, false);
    defaults_->set(kMigrated, true);
  }
  // Entries that are not device keys (an earlier removal that lost the device's key) go for good.
  std::lock_guard lock(lock_);
  int dropped = 0;
  auto entries = readDenied(*defaults_, &dropped);
  // Writes back only when something was dropped, so a list that was already clean is never
  // rewritten.
  if (dropped > 0) writeDenied(*defaults_, entries);
}

bool RelaySettings::enabled() const { return defaults_->boolean(kEnabled).value_or(false); }

void RelaySettings::setEnabled(bool enabled) { defaults_->set(kEnabled, enabled); }

std::string RelaySettings::coordinatorURL() const {
  std::string configured = trim(defaults_->string(kCoordinatorURL).value_or(""));
  // A blank setting falls back to the default, which may itself be empty.
  return configured.empty() ? defaultCoordinatorURL_ : configured;
}

const std::filesystem::path& RelaySettings::settingsFile() const { return defaults_->file(); }

std::optional<RelayAccount> RelaySettings::account() const {
  auto label = defaults_->string(kEnrolledLabel);
  if (!label) return std::nullopt;
  auto url = defaults_->string(kEnrolledURL);
  if (!url) return std::nullopt;
  // An enrolment made with another coordinator address counts as none, so changing
  // "relay.coordinatorURL" hides the account without removing it.
  if (*url != coordinatorURL()) return std::nullopt;
  return RelayAccount{*url, *label};
}

void RelaySettings::setAccount(const std::string& label, const std::string& baseURL) {
  defaults_->set(kEnrolledLabel, label);
  defaults_->set(kEnrolledURL, baseURL);
}

void RelaySettings::removeAccount() {
  defaults_->remove(kEnrolledLabel);
  defaults_->remove(kEnrolledURL);
}

void RelaySettings::deny(const Bytes& key, Date date) {
  if (!isDeviceKey(key)) {
    relayLog().error("not denying a device key of %zu bytes", key.size());
    return;
  }
  {
    std::lock_guard lock(lock_);
    double now = secondsOf(date);
    auto entries = readDenied(*defaults_);
    // Expired entries are pruned on each denial: an entry stays only while now minus its date is
    // under the window. Written as a negated comparison, so a NaN age is pruned too. Example:
    // denied at 0 and checked at 2,678,400, the difference equals the window, so the entry goes.
    // Denying a key again refreshes its date.
    std::erase_if(entries, [&](const auto& entry) { return !(now - entry.second < denyWindowSeconds); });
    entries[platform::base64Encode(key)] = now;
    writeDenied(*defaults_, entries);
  }
  // Called after lock_ is released, so a handler that reads the deny list (deniedKeys) does not
  // block on the non-recursive mutex.
  deniedChanged();
}

std::vector<Bytes> RelaySettings::deniedKeys(Date date) const {
  std::vector<Bytes> keys;
  {
    std::lock_guard lock(lock_);
    double now = secondsOf(date);
    for (const auto& [text, seconds] : readDenied(*defaults_)) {
      // Same window test as deny(): expired entries are skipped here but stay stored until the
      // next deny() prunes them.
      if (!(now - seconds < denyWindowSeconds)) continue;
      if (auto key = platform::base64Decode(text)) keys.push_back(std::move(*key));
    }
  }
  // Sorted by byte content, so the keys given to the service come in the same order for the same
  // set.
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool RelaySettings::liftDenial(const Bytes& key) {
  {
    std::lock_guard lock(lock_);
    auto entries = readDenied(*defaults_);
    // erase() gives 0 when the key was never denied or has already been pruned; then nothing is
    // written and the handler is not called.
    if (entries.erase(platform::base64Encode(key)) == 0) return false;
    writeDenied(*defaults_, entries);
  }
  deniedChanged();
  return true;
}

void RelaySettings::setDeniedChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(handlerLock_);
  deniedHandler_ = std::move(handler);
}

void RelaySettings::deniedChanged() {
  std::function<void()> handler;
  {
    std::lock_guard lock(handlerLock_);
    // The handler is copied under handlerLock_ and called after the lock is released, so it may
    // itself call setDeniedChangeHandler without blocking.
    handler = deniedHandler_;
  }
  if (handler) handler();
}

}  // namespace brindlet::host
