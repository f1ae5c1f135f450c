#include <fstream>
#include <string>
#include <iterator>

#include "host/control/PasteboardProviding.h"
#include "host/control/PasteboardTypes.h"
#include "platform/image/ImageCodec.h"

namespace brindlet::host {

namespace {

constexpr PasteboardType knownTypes[] = {
    {"public.png", "image/png", true},           {"public.jpeg", "image/jpeg", true},
    {"com.compuserve.gif", "image/gif", true},   {"public.tiff", "image/tiff", true},
    {"com.microsoft.bmp", "image/bmp", true},    {"com.microsoft.ico", "image/vnd.microsoft.icon", true},
    {"public.heic", "image/heic", true},         {"public.heif", "image/heif", true},
    {"public.avif", "image/avif", true},         {"org.webmproject.webp", "image/webp", true},
    {"public.svg-image", "image/svg+xml", true}, {"com.adobe.pdf", "application/pdf", false},
    {"public.plain-text", "text/plain", false},  {"public.utf8-plain-text", "text/plain;charset=utf-8", false},
    {"public.html", "text/html", false},
};

std::optional<Bytes> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

const PasteboardType* findPasteboardType(std::string_view identifier) {
  for (const auto& type : knownTypes) {
    if (type.identifier == identifier) return &type;
  }
  return nullptr;
}

namespace {

// A type the host knows says whether it is a picture. Any other (a generic picture type, a
// camera's raw format, an icon format) is recognised by the file itself, as the desktop's own
// picture loaders recognise it.
bool isPicture(std::string_view typeID, const std::filesystem::path& url) {
  if (const PasteboardType* type = findPasteboardType(typeID)) return type->isImage;
  return platform::pictureFileSize(url).has_value();
}

// PNG and JPEG go on the clipboard as they came; any other picture is decoded for its PNG.
bool isConverted(std::string_view typeID, const std::filesystem::path& url) {
  return typeID != pasteboard_type::png && typeID != pasteboard_type::jpeg && isPicture(typeID, url);
}

// A drawing is converted at the size it declares, like any other picture.
bool tooLargeToConvert(const std::filesystem::path& url) {
  auto size = platform::pictureFileSize(url);
  return size && size->pixels() > PasteboardFile::maxConvertedPixels;
}

}  // namespace

std::optional<std::string> PasteboardFile::refusal(const std::filesystem::path& url, std::string_view typeID) {
  if (!isConverted(typeID, url) || !tooLargeToConvert(url)) return std::nullopt;
  return "The picture is too large (more than " + std::to_string(maxConvertedPixels / 1'000'000) + " megapixels)";
}

PasteboardFile PasteboardFile::make(std::filesystem::path url, std::string_view typeID) {
  PasteboardFile file{std::move(url), {}};
  const PasteboardType* type = findPasteboardType(typeID);
  if (!isPicture(typeID, file.url)) return file;
  auto bytes = readWholeFile(file.url);
  if (!bytes) return file;
  if (!isConverted(typeID, file.url)) {
    file.representations.emplace(std::string(typeID), std::move(*bytes));
    return file;
  }
  // Never decoded past the limit: the picture is then placed as a file only.
  std::optional<Bytes> png;
  if (!tooLargeToConvert(file.url)) png = platform::convertToPNG(*bytes);
  if (type) file.representations.emplace(std::string(typeID), std::move(*bytes));
  if (png) file.representations.emplace(std::string(pasteboard_type::png), std::move(*png));
  return file;
}

}  // namespace brindlet::host
