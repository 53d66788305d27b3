// Window-name and URL patterns: glob_match agrees with a plain recursive matcher, and a
// capability document of any shape is either read or refused with CapabilityError.
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "platform/webview/capability.hpp"

namespace {

// The textbook table: m[i][j] says whether the first i pattern characters match the first j
// text characters.
bool reference_match(std::string_view p, std::string_view t) {
  std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(t.size() + 1, false));
  m[0][0] = true;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    for (std::size_t j = 0; j <= t.size(); ++j) {
      if (p[i - 1] == '*') m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else m[i][j] = j > 0 && m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == t[j - 1]);
    }
  }
  return m[p.size()][t.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const auto [pattern, subject] = fuzz_split(text);
  // The reference's table grows with both lengths; keep it to inputs it answers quickly.
  if (pattern.size() * subject.size() <= 1 << 20)
    FUZZ_CHECK(tarnu::platform::glob_match(pattern, subject) == reference_match(pattern, subject));
  else (void)tarnu::platform::glob_match(pattern, subject);

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  try {
    auto cap = tarnu::platform::Capability::parse(doc);
    (void)cap.check("plugin:store|get", "main", true);
    (void)cap.opener_url_allowed(std::string(subject));
  } catch (const tarnu::platform::CapabilityError&) {
  }
  return 0;
}
