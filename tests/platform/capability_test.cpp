/*
 * Checks the capability grant: glob_match as used for window patterns and the opener scope, the
 * size and some names of the compiled-in grant, check's decision on a command, a window and
 * whether the page is local, opener_url_allowed's schemes, and parse's refusal of malformed
 * documents. check answers an empty optional to allow and otherwise the refusal text, so the tests
 * compare has_value with the expected decision.
 */
#include <gtest/gtest.h>

#include "platform/webview/capability.hpp"

namespace tarnu::platform {
namespace {

TEST(GlobMatch, MatchesStarsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern '*' matches any run of characters, including none, and '?' matches exactly one;
  // every other character, and any '*' or '?' in the text, must match literally.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"*", "anything", true},
      {"ma*", "main", true},
      {"*in", "main", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"https://*", "https://a/b?c", true},
      {"https://*", "http://a", false},
      {"mailto:*", "mailto:", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      // Found by fuzzing: a '*' in the text was taken as the pattern's star used up.
      {"*", "*x", true},
      {"https://*", "https://a/*/b", true},
      {"a*", "a*", true},
      {"*b", "*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// The count is exact, so a grant that adds or drops a command fails here even if the names listed
// below are still present.
TEST(Capability, CompiledInGrantHoldsTheHundredFortyCommands) {
  Capability cap = Capability::compiled_in();
  EXPECT_EQ(cap.size(), 140u);
  for (const char* cmd : {"plugin:store|set", "plugin:store|load", "plugin:event|listen", "plugin:app|version",
                          "plugin:process|restart", "plugin:opener|open_url", "plugin:resources|close",
                          "plugin:updater|check", "plugin:window|inner_size", "plugin:fs|read_file", "plugin:log|log"})
    EXPECT_TRUE(cap.commands().contains(std::string(cmd))) << cmd;
}

TEST(Capability, ChecksCommandWindowAndOrigin) {
  Capability cap = Capability::compiled_in();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // Three things must all hold: the exact command name, the main window, and a local page. Program
  // commands are not in the grant, so check refuses them; the router tests show those commands run
  // anyway.
  const Case cases[] = {
      {"plugin:store|set", "main", true, true},
      {"plugin:store|set", "other", true, false},  // another window's page
      {"plugin:store|set", "main", false, false},  // a remote page in the main window
      {"plugin:window|inner_size", "main", true, true},
      {"plugin:window|close", "main", true, false},  // not granted: the page cannot close the window
      {"plugin:window|set_size", "main", true, false},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:store|set ", "main", true, false},  // exact names only
      {"start_timer", "main", true, false},        // program commands never pass through the grant
  };
  for (const auto& c : cases) {
    auto refusal = cap.check(c.command, c.window, c.local);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " on " << c.window << " local=" << c.local;
    if (refusal) {
      // A refusal names the command it refuses.
      EXPECT_NE(refusal->find(c.command), std::string::npos) << *refusal;
    }
  }
}

TEST(Capability, OpenerScopeAllowsOnlyFourSchemes) {
  Capability cap = Capability::compiled_in();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/x?y=1", true},
      {"http://localhost:4000/", true},
      {"mailto:a@b.c", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"ms-settings:privacy", false},
      {"x-apple.systempreferences:com.apple", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},
      {"https://example.org/\nrm", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap.opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(Capability, ParseRejectsMalformedDocuments) {
  // A document needs windows and permissions; an empty window list, and permission entries that
  // are not command names, are refused as well.
  EXPECT_THROW(Capability::parse(nlohmann::json::object()), CapabilityError);
  EXPECT_THROW(Capability::parse({{"windows", nlohmann::json::array()}, {"permissions", nlohmann::json::object()}}),
               CapabilityError);
  EXPECT_THROW(Capability::parse({{"windows", {"main"}}, {"permissions", {{"store", {1, 2}}}}}), CapabilityError);
  // The window entry is a pattern, so "ma*" grants "main"; the command is formed as
  // plugin:<plugin>|<name>.
  Capability c = Capability::parse({{"windows", {"ma*"}}, {"permissions", {{"store", {"get"}}}}});
  EXPECT_FALSE(c.check("plugin:store|get", "main", true).has_value());
  EXPECT_FALSE(c.opener_url_allowed("https://x"));  // no opener scope: nothing may be opened
}

}  // namespace
}  // namespace tarnu::platform
