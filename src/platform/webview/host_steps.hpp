#pragma once
// The steps of WebviewHost::run that need no display, each a function of its own so that a
// test can reach it: the page's storage folders, where the bridge script is injected, and the
// address the window loads first. The steps that make the engine's and the toolkit's objects
// live with the host.
#include <filesystem>
#include <string>

namespace tarnu::platform::host_steps {

// The page's storage under the program's data folder: webview/data and webview/cache.
struct SiteFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
// The page's storage holds the signed-in session: its folders (and the app folder above them,
// when nothing made it yet) are made owner-only before the engine makes them with its own
// modes. A folder that cannot be made is logged and left to the engine.
SiteFolders make_site_folders(const std::filesystem::path& app_data_dir);

// The pages the bridge script is injected into: the app origin's scheme and host, any path.
// Injection patterns name no port; the bridge itself checks the whole origin.
std::string bridge_injection_pattern(const std::string& app_origin);

// The address the window loads first: the configured page under the app origin (written with
// or without its leading slash), or in a build served by a development server, its address.
std::string start_page_url(const std::string& app_origin, const std::string& page, const std::string& dev_url);

}  // namespace tarnu::platform::host_steps
