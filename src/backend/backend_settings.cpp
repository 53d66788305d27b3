#include "backend/backend_settings.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/token_crypto.hpp"

namespace tarnu::backend {

namespace {

constexpr const char* kOsName =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kArchName =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
        "unknown";
#endif

}  // namespace

std::vector<std::string> split_probe_urls(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::string user_agent() { return fmt::format("TarnuDesktop/{} ({}/{})", build::kVersion, kOsName, kArchName); }

BackendSettings BackendSettings::from_build() {
  BackendSettings s;
  s.backend_url = build::kBackendUrl;
  s.desktop_api_secret = build::kDesktopApiSecret;
  s.probe_urls = split_probe_urls(build::kProbeUrls);
  s.token_source = [](core::AppHandle& app) { return core::access_token_or_none(app); };
  return s;
}

}  // namespace tarnu::backend
