#include "platform/plugins/image.hpp"

#include <cctype>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <png.h>

#include <fmt/format.h>

#include "platform/plugins/plugins.hpp"

namespace tarnu::platform::image_plugin {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// What the image commands hold in memory, in two parts: the open pictures, which only the page
// gives back (by closing them), so that one more that does not fit is refused at once; and the
// work of the calls running now (a decode's file, pixels and libpng's own buffers, an rgba
// reply's JSON), which always ends by itself, so that a call whose work does not fit waits for
// the others' to end. Together they never pass kMaxOpenBytes + kMaxWorkBytes, however many
// calls the page makes at once.
class Budget {
 public:
  void take(std::size_t bytes) {
    std::lock_guard lk(m_);
    if (bytes > kMaxOpenBytes - used_)
      throw core::CommandError(
          fmt::format("the open images hold {} bytes; one more of {} bytes would pass the {} bytes they may hold: "
                      "close images with plugin:resources|close",
                      used_, bytes, kMaxOpenBytes));
    used_ += bytes;
  }
  void give_back(std::size_t bytes) {
    std::lock_guard lk(m_);
    used_ -= bytes;
  }

  // Waits until `bytes` of working memory are free and takes them.
  void take_work(std::size_t bytes) {
    if (bytes > kMaxWorkBytes)
      throw core::CommandError(
          fmt::format("reading this image takes {} bytes of memory, more than the {} the image "
                      "commands may use at once",
                      bytes, kMaxWorkBytes));
    std::unique_lock lk(m_);
    work_freed_.wait(lk, [&] { return bytes <= kMaxWorkBytes - working_; });
    working_ += bytes;
  }
  void give_back_work(std::size_t bytes) {
    {
      std::lock_guard lk(m_);
      working_ -= bytes;
    }
    work_freed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable work_freed_;
  std::size_t used_ = 0;
  std::size_t working_ = 0;
};

// Working memory held for one call, given back when it goes.
class WorkLease {
 public:
  WorkLease(std::shared_ptr<Budget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {
    budget_->take_work(bytes_);
  }
  ~WorkLease() { budget_->give_back_work(bytes_); }
  WorkLease(const WorkLease&) = delete;
  WorkLease& operator=(const WorkLease&) = delete;

 private:
  std::shared_ptr<Budget> budget_;
  std::size_t bytes_;
};

// What an rgba reply of `n` bytes costs until it has been handed to the page: the reply's
// array (one JSON value a byte) and its text (up to "255," a byte), which the bridge encodes
// once more into the script that settles the call.
std::size_t reply_cost(std::size_t n) { return n * sizeof(ordered_json) + 2 * 4 * n + 4096; }

class ImageResource final : public Resource {
 public:
  ImageResource(Picture picture, std::shared_ptr<Budget> budget)
      : width_(picture.width), height_(picture.height), budget_(std::move(budget)) {
    budget_->take(picture.rgba.size());
    rgba_ = std::move(picture.rgba);
  }
  ~ImageResource() override { on_close(); }

  void on_close() override {
    std::lock_guard lk(m_);
    if (closed_) return;
    closed_ = true;
    budget_->give_back(rgba_.size());
    rgba_ = {};
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t byte_count() const { return std::size_t{width_} * height_ * 4; }

  ordered_json rgba() const {
    std::lock_guard lk(m_);
    ordered_json out = ordered_json::array();
    out.get_ref<ordered_json::array_t&>().reserve(rgba_.size());
    for (std::uint8_t b : rgba_) out.push_back(b);
    return out;
  }

 private:
  const std::uint32_t width_;
  const std::uint32_t height_;
  std::shared_ptr<Budget> budget_;
  mutable std::mutex m_;
  std::vector<std::uint8_t> rgba_;
  bool closed_ = false;
};

// A byte array argument: numbers 0-255, at most `limit` of them (checked before any is read).
std::vector<std::uint8_t> bytes_arg(const core::Args& a, const std::string& key, std::size_t limit) {
  const json v = a.take(key);
  if (!v.is_array())
    throw core::CommandError(core::invalid_args_text(
        key, a.command(), fmt::format("invalid type: {}, expected a sequence of bytes", core::describe_json_value(v))));
  if (v.size() > limit)
    throw core::CommandError(core::invalid_args_text(
        key, a.command(), fmt::format("{} bytes, more than the {} this command takes", v.size(), limit)));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json& e = v[i];
    // A number read from the page's text is unsigned when not negative; one built here is signed.
    const bool byte = (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) ||
                      (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255);
    if (!byte)
      throw core::CommandError(core::invalid_args_text(
          key, a.command(),
          fmt::format("element {} is {}, expected a byte (0 to 255)", i, core::describe_json_value(e))));
    out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
  }
  return out;
}

std::uint64_t dimension_arg(const core::Args& a, const std::string& key) {
  auto v = a.opt_u64(key);
  if (!v)
    throw core::CommandError(
        core::invalid_args_text(key, a.command(), fmt::format("command {} missing required key {}", a.command(), key)));
  return *v;
}

std::uint32_t rid_arg(const core::Args& a) {
  auto rid = a.opt_u64("rid");
  if (!rid)
    throw core::CommandError(
        core::invalid_args_text("rid", a.command(), fmt::format("command {} missing required key rid", a.command())));
  if (*rid > UINT32_MAX) throw core::CommandError(fmt::format("resource id {} is invalid", *rid));
  return static_cast<std::uint32_t>(*rid);
}

}  // namespace

void check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    throw core::CommandError(
        fmt::format("an image of {} x {} pixels is empty: an image has at least 1 x 1", width, height));
  if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels)
    throw core::CommandError(fmt::format("an image of {} x {} pixels is larger than the {} pixels an image may have",
                                         width, height, kMaxPixels));
}

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

[[noreturn]] void unreadable(std::string_view why) {
  throw core::CommandError(fmt::format("the PNG image cannot be read: {}", why));
}

// What libpng may allocate for one picture beyond its pixels: its structures, the inflate state
// and window, the palette, and row buffers of the widest pixel (16-bit RGBA, before it is made
// 8-bit) plus the row pointers.
std::size_t libpng_allowance(std::uint32_t width, std::uint32_t height) {
  return (std::size_t{1} << 20) + 3 * (std::size_t{width} * 8 + 64) + std::size_t{height} * sizeof(png_bytep);
}

// One decode's state as libpng's callbacks see it: the file, where it is read, what libpng
// holds and may hold, and its last error text. Plain data: libpng leaves a failed decode by
// longjmp, which runs no destructor.
struct PngRun {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  std::size_t held;
  std::size_t allowed;
  char error[160];
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
  if (n > run->size - run->pos) png_error(png, "the file ends inside a chunk");
  std::memcpy(out, run->data + run->pos, n);
  run->pos += n;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* run = static_cast<PngRun*>(png_get_error_ptr(png));
  std::snprintf(run->error, sizeof run->error, "%s", message ? message : "damaged data");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Each block carries its size before it, so that what libpng holds is known as it frees.
constexpr std::size_t kBlockHead = alignof(std::max_align_t);

png_voidp png_take(png_structp png, png_alloc_size_t size) {
  auto* run = static_cast<PngRun*>(png_get_mem_ptr(png));
  if (size > run->allowed - run->held) return nullptr;  // libpng says "out of memory"
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHead));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  run->held += size;
  return block + kBlockHead;
}

void png_give(png_structp png, png_voidp p) {
  if (!p) return;
  auto* run = static_cast<PngRun*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(p) - kBlockHead;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  run->held -= size;
  std::free(block);
}

// libpng's part of a decode, into `rows` (height rows of width * 4 bytes). False with
// run.error set when libpng refuses the file. Nothing here may need a destructor: an error
// returns through the setjmp below.
bool run_libpng(png_structp png, png_infop info, png_bytep* rows, std::uint32_t width) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (transparency) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((color & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected pixel layout");
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

PngHeader read_png_header(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    throw core::CommandError("the image is not a PNG file: only PNG images can be read");
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Every chunk, before libpng sees any: each must be in the file whole, so that nothing a
  // chunk's length declares is ever allocated for bytes that are not there.
  PngHeader header;
  bool first = true;
  for (std::size_t at = sizeof kSignature;;) {
    if (bytes.size() - at < 12) unreadable("the file ends before its IEND chunk");
    const std::uint32_t length = be32(data + at);
    std::string name(reinterpret_cast<const char*>(data + at + 4), 4);
    for (char& c : name)
      if (!std::isalpha(static_cast<unsigned char>(c))) c = '?';
    if (length > 0x7fffffffu || length > bytes.size() - at - 12)
      unreadable(fmt::format("its {} chunk declares {} bytes, but {} follow", name, length, bytes.size() - at - 12));
    if (first) {
      if (name != "IHDR" || length != 13) unreadable("it does not begin with its IHDR chunk");
      header.width = be32(data + at + 8);
      header.height = be32(data + at + 12);
      first = false;
    }
    at += 12 + std::size_t{length};
    if (name == "IEND") break;
  }
  check_size(header.width, header.height);
  return header;
}

std::size_t png_decode_cost(const PngHeader& header) {
  return std::size_t{header.width} * header.height * 4 + libpng_allowance(header.width, header.height);
}

Picture decode_png(std::string_view bytes) {
  const PngHeader header = read_png_header(bytes);
  PngRun run{};
  run.data = reinterpret_cast<const unsigned char*>(bytes.data());
  run.size = bytes.size();
  run.allowed = libpng_allowance(header.width, header.height);
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &run, png_on_error, png_on_warning, &run, png_take,
                                             png_give);
  if (!png) unreadable("out of memory");
  png_infop info = png_create_info_struct(png);
  struct Free {
    png_structp png;
    png_infop info;
    ~Free() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  } free_png{png, info};
  if (!info) unreadable("out of memory");
  png_set_read_fn(png, &run, png_read_bytes);
  // Only the chunks that make the picture are read (IHDR, PLTE, tRNS, IDAT, IEND); text, profiles,
  // suggested palettes and unknown chunks are skipped unread. The limits stand behind the
  // checks above.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxPixels), static_cast<png_uint_32>(kMaxPixels));
  png_set_chunk_cache_max(png, 16);
  png_set_chunk_malloc_max(png, 1u << 20);

  Picture picture;
  picture.width = header.width;
  picture.height = header.height;
  picture.rgba.resize(std::size_t{header.width} * header.height * 4);
  std::vector<png_bytep> rows(header.height);
  for (std::uint32_t y = 0; y < header.height; ++y) rows[y] = picture.rgba.data() + std::size_t{y} * header.width * 4;
  if (!run_libpng(png, info, rows.data(), header.width)) unreadable(run.error);
  return picture;
}

void register_image_commands(core::CommandTable& t, fs_plugin::Scope scope, std::shared_ptr<ResourceTable> resources) {
  auto budget = std::make_shared<Budget>();
  auto sc = std::make_shared<const fs_plugin::Scope>(std::move(scope));
  auto open = [resources, budget](Picture picture) -> ordered_json {
    return resources->add(std::make_shared<ImageResource>(std::move(picture), budget));
  };
  t.add(
      "plugin:image|new", core::Mode::Async,
      [open](const core::Args& a, core::CommandContext&) -> ordered_json {
        const std::uint64_t width = dimension_arg(a, "width");
        const std::uint64_t height = dimension_arg(a, "height");
        check_size(width, height);
        Picture picture;
        picture.width = static_cast<std::uint32_t>(width);
        picture.height = static_cast<std::uint32_t>(height);
        picture.rgba = bytes_arg(a, "rgba", kMaxPixels * 4);
        if (picture.rgba.size() != width * height * 4)
          throw core::CommandError(
              fmt::format("{} bytes of RGBA do not make an image of {} x {} pixels, which needs {}",
                          picture.rgba.size(), width, height, width * height * 4));
        return open(std::move(picture));
      },
      kMaxBytesCallBytes);
  // A file's bytes are working memory while they are decoded, and so are the pixels until they
  // are an open picture: taken in one piece, as a call that held a part while it waited for
  // the rest could wait on others doing the same.
  auto decode = [open, budget](std::string_view bytes) -> ordered_json {
    WorkLease work(budget, bytes.size() + png_decode_cost(read_png_header(bytes)));
    return open(decode_png(bytes));
  };
  t.add(
      "plugin:image|from_bytes", core::Mode::Async,
      [decode](const core::Args& a, core::CommandContext&) -> ordered_json {
        auto bytes = bytes_arg(a, "bytes", kMaxFileBytes);
        return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      },
      kMaxBytesCallBytes);
  t.add("plugin:image|from_path", core::Mode::Async,
        [decode, sc](const core::Args& a, core::CommandContext&) -> ordered_json {
          return decode(fs_plugin::read_file_in_scope(*sc, a.text("path"), kMaxFileBytes, a.command()));
        });
  t.add("plugin:image|rgba", core::Mode::Async,
        [resources, budget](const core::Args& a, core::CommandContext& ctx) -> ordered_json {
          auto image = resources->get_as<ImageResource>(rid_arg(a));
          // Held until the reply has been handed over, after this body returns.
          auto lease = std::make_shared<WorkLease>(budget, reply_cost(image->byte_count()));
          ctx.after_reply.push_back([lease] {});
          return image->rgba();
        });
  t.add("plugin:image|size", core::Mode::Sync, [resources](const core::Args& a, core::CommandContext&) -> ordered_json {
    auto image = resources->get_as<ImageResource>(rid_arg(a));
    ordered_json out;
    out["width"] = image->width();
    out["height"] = image->height();
    return out;
  });
}

}  // namespace tarnu::platform::image_plugin
