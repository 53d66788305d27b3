#pragma once
// The application context the host is built from: the compiled-in configuration (identity,
// the one window, the content security policy, plugin settings), the package information,
// the window capability and the embedded user-interface assets.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/assets.hpp"
#include "platform/webview/capability.hpp"

namespace tarnu::platform {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool resizable = true;
  bool center = false;
  bool always_on_top = false;
  bool devtools = false;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct UpdaterConfig {
  bool dialog = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  std::string csp;
  UpdaterConfig updater;
  nlohmann::json plugins;  // each plugin's settings, as configured
};

struct PackageInfo {
  std::string name;     // "Tarnu Desktop Client"
  std::string version;  // the project's version, from the configuration
  std::string crate_name = "tarnu-desktop";
};

// The window icon's width and height in pixels, and the bytes of one of its RGBA pixels.
inline constexpr int kWindowIconSize = 16;
inline constexpr int kWindowIconPixelBytes = 4;

struct AppContext {
  AppConfig config;
  // The origin the window's page comes from and the only one allowed to call the program:
  // the embedded assets, or the UI's development server in a development build.
  std::string app_origin = "app://localhost";
  PackageInfo package;
  Capability capability;
  AssetTable assets;
  std::vector<std::uint8_t> window_icon_rgba;  // kWindowIconSize x kWindowIconSize RGBA
  const WindowConfig* window(const std::string& label) const;
};

// The origin the embedded assets are served from.
inline constexpr const char* kAppOrigin = "app://localhost";
inline constexpr const char* kAppScheme = "app";

// The content security policy from its directives and the build's origins.
std::string build_csp(const nlohmann::json& directives, const std::string& api_origin,
                      const std::string& service_domain);
// "scheme://host[:port]" of a URL; throws ConfigError when it has no scheme or host.
std::string url_origin(const std::string& url);
std::string url_host(const std::string& url);

// Builds the context from the compiled-in configuration. Throws ConfigError when a value
// does not parse (version, URLs, window patterns).
AppContext build_app_context();

// Runs build_app_context on a thread of its own with an 8 MiB stack. A failure there writes
// one line to standard error and ends the process with exit code 101.
AppContext build_app_context_on_dedicated_thread();

}  // namespace tarnu::platform
