/*
 * Turns the embedded JSON application configuration into an AppContext. The context holds window
 * settings, the version, the development URL, a content security policy with the API origin and
 * service domain filled in, updater endpoints, compiled-in capabilities, embedded assets and a
 * drawn window icon. JSON and capability errors are rewrapped as ConfigError, so callers see one
 * error type. Every URL check uses one pattern that requires a scheme and a host.
 * build_app_context_on_dedicated_thread runs the same build on a thread of its own and ends the
 * process when the build fails.
 */
#include "platform/webview/app_context.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_config.hpp"
#include "build_config.hpp"
#include "platform/webview/bridge_script.hpp"

namespace tarnu::platform {

namespace {

// The groups are: 1 the scheme, 2 the host without user info or port, 3 an optional ":port" of one
// to five digits, 4 an optional path, query or fragment. A URL with user info ("@") or without
// "://" does not match.
const std::regex kUrlRe(R"(^([a-zA-Z][a-zA-Z0-9+.-]*)://([^/?#:@]+)(:[0-9]{1,5})?([/?#].*)?$)");

// Only "label" is required; at() throws a JSON exception when it is missing, which
// build_app_context turns into ConfigError. Every other key falls back to the default shown.
WindowConfig parse_window(const nlohmann::json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.value("url", "index.html");
  c.title = w.value("title", "");
  c.width = w.value("width", 800);
  c.height = w.value("height", 600);
  c.min_width = w.value("minWidth", 0);
  c.min_height = w.value("minHeight", 0);
  c.max_width = w.value("maxWidth", 0);
  c.max_height = w.value("maxHeight", 0);
  c.resizable = w.value("resizable", true);
  c.center = w.value("center", false);
  c.always_on_top = w.value("alwaysOnTop", false);
  c.devtools = w.value("devtools", false);
  c.decorations = w.value("decorations", true);
  c.visible = w.value("visible", true);
  c.focus = w.value("focus", true);
  if (c.label.empty() || c.width <= 0 || c.height <= 0) throw ConfigError("window settings are not valid");
  return c;
}

// The window icon: a filled disc in the product colour on a transparent ground.
std::vector<std::uint8_t> make_window_icon() {
  constexpr int kSize = kWindowIconSize;
  constexpr double kCentre = (kSize - 1) / 2.0;
  constexpr double kRadius2 = 56.0;  // the disc's radius squared: just inside the edges
  // Every byte starts at zero, so pixels outside the disc stay fully transparent.
  std::vector<std::uint8_t> px(kSize * kSize * kWindowIconPixelBytes, 0);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      double dx = x - kCentre, dy = y - kCentre;
      // Compares squared distances from the centre, so no square root is needed; a pixel is filled
      // when its centre lies within the disc.
      if (dx * dx + dy * dy > kRadius2) continue;
      auto* p = &px[static_cast<std::size_t>((y * kSize + x) * kWindowIconPixelBytes)];
      p[0] = 0x1f;
      p[1] = 0x6f;
      p[2] = 0xeb;
      p[3] = 0xff;
    }
  return px;
}

}  // namespace

// A linear search where the first window with that label wins. The result points into
// config.windows and is null when no label matches.
const WindowConfig* AppContext::window(const std::string& label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string url_origin(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, kUrlRe)) throw ConfigError("not a URL with a host: " + url);
  return m[1].str() + "://" + m[2].str() + m[3].str();
}

std::string url_host(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, kUrlRe)) throw ConfigError("not a URL with a host: " + url);
  return m[2].str();
}

std::string build_csp(const nlohmann::json& directives, const std::string& api_origin,
                      const std::string& service_domain) {
  std::string out;
  for (const auto& d : directives) {
    std::string line;
    for (const auto& piece : d) {
      std::string s = piece.get<std::string>();
      // Only the first occurrence of each placeholder is replaced; 12 and 16 are the lengths of
      // "{api_origin}" and "{service_domain}". For example,
      // [["default-src","'self'"],["connect-src","{api_origin}"]] gives "default-src 'self';
      // connect-src " followed by the API origin.
      if (auto at = s.find("{api_origin}"); at != std::string::npos) s.replace(at, 12, api_origin);
      if (auto at = s.find("{service_domain}"); at != std::string::npos) s.replace(at, 16, service_domain);
      if (!line.empty()) line += ' ';
      line += s;
    }
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

AppContext build_app_context() {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(config::kAppConfigJson);
  } catch (const nlohmann::json::exception& e) {
    throw ConfigError(std::string("application configuration does not parse: ") + e.what());
  }
  try {
    AppConfig cfg;
    cfg.product_name = doc.at("productName").get<std::string>();
    cfg.version = doc.at("version").get<std::string>();
    if (!std::regex_match(cfg.version, std::regex(R"(^\d+\.\d+\.\d+([-+][0-9A-Za-z.-]+)?$)")))
      throw ConfigError("version does not parse: " + cfg.version);
    cfg.identifier = doc.at("identifier").get<std::string>();
    cfg.dev_url = doc.at("build").value("devUrl", "");
    // The origin is computed only to validate the URL, so a malformed development URL fails here
    // as ConfigError.
    if (!cfg.dev_url.empty()) (void)url_origin(cfg.dev_url);
    for (const auto& w : doc.at("app").at("windows")) cfg.windows.push_back(parse_window(w));

    // A non-empty build-time API origin wins; otherwise the backend URL's origin is used. The
    // service domain likewise falls back to the backend URL's host.
    std::string api_origin = *build::kApiOrigin ? url_origin(build::kApiOrigin) : url_origin(build::kBackendUrl);
    std::string domain = *build::kServiceDomain ? std::string(build::kServiceDomain) : url_host(build::kBackendUrl);
    cfg.csp = build_csp(doc.at("app").at("security").at("csp"), api_origin, domain);

    cfg.plugins = doc.at("plugins");
    const auto& up = cfg.plugins.at("updater");
    cfg.updater.dialog = up.value("dialog", false);
    // Each endpoint must be a URL with a host, and this is checked before it is stored.
    for (const auto& e : up.at("endpoints")) {
      std::string url = e.get<std::string>();
      (void)url_origin(url);
      cfg.updater.endpoints.push_back(url);
    }
    cfg.updater.pubkey = up.value("pubkey", "");

    Capability cap = Capability::compiled_in();
    AssetTable assets = AssetTable::embedded();
    // The bridge is injected as a user script; its hash goes with every HTML page's policy.
    assets.set_global_script_hashes({script_hash_source(bridge_script())});
    PackageInfo pkg{cfg.product_name, cfg.version};
    std::string origin = kAppOrigin;
    // A development-server build serves pages from the development URL's origin instead of
    // kAppOrigin, so that URL must be present.
    if (build::kDevServer) {
      if (cfg.dev_url.empty()) throw ConfigError("a development build needs the development URL");
      origin = url_origin(cfg.dev_url);
    }
    return AppContext{std::move(cfg), std::move(origin), std::move(pkg),
                      std::move(cap), std::move(assets), make_window_icon()};
  } catch (const nlohmann::json::exception& e) {
    throw ConfigError(std::string("application configuration is not valid: ") + e.what());
  } catch (const CapabilityError& e) {
    throw ConfigError(e.what());
  }
}

AppContext build_app_context_on_dedicated_thread() {
  struct Job {
    std::optional<AppContext> result;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->result.emplace(build_app_context());
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  // The caller blocks on the join, so only the stack the build runs on changes. Exceptions cannot
  // cross the thread boundary, so the body keeps the message text in Job instead.
  int rc = pthread_create(&th, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // _exit with code 101 ends the process without running atexit handlers or static destructors.
    std::fprintf(stderr, "fatal error: cannot start the context thread: %s\n", std::strerror(rc));
    std::fflush(stderr);
    ::_exit(101);
  }
  pthread_join(th, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(*job.result);
}

}  // namespace tarnu::platform
