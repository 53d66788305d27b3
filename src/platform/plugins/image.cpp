#include "platform/plugins/image.hpp"

#include <cstring>
#include <mutex>

#include <png.h>

#include <fmt/format.h>

#include "platform/plugins/plugins.hpp"

namespace tarnu::platform::image_plugin {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// What the open pictures hold together, so that a page opening picture after picture without
// closing them is refused before the host runs out of memory.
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

 private:
  std::mutex m_;
  std::size_t used_ = 0;
};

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
  const json v = a.any(key);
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

Picture decode_png(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    throw core::CommandError("the image is not a PNG file: only PNG images can be read");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  struct Free {
    png_image* i;
    ~Free() { png_image_free(i); }
  } free_image{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw core::CommandError(fmt::format("the PNG image cannot be read: {}", image.message));
  check_size(image.width, image.height);
  image.format = PNG_FORMAT_RGBA;
  Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr))
    throw core::CommandError(fmt::format("the PNG image cannot be read: {}", image.message));
  return picture;
}

void register_image_commands(core::CommandTable& t, fs_plugin::Scope scope, std::shared_ptr<ResourceTable> resources) {
  auto budget = std::make_shared<Budget>();
  auto sc = std::make_shared<const fs_plugin::Scope>(std::move(scope));
  auto open = [resources, budget](Picture picture) -> ordered_json {
    return resources->add(std::make_shared<ImageResource>(std::move(picture), budget));
  };
  t.add("plugin:image|new", core::Mode::Async, [open](const core::Args& a, core::CommandContext&) -> ordered_json {
    const std::uint64_t width = dimension_arg(a, "width");
    const std::uint64_t height = dimension_arg(a, "height");
    check_size(width, height);
    Picture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.rgba = bytes_arg(a, "rgba", kMaxPixels * 4);
    if (picture.rgba.size() != width * height * 4)
      throw core::CommandError(fmt::format("{} bytes of RGBA do not make an image of {} x {} pixels, which needs {}",
                                           picture.rgba.size(), width, height, width * height * 4));
    return open(std::move(picture));
  });
  t.add("plugin:image|from_bytes", core::Mode::Async,
        [open](const core::Args& a, core::CommandContext&) -> ordered_json {
          auto bytes = bytes_arg(a, "bytes", kMaxFileBytes);
          return open(decode_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        });
  t.add("plugin:image|from_path", core::Mode::Async,
        [open, sc](const core::Args& a, core::CommandContext&) -> ordered_json {
          const std::string data = fs_plugin::read_file_in_scope(*sc, a.text("path"), kMaxFileBytes, a.command());
          return open(decode_png(data));
        });
  t.add("plugin:image|rgba", core::Mode::Async,
        [resources](const core::Args& a, core::CommandContext&) -> ordered_json {
          return resources->get_as<ImageResource>(rid_arg(a))->rgba();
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
