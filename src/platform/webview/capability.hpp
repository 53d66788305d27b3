#pragma once
// What the page may call of the plugins: one grant per window (window-name patterns), each
// command allowed only from the application's own origin. The program's own commands are not
// listed here; the bridge lets them through for the app origin alone.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnu::platform {

class CapabilityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shell-style pattern: '*' matches any run of characters (including none), '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

class Capability {
 public:
  Capability() = default;
  // Parses the capability file's JSON (config/capabilities/main.json). Throws CapabilityError.
  static Capability parse(const nlohmann::json& doc);
  // The capability compiled into this program.
  static Capability compiled_in();

  // Nothing when `command` ("plugin:NAME|CMD") may run for a call from the window `window_label`
  // whose page is of the app origin (`local_origin`); otherwise the refusal text.
  std::optional<std::string> check(std::string_view command, std::string_view window_label, bool local_origin) const;

  // The opener's URL scope.
  bool opener_url_allowed(std::string_view url) const;

  // The file-system plugin's global scope: the `path` patterns of its allow and deny entries,
  // as written (with variables such as $APPDATA unresolved).
  const std::vector<std::string>& fs_allowed_paths() const { return fs_allow_; }
  const std::vector<std::string>& fs_denied_paths() const { return fs_deny_; }

  std::size_t size() const { return commands_.size(); }
  const std::set<std::string, std::less<>>& commands() const { return commands_; }

 private:
  bool local_only_ = true;
  std::vector<std::string> windows_;
  std::set<std::string, std::less<>> commands_;
  std::vector<std::string> opener_urls_;
  std::vector<std::string> fs_allow_;
  std::vector<std::string> fs_deny_;
};

}  // namespace tarnu::platform
