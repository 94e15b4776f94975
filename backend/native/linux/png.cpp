/*
 * Encodes pixel rows as a PNG in memory with libpng. Output is appended to a string by a write
 * callback, and errors come back by a long jump to a single cleanup point that returns the
 * recorded message.
 */
#include <png.h>

#include "native/linux/helper.h"

namespace lumen::native::helper {

std::expected<std::string, std::string> encode_png(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                   size_t stride, bool alpha) {
  std::string out;
  std::string failure;
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &failure,
      [](png_structp p, png_const_charp message) {
        *static_cast<std::string*>(png_get_error_ptr(p)) = message;
        // libpng requires that an error handler does not return; this jumps to the setjmp below.
        png_longjmp(p, 1);
      },
      nullptr);
  if (png == nullptr) return std::unexpected(std::string("Could not encode the image"));
  png_infop info = png_create_info_struct(png);
  // Reached again with a nonzero value when a later libpng call fails. A null `info` shares the
  // cleanup, which accepts it.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(failure.empty() ? std::string("Could not encode the image") : failure);
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  // Screens and photos compress well enough at a fast level; the page re-encodes them anyway.
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // `stride` is in bytes, so padding after each row is skipped. The cast only satisfies libpng's
  // older row type.
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace lumen::native::helper
