#include "capture/encoder.hpp"

#include <climits>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <png.h>
#include <turbojpeg.h>

#include "core/logging.hpp"

namespace tarnu::capture {

namespace {

// One compressor and one output buffer per thread, kept for the thread's life: capture tasks
// encode one picture after another. The buffer has the worst-case size of the largest
// picture so far, so the library never grows it (each growth is a fresh allocation whose
// pages fault in one by one); it comes from malloc, not a zero-filled vector, so only the
// pages an encoded file actually reaches are ever touched.
struct JpegHandle {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long capacity = 0;
  ~JpegHandle() {
    if (buf) tjFree(buf);
    if (h) tjDestroy(h);
  }
  bool reserve(unsigned long size) {
    if (size <= capacity) return true;
    if (buf) tjFree(buf);
    buf = tjAlloc(static_cast<int>(size));
    capacity = buf ? size : 0;
    return buf != nullptr;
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
bool write_png(const RgbaImage& image, PngWriteState& st) {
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
    if (image.layout == PixelLayout::Bgrx) {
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

std::span<const std::uint8_t> encode_jpeg(const RgbaImage& image, int quality) {
  thread_local JpegHandle handle;
  if (!handle.h) throw std::runtime_error("cannot create JPEG compressor");
  if (!image.complete()) throw std::runtime_error("picture smaller than its size");
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  const unsigned long worst = tjBufSize(width, height, TJSAMP_420);
  if (worst == static_cast<unsigned long>(-1)) throw std::runtime_error(tjGetErrorStr2(nullptr));
  if (worst > static_cast<unsigned long>(INT_MAX) || !handle.reserve(worst))
    throw std::runtime_error("cannot allocate the JPEG output buffer");
  unsigned char* buf = handle.buf;
  unsigned long size = handle.capacity;
  // The X formats skip the fourth byte: the alpha channel is dropped on the way in, without
  // a separate RGB copy of the picture.
  const int format = image.layout == PixelLayout::Bgrx ? TJPF_BGRX : TJPF_RGBX;
  int rc = tjCompress2(handle.h, image.data(), width, static_cast<int>(image.row_bytes()), height, format, &buf, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0) throw std::runtime_error(tjGetErrorStr2(handle.h));
  return {handle.buf, size};
}

std::span<const std::uint8_t> encode_png(const RgbaImage& image) {
  // PNG is the rare fallback; its buffer is reused like the JPEG one.
  thread_local std::vector<std::uint8_t> out;
  if (!image.complete()) throw std::runtime_error("picture smaller than its size");
  out.clear();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 4);
  PngWriteState st{&out, row.data(), {0}};
  if (!write_png(image, st)) throw std::runtime_error(st.error);
  return out;
}

EncodedImage encode_screenshot(const RgbaImage& image, bool use_jpeg) {
  EncodedImage result;
  if (use_jpeg) {
    try {
      result.bytes = encode_jpeg(image, kJpegQuality);
      TLOG_INFO(core::log::kCapture, "Screenshot encoded as JPEG q85 ({} bytes)", result.bytes.size());
      result.extension = "jpg";
      return result;
    } catch (const std::exception& e) {
      TLOG_ERROR(core::log::kCapture, "Failed to encode JPEG: {}. Falling back to PNG.", e.what());
    }
  }
  try {
    result.bytes = encode_png(image);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to encode PNG: ") + e.what());
  }
  TLOG_INFO(core::log::kCapture, "Screenshot encoded as PNG ({} bytes)", result.bytes.size());
  result.extension = "png";
  return result;
}

}  // namespace tarnu::capture
