/*
 * Decides what a page may call of the plugins, from a capability JSON document. parse turns the
 * document into a window-pattern list, a set of "plugin:NAME|CMD" names, opener URL patterns and
 * file-system path patterns; compiled_in parses the document built into the program. check then
 * tests one call against the origin rule, the window patterns and the command set, in that order.
 * opener_url_allowed matches URLs against the opener patterns, and both checks use glob_match.
 */
#include "platform/webview/capability.hpp"

#include <fmt/format.h>

#include "app_config.hpp"

namespace tarnu::platform {

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A star is a wildcard even where the text holds a '*' itself.
    if (p < pattern.size() && pattern[p] == '*') {
      // The latest star is recorded along with the text position it started at. A later mismatch
      // resumes just after that star and makes the star take one more character.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Worked example: pattern "a*c" against text "abc". The star first takes nothing, 'c' fails
      // against 'b', and the match backtracks so the star takes "b", after which 'c' matches 'c'.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Capability Capability::parse(const nlohmann::json& doc) {
  try {
    Capability c;
    // When "local" is absent, commands are allowed from the application's origin only.
    c.local_only_ = doc.value("local", true);
    for (const auto& w : doc.at("windows")) c.windows_.push_back(w.get<std::string>());
    if (c.windows_.empty()) throw CapabilityError("capability names no window");
    for (const auto& [plugin, cmds] : doc.at("permissions").items())
      for (const auto& cmd : cmds) c.commands_.insert(fmt::format("plugin:{}|{}", plugin, cmd.get<std::string>()));
    if (doc.contains("scopes") && doc["scopes"].contains("opener"))
      for (const auto& entry : doc["scopes"]["opener"].at("allow"))
        c.opener_urls_.push_back(entry.at("url").get<std::string>());
    if (doc.contains("scopes") && doc["scopes"].contains("fs")) {
      const auto& fs = doc["scopes"]["fs"];
      for (const auto& entry : fs.at("allow")) c.fs_allow_.push_back(entry.at("path").get<std::string>());
      if (fs.contains("deny"))
        for (const auto& entry : fs["deny"]) c.fs_deny_.push_back(entry.at("path").get<std::string>());
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    throw CapabilityError(std::string("capability does not parse: ") + e.what());
  }
}

Capability Capability::compiled_in() { return parse(nlohmann::json::parse(config::kMainCapabilityJson)); }

std::optional<std::string> Capability::check(std::string_view command, std::string_view window_label,
                                             bool local_origin) const {
  // The origin is tested first, so a page from another origin is told about its origin even when
  // the window or the command would also fail.
  if (local_only_ && !local_origin)
    return fmt::format("{} not allowed: the page is not of the application's origin", command);
  bool window_ok = false;
  for (const auto& w : windows_) window_ok = window_ok || glob_match(w, window_label);
  if (!window_ok) return fmt::format("{} not allowed on window \"{}\"", command, window_label);
  if (!commands_.contains(command)) return fmt::format("{} not allowed by the window's capability", command);
  return std::nullopt;
}

bool Capability::opener_url_allowed(std::string_view url) const {
  // Control characters never reach the opener, whatever the pattern says.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  // With no opener patterns, every URL is refused.
  for (const auto& p : opener_urls_)
    if (glob_match(p, url)) return true;
  return false;
}

}  // namespace tarnu::platform
