#include "capture/encoder.hpp"

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <png.h>
#include <turbojpeg.h>

#include "shell/logging.hpp"

namespace tarnu::capture {

namespace {

// One compressor per thread, kept for the thread's life: creating one per picture costs
// more than nothing, and capture tasks encode one picture after another.
struct JpegHandle {
  tjhandle h = tjInitCompress();
  ~JpegHandle() {
    if (h) tjDestroy(h);
  }
};

struct PngWriteState {
  std::vector<std::uint8_t>* out;
  std::uint8_t* row;  // one RGBA row, for pictures in another layout
  char error[256];
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto* st = static_cast<PngWriteState*>(png_get_io_ptr(png));
  st->out->insert(st->out->end(), data, data + len);
}

void png_flush_noop(png_structp) {}

[[noreturn]] void png_on_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngWriteState*>(png_get_error_ptr(png));
  std::snprintf(st->error, sizeof st->error, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Plain C control flow only between setjmp and the end: nothing here has a destructor
// that a longjmp could skip. Returns false with the library's text in st.error.
bool write_png(const platform::RgbaImage& image, PngWriteState& st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, png_on_error, png_on_warning);
  if (!png) {
    std::snprintf(st.error, sizeof st.error, "%s", "cannot create PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st.error, sizeof st.error, "%s", "cannot create PNG info");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &st, png_write_bytes, png_flush_noop);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::uint8_t* data = image.data();
  const std::size_t stride = image.row_bytes();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = data + y * stride;
    if (image.layout == platform::PixelLayout::Bgrx) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        st.row[x * 4 + 0] = src[x * 4 + 2];
        st.row[x * 4 + 1] = src[x * 4 + 1];
        st.row[x * 4 + 2] = src[x * 4 + 0];
        st.row[x * 4 + 3] = 255;
      }
      src = st.row;
    }
    png_write_row(png, const_cast<png_bytep>(src));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void encode_jpeg(const platform::RgbaImage& image, int quality, std::vector<std::uint8_t>& out) {
  thread_local JpegHandle handle;
  if (!handle.h) throw std::runtime_error("cannot create JPEG compressor");
  if (!image.complete()) throw std::runtime_error("picture smaller than its size");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The X formats skip the fourth byte: the alpha channel is dropped on the way in, without
  // a separate RGB copy of the picture.
  const int format = image.layout == platform::PixelLayout::Bgrx ? TJPF_BGRX : TJPF_RGBX;
  int rc = tjCompress2(handle.h, image.data(), static_cast<int>(image.width), static_cast<int>(image.row_bytes()),
                       static_cast<int>(image.height), format, &buf, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc != 0) {
    std::string text = tjGetErrorStr2(handle.h);
    if (buf) tjFree(buf);
    throw std::runtime_error(text);
  }
  out.assign(buf, buf + size);
  tjFree(buf);
}

void encode_png(const platform::RgbaImage& image, std::vector<std::uint8_t>& out) {
  if (!image.complete()) throw std::runtime_error("picture smaller than its size");
  out.clear();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 4);
  PngWriteState st{&out, row.data(), {0}};
  if (!write_png(image, st)) throw std::runtime_error(st.error);
}

EncodedImage encode_screenshot(const platform::RgbaImage& image, bool use_jpeg) {
  EncodedImage result;
  if (use_jpeg) {
    try {
      encode_jpeg(image, kJpegQuality, result.bytes);
      TLOG_INFO(log::kCapture, "Screenshot encoded as JPEG q85 ({} bytes)", result.bytes.size());
      result.extension = "jpg";
      return result;
    } catch (const std::exception& e) {
      TLOG_ERROR(log::kCapture, "Failed to encode JPEG: {}. Falling back to PNG.", e.what());
    }
  }
  try {
    encode_png(image, result.bytes);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to encode PNG: ") + e.what());
  }
  TLOG_INFO(log::kCapture, "Screenshot encoded as PNG ({} bytes)", result.bytes.size());
  result.extension = "png";
  return result;
}

}  // namespace tarnu::capture
