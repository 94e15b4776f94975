/*
 * Turns a HEIC photo into a PNG reply through libheif: the file is read into a context, its
 * primary image is decoded to interleaved RGB or RGBA, and encode_png compresses the rows. Each
 * step's failure returns at once with a sentence, and the owning pointers release whatever was
 * obtained so far.
 */
#include <libheif/heif.h>

#include <filesystem>
#include <memory>

#include "common/base64.h"
#include "common/utf16.h"
#include "native/linux/helper.h"

namespace lumen::native::helper {
namespace {

// libheif's messages end in a line break.
std::string message_of(const heif_error& error) {
  // The fallback covers an error that carries no message.
  std::string text = error.message != nullptr ? error.message : "The photo could not be read";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Outcome convert_heic(std::string_view path) {
  const std::string file(path);
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                      heif_context_free);
  heif_error error = heif_context_read_from_file(context.get(), file.c_str(), nullptr);
  if (error.code != heif_error_Ok) return std::unexpected(message_of(error));
  // libheif writes a raw pointer here; it gets an owner only after the call has succeeded.
  heif_image_handle* raw_handle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (error.code != heif_error_Ok) return std::unexpected(message_of(error));
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle,
                                                                                  heif_image_handle_release);
  // Chooses both the decoded layout and the encoder's colour type. The two must agree, as a pixel
  // takes 4 bytes with alpha and 3 without.
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  heif_image* raw_image = nullptr;
  error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (error.code != heif_error_Ok) return std::unexpected(message_of(error));
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw_image, heif_image_release);
  // Bytes from one row to the next, which can exceed width times pixel size because of padding, so
  // it is passed on instead of being computed.
  int stride = 0;
  const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || width <= 0 || height <= 0)
    return std::unexpected(std::string("The photo has no image"));
  auto png = encode_png(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        static_cast<size_t>(stride), alpha);
  if (!png) return std::unexpected(png.error());
  // The record keeps the photo's own name (".heic" included); only its type says PNG.
  const std::string name = std::filesystem::path(file).filename().string();
  // Base64 needs no JSON escaping, but a file name may hold quotes or invalid UTF-8.
  return "{\"data\":\"" + common::base64_encode(*png) +
         "\",\"mime\":\"image/png\",\"name\":" + common::quote(common::to_valid_utf8(name)) + "}";
}

}  // namespace lumen::native::helper
