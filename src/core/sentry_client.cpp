#include "core/sentry_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"

namespace tarnu::core::sentry {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr const char* kFiltered = "[Filtered]";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The key's words, lower-cased: "accessToken", "access_token" and "Access-Token" all give
// {"access", "token"}.
std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!is_ascii_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (is_ascii_upper(c) && i > 0 && is_ascii_lower(key[i - 1]) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(ascii_lower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// A key that names a credential: "token", "password", "secret", "authorization", "cookie",
// "api_key" and their qualified forms ("access_token", "refreshToken", "X-Api-Key",
// "client_secret", "Set-Cookie"). Keys that merely contain such a word ("tokens_used",
// "token_count", "password_reset_required", "session_id") are ordinary.
bool is_credential_key(std::string_view key) {
  auto words = key_words(key);
  if (!words.empty() && words.front() == "x") words.erase(words.begin());
  // "setCookieHeader", "auth_header": the header named after what it carries carries it.
  if (words.size() > 1 && (words.back() == "header" || words.back() == "headers")) words.pop_back();
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (words.size() == 1)
    return one_of(last, {"token", "password", "passwd", "passphrase", "secret", "authorization", "auth", "cookie",
                         "apikey", "credential", "credentials", "jwt", "privatekey"});
  const bool credential_word = one_of(
      last, {"token", "password", "passwd", "passphrase", "secret", "authorization", "cookie", "credentials"});
  const bool key_word = last == "key";
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& q = words[i];
    const bool qualifies = (credential_word && one_of(q, {"access", "refresh", "id",     "auth",    "session", "bearer",
                                                          "api",    "csrf",    "xsrf",   "oauth",   "client",  "app",
                                                          "user",   "new",     "old",    "current", "confirm", "proxy",
                                                          "set",    "private", "secret", "desktop", "tarnu"})) ||
                           (key_word && one_of(q, {"api", "private", "secret", "access", "signing", "client",
                                                   "encryption", "tarnu"}));
    if (!qualifies) return false;
  }
  return true;
}

// Process-wide values known to be secret (the stored access token), filtered wherever they appear.
std::mutex g_known_m;
std::vector<std::string> g_known_secrets;
constexpr std::size_t kMinKnownSecret = 8;

bool is_token68_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}
bool is_base64url_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  return true;
}

// A word of ordinary text ("authentication", "Failed", "NOT-FOUND"), as opposed to the mixed
// letters, digits and signs of an encoded credential.
bool is_plain_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != '-') ++j;
    std::string_view part = s.substr(i, j - i);
    if (part.empty()) return false;
    bool all_lower = true, all_upper = true, capitalised = is_ascii_upper(part[0]);
    for (std::size_t k = 0; k < part.size(); ++k) {
      const char c = part[k];
      if (!is_ascii_upper(c) && !is_ascii_lower(c)) return false;
      all_lower = all_lower && is_ascii_lower(c);
      all_upper = all_upper && is_ascii_upper(c);
      if (k > 0) capitalised = capitalised && is_ascii_lower(c);
    }
    if (!all_lower && !all_upper && !capitalised) return false;
    i = j + 1;
    if (j == s.size()) break;
    if (i == s.size()) return false;  // trailing '-'
  }
  return true;
}

// What follows "Bearer "/"Basic " at `pos`: the length of the run of token characters there
// (with '=' signs), and of the credential it starts (token68: base64 or URL-safe characters,
// then padding), 0 when it is no credential of realistic length.
struct SchemeRun {
  std::size_t run = 0;
  std::size_t credential = 0;
};

SchemeRun scheme_credential(std::string_view text, std::size_t pos) {
  constexpr std::size_t kMinCredential = 8;
  SchemeRun r;
  std::size_t end = pos;
  while (end < text.size() && is_token68_char(text[end])) ++end;
  while (end < text.size() && text[end] == '=') ++end;
  std::size_t run_end = end;
  while (run_end < text.size() && (is_token68_char(text[run_end]) || text[run_end] == '=')) ++run_end;
  r.run = run_end - pos;
  // "realm=x" and "error=invalid_token" are parameters of a challenge, not credentials.
  if (run_end != end) return r;
  // A full stop after it ends the sentence; no encoding ends its credentials with one.
  while (end > pos && text[end - 1] == '.') --end;
  std::string_view candidate = text.substr(pos, end - pos);
  if (candidate.size() >= kMinCredential && !is_plain_word(candidate)) r.credential = candidate.size();
  return r;
}

// Length of a JSON web token starting at `pos` ("eyJ" header, payload, optional signature).
std::size_t jwt_length(std::string_view text, std::size_t pos) {
  constexpr std::size_t kMinHeader = 10;  // {"alg":..} encodes to more than this
  auto run = [&](std::size_t from) {
    std::size_t e = from;
    while (e < text.size() && is_base64url_char(text[e])) ++e;
    return e;
  };
  std::size_t e1 = run(pos);
  if (e1 - pos < kMinHeader || e1 >= text.size() || text[e1] != '.') return 0;
  std::size_t e2 = run(e1 + 1);
  if (e2 - e1 - 1 < 2 || e2 >= text.size() || text[e2] != '.') return 0;
  return run(e2 + 1) - pos;
}

// A value that only says whether a credential is there, not what it is.
bool names_no_value(std::string_view v) { return v.empty() || v == "true" || v == "false" || v == "null"; }

// Where an unquoted value of a credential key ends in `key=value` text: at the end of its pair
// (a query string's "&", a cookie's ";", a list's ","), of its line, or of the quoted text or
// bracket it sits in. A blank does not end it: "password=correct horse staple" is one value.
bool ends_assigned_value(char c) {
  return c == '\r' || c == '\n' || c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' || c == ')' || c == ']' ||
         c == '}' || c == '<' || c == '>';
}

bool is_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the value of a `Header: value` line ends: at the line's end, or where the text it
// sits in (a JSON string) closes, escapes a line break or goes on to its next member.
std::size_t header_value_end(std::string_view text, std::size_t v) {
  std::size_t e = v;
  while (e < text.size()) {
    const char c = text[e];
    if (c == '\r' || c == '\n') break;
    if (c == '\\' && e + 1 < text.size() && (text[e + 1] == 'n' || text[e + 1] == 'r' || text[e + 1] == '"')) break;
    if (c == '"') {
      std::size_t n = e + 1;
      while (n < text.size() && is_blank(text[n])) ++n;
      if (n == text.size() || text[n] == ',' || text[n] == '}' || text[n] == ']' || text[n] == ':') break;
    }
    ++e;
  }
  while (e > v && is_blank(text[e - 1])) --e;
  return e;
}

// The authentication scheme that opens an "Authorization: Bearer ..." value, with the blanks
// after it: the scheme says nothing secret and tells the reader what kind of credential it was.
std::size_t scheme_prefix(std::string_view text, std::size_t v) {
  for (std::string_view scheme : {"bearer", "basic", "digest", "negotiate", "token"}) {
    if (!starts_with_ci(text, v, scheme)) continue;
    std::size_t p = v + scheme.size();
    if (p >= text.size() || !is_blank(text[p])) continue;
    while (p < text.size() && is_blank(text[p])) ++p;
    return p - v;
  }
  return 0;
}

// A quote that opens or closes a text at `pos`: a bare one, or one escaped once (`\"`), as a
// JSON text quoted inside another JSON text has them.
struct Quote {
  char mark = 0;         // '"' or '\'', 0 when there is none
  bool escaped = false;  // written as backslash and quote
  std::size_t size() const { return escaped ? 2 : 1; }
};

Quote quote_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const char c = text[pos];
  if (c == '"' || c == '\'') return {c, false};
  if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\''))
    return {text[pos + 1], true};
  return {};
}

// The quote that ends just before `end`, if any.
Quote quote_before(std::string_view text, std::size_t end) {
  if (end == 0 || (text[end - 1] != '"' && text[end - 1] != '\'')) return {};
  return {text[end - 1], end >= 2 && text[end - 2] == '\\'};
}

// Where a quoted value that starts at `v` (after its opening quote) ends: at its closing quote.
// Inside a text escaped once more, backslash pairs stand for one character each, and a
// backslash among those escapes the character after it.
std::size_t quoted_value_end(std::string_view text, std::size_t v, Quote q) {
  const std::size_t n = text.size();
  std::size_t e = v;
  if (!q.escaped) {
    while (e < n && text[e] != q.mark) e += text[e] == '\\' ? 2 : 1;
    return std::min(e, n);
  }
  auto next = [&](std::size_t& p) {
    if (text[p] == '\\' && p + 1 < n) {
      p += 2;
      return text[p - 1];
    }
    return text[p++];
  };
  while (e < n) {
    const std::size_t here = e;
    const char c = next(e);
    if (c == q.mark) return here;  // the escaped closing quote, or a bare one ending the outer text
    if (c == '\\' && text[here] == '\\' && e < n) next(e);
  }
  return n;
}

// Where an unquoted value starting at `v` ends (trailing blanks left out).
std::size_t assigned_value_end(std::string_view text, std::size_t v) {
  std::size_t e = v;
  while (e < text.size() && !ends_assigned_value(text[e])) {
    // An escaped line break or quote ends the value of a text quoted inside another.
    if (text[e] == '\\' && e + 1 < text.size() &&
        (text[e + 1] == 'n' || text[e + 1] == 'r' || text[e + 1] == '"' || text[e + 1] == '\''))
      break;
    ++e;
  }
  while (e > v && is_blank(text[e - 1])) --e;
  return e;
}

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The values of credential keys in every form a text quotes them: `key=value` (a query string,
// a form, a cookie), `"key": "value"` (JSON, also escaped once more), `key: value` (a header
// line, whose value runs to the line's end) and `["key", "value"]` (a header pair), either side
// quoted with ' or " or not, blanks around the sign allowed. Ranges in ascending order.
std::vector<Range> credential_value_ranges(std::string_view text) {
  std::vector<Range> ranges;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '=' && c != ':' && c != ',') {
      ++i;
      continue;
    }
    // The key before the sign: a run of name characters, optionally quoted.
    std::size_t key_end = i;
    while (key_end > 0 && is_blank(text[key_end - 1])) --key_end;
    const Quote quote = quote_before(text, key_end);
    key_end -= quote.mark ? quote.size() : 0;
    std::size_t key_start = key_end;
    while (key_start > 0 && is_key_char(text[key_start - 1])) --key_start;
    if (quote.mark) {
      const Quote open = quote_before(text, key_start);
      if (open.mark != quote.mark || open.escaped != quote.escaped) {
        ++i;
        continue;
      }
    }
    if (c == ',') {
      // Only a pair: "[" before the quoted name, a quoted value after the comma.
      std::size_t b = key_start - (quote.mark ? quote.size() : 0);
      while (b > 0 && is_blank(text[b - 1])) --b;
      if (!quote.mark || b == 0 || text[b - 1] != '[') {
        ++i;
        continue;
      }
    }
    if (key_start == key_end || !is_credential_key(text.substr(key_start, key_end - key_start))) {
      ++i;
      continue;
    }
    // "::" and "==" are no assignment ("Token::parse", "token == null").
    if (c != ',' && i + 1 < text.size() && text[i + 1] == c) {
      i += 2;
      continue;
    }
    std::size_t v = i + 1;
    while (v < text.size() && is_blank(text[v])) ++v;
    const bool header_line = c == ':' && !quote.mark;
    if (header_line) v += scheme_prefix(text, v);
    std::size_t v_end;
    if (const Quote open = quote_at(text, v); open.mark) {
      v += open.size();
      v_end = quoted_value_end(text, v, open);
    } else if (c == ',') {
      ++i;
      continue;
    } else if (header_line) {
      v_end = header_value_end(text, v);
    } else {
      v_end = assigned_value_end(text, v);
    }
    if (text.substr(v).starts_with(kFiltered)) {
      v_end = v + std::strlen(kFiltered);  // filtered before
    } else if (!names_no_value(text.substr(v, v_end - v))) {
      ranges.push_back({v, v_end});
    }
    i = std::max(v_end, i + 1);
  }
  return ranges;
}

// `text` with each range replaced by "[Filtered]"; the ranges ascend and may overlap.
std::string replace_ranges(std::string_view text, std::vector<Range> ranges) {
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t copied = 0;
  for (const Range& r : ranges) {
    if (r.begin < copied) {  // overlaps the one replaced last
      copied = std::max(copied, r.end);
      continue;
    }
    out.append(text.substr(copied, r.begin - copied));
    out += kFiltered;
    copied = r.end;
  }
  out.append(text.substr(copied));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text with its %XX escapes decoded, and where each decoded character came from, so that
// what is found in it can be filtered in the text as it was written.
struct PercentView {
  std::string text;
  std::vector<std::size_t> from;  // one entry per character, and one for the end
};

std::optional<PercentView> percent_decoded(std::string_view s) {
  PercentView view;
  bool decoded = false;
  for (std::size_t i = 0; i < s.size();) {
    view.from.push_back(i);
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      view.text.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 3;
      decoded = true;
    } else {
      view.text.push_back(s[i++]);
    }
  }
  view.from.push_back(s.size());
  if (!decoded) return std::nullopt;
  return view;
}

std::vector<Range> known_secret_ranges(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<Range> ranges;
  for (const auto& secret : secrets)
    for (auto pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + secret.size()))
      ranges.push_back({pos, pos + secret.size()});
  return ranges;
}

void scrub_json(nlohmann::json& value) {
  if (value.is_object()) {
    // A header as {"name": ..., "value": ...}.
    if (auto n = value.find("name"), v = value.find("value"); n != value.end() && v != value.end() && n->is_string() &&
                                                              is_credential_key(n->get<std::string>()) &&
                                                              !v->is_boolean() && !v->is_null())
      *v = kFiltered;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Whether a credential is set says nothing about it; what it is does.
      if (is_credential_key(it.key()) && !it.value().is_boolean() && !it.value().is_null()) it.value() = kFiltered;
      else scrub_json(it.value());
    }
  } else if (value.is_array()) {
    // A header list as [name, value] pairs (what Headers.entries() gives).
    if (value.size() == 2 && value[0].is_string() && is_credential_key(value[0].get<std::string>()) &&
        !value[1].is_boolean() && !value[1].is_null()) {
      value[1] = kFiltered;
      return;
    }
    for (auto& v : value) scrub_json(v);
  } else if (value.is_string()) {
    value = scrub_text(value.get<std::string>());
  }
}

}  // namespace

// ---- DSN ----

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.public_key.empty()) return std::nullopt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  dsn.host = std::string(rest.substr(0, slash));
  if (dsn.host.empty() || dsn.host.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);  // "/[prefix/]project"
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path_prefix = std::string(path.substr(0, last));
  if (!all_digits(dsn.project_id)) return std::nullopt;
  return dsn;
}

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path_prefix, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

// ---- events ----

std::string new_event_id() {
  std::string id = common::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

void set_known_secrets(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return v.size() < kMinKnownSecret; });
  std::lock_guard lk(g_known_m);
  g_known_secrets = std::move(values);
}

std::string scrub_text(std::string_view text) {
  std::vector<std::string> known;
  {
    std::lock_guard lk(g_known_m);
    known = g_known_secrets;
  }
  std::string s = replace_ranges(text, known_secret_ranges(text, known));
  // Credential keys' values first: what they leave ("key=[Filtered]") can end a run that the
  // scan below then takes for a credential, and filtering twice must change nothing more.
  s = replace_ranges(s, credential_value_ranges(s));
  // The same in a URL's percent-encoded text (a query parameter holding JSON or a form),
  // filtered where it stands in the text as written.
  if (auto view = percent_decoded(s)) {
    std::vector<Range> found = known_secret_ranges(view->text, known);
    for (const Range& r : credential_value_ranges(view->text)) found.push_back(r);
    for (Range& r : found) r = {view->from[r.begin], view->from[r.end]};
    s = replace_ranges(s, std::move(found));
  }
  // Bearer and basic credentials and JSON web tokens, wherever a message happens to quote them.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    const bool word_start = i == 0 || !is_base64url_char(s[i - 1]);
    std::size_t skip = 0;
    std::size_t filtered = 0;
    if (word_start && (s[i] == 'b' || s[i] == 'B')) {
      std::size_t scheme = starts_with_ci(s, i, "bearer") ? 6 : starts_with_ci(s, i, "basic") ? 5 : 0;
      std::size_t p = i + scheme;
      if (scheme && p < s.size() && (s[p] == ' ' || s[p] == '\t')) {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
        skip = p - i;
        const SchemeRun run = scheme_credential(s, p);
        filtered = run.credential;
        // A run that is no credential is passed over whole: a token found inside it would
        // leave a shorter run that a second pass could take for one.
        if (!filtered) skip += run.run;
      }
    } else if (word_start && s.compare(i, 3, "eyJ") == 0) {
      filtered = jwt_length(s, i);
    }
    if (filtered) {
      out.append(s, copied, i + skip - copied);
      out += kFiltered;
      i += skip + filtered;
      copied = i;
    } else {
      i += std::max<std::size_t>(skip, 1);
    }
  }
  if (copied != 0) {
    out.append(s, copied);
    s = std::move(out);
  }
  return s;
}

void scrub_event(Event& event) {
  if (event.message) *event.message = scrub_text(*event.message);
  std::map<std::string, std::string> tags;
  for (auto& [key, value] : event.tags) tags[scrub_text(key)] = is_credential_key(key) ? kFiltered : scrub_text(value);
  event.tags = std::move(tags);
  scrub_json(event.extra);
  for (auto& crumb : event.breadcrumbs) {
    crumb.message = scrub_text(crumb.message);
    scrub_json(crumb.data);
  }
  scrub_json(event.user);
  if (event.exception) {
    event.exception->first = scrub_text(event.exception->first);
    event.exception->second = scrub_text(event.exception->second);
  }
}

nlohmann::json event_to_json(const Event& event, const Options& options) {
  nlohmann::ordered_json j;
  j["event_id"] = event.event_id;
  j["timestamp"] = event.timestamp;
  j["platform"] = "native";
  j["level"] = event.level;
  if (event.message) j["message"] = {{"formatted", *event.message}};
  if (!options.release.empty()) j["release"] = options.release;
  if (!options.environment.empty()) j["environment"] = options.environment;
  j["tags"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : event.tags) j["tags"][k] = v;
  j["extra"] = event.extra.is_object() ? nlohmann::ordered_json(event.extra) : nlohmann::ordered_json::object();
  if (event.user.is_object()) j["user"] = event.user;
  if (!event.breadcrumbs.empty()) {
    auto values = nlohmann::ordered_json::array();
    for (const auto& c : event.breadcrumbs) {
      nlohmann::ordered_json b;
      b["timestamp"] = c.timestamp;
      b["type"] = "default";
      b["category"] = c.category;
      b["level"] = c.level;
      b["message"] = c.message;
      if (c.data.is_object()) b["data"] = c.data;
      values.push_back(std::move(b));
    }
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (event.exception) {
    j["exception"] = {
        {"values", nlohmann::ordered_json::array({{{"type", event.exception->first},
                                                   {"value", event.exception->second},
                                                   {"mechanism", {{"type", "panic"}, {"handled", false}}}}})}};
  }
  j["sdk"] = {{"name", "tarnu.sentry"}, {"version", build::kVersion}};
  return nlohmann::json(j);  // keys sorted; the protocol does not care about order
}

std::string make_envelope(const Event& event, const Options& options) {
  const std::string payload =
      event_to_json(event, options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::ordered_json header{{"event_id", event.event_id}, {"sent_at", common::format_utc(common::utc_now())}};
  nlohmann::ordered_json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// ---- client ----

namespace {
std::string client_name() { return fmt::format("tarnu.sentry/{}", build::kVersion); }
}  // namespace

Client::Client(Options options) : options_(std::move(options)) {
  if (!options_.dsn.empty()) {
    dsn_ = parse_dsn(options_.dsn);
    // The DSN itself is not logged: it carries the project's key.
    if (!dsn_) TLOG_WARN(log::kTelemetry, "[telemetry] error reporting disabled: the DSN is not usable");
  }
  if (!dsn_) return;
  url_ = dsn_->envelope_url();
  auth_ = dsn_->auth_header(client_name());
  // Set up here, not by the sender's first request: the sender may still run at exit.
  http_global_init();
  sender_ = std::thread([this] { run(); });
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

Event Client::prepare(Event event) const {
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp.empty()) event.timestamp = common::format_utc(common::utc_now());
  if (!event.extra.is_object()) event.extra = nlohmann::json::object();
  return event;
}

std::optional<std::string> Client::capture(Event event) {
  if (!dsn_) return std::nullopt;
  event = prepare(std::move(event));
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  scrub_event(event);
  std::string id = event.event_id;
  std::string body = make_envelope(event, options_);
  bool full = false;
  {
    std::lock_guard lk(m_);
    if (closing_) return std::nullopt;
    full = queue_.size() >= options_.queue_capacity;
    if (!full) queue_.push_back(std::move(body));
  }
  if (full) {
    TLOG_WARN(log::kTelemetry, "[telemetry] send queue full, event {} dropped", id);
    return std::nullopt;
  }
  cv_.notify_all();
  return id;
}

bool Client::send_now(Event event, std::chrono::milliseconds timeout) {
  if (!dsn_) return false;
  event = prepare(std::move(event));
  scrub_event(event);
  return post(make_envelope(event, options_), timeout, false);
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [this] { return queue_.empty() && !in_flight_; });
}

void Client::close(std::chrono::milliseconds timeout) {
  if (!sender_.joinable()) return;
  flush(timeout);
  {
    std::lock_guard lk(m_);
    closing_ = true;
    queue_.clear();
  }
  abort_.cancel();
  cv_.notify_all();
  sender_.join();
}

void Client::retire() {
  {
    std::lock_guard lk(m_);
    closing_ = true;
    queue_.clear();
  }
  abort_.cancel();
  cv_.notify_all();
}

void Client::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [this] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    const bool blocked = std::chrono::steady_clock::now() < blocked_until_;
    lk.unlock();
    if (!blocked) post(body, options_.http_timeout, true);
    lk.lock();
    in_flight_ = false;
    cv_.notify_all();
  }
}

bool Client::post(const std::string& body, std::chrono::milliseconds timeout, bool abortable) {
  HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  req.body = body;
  req.user_agent = client_name();
  req.timeout = std::chrono::milliseconds(std::max<std::int64_t>(1, timeout.count()));
  // The service answers as it is, redirects included; its answer's body is of no use.
  req.redirects = RedirectPolicy::None;
  req.sink = [](std::span<const std::uint8_t>) {};
  req.max_body = std::numeric_limits<std::uint64_t>::max();
  // A closing client cuts a slow transfer short instead of holding up the exit.
  if (abortable) req.cancel = &abort_;

  long status = 0;
  std::string failure;
  try {
    HttpClient client;
    auto response = client.send(req);
    status = response.status;
    if (status == 429) {
      long long retry_after = response.retry_after.count();
      if (retry_after <= 0) retry_after = 60;
      // try_lock: on the crash path the lock may be held by the thread that failed.
      std::unique_lock lk(m_, std::try_to_lock);
      if (lk.owns_lock())
        blocked_until_ = std::chrono::steady_clock::now() +
                         std::chrono::seconds(std::min<long long>(retry_after, 3600));
    }
  } catch (const HttpError& e) {
    failure = e.cause().empty() ? e.what() : e.cause();
  }
  if (abort_.cancelled()) {
    // Closing: the process may be past the point where logging is safe.
  } else if (!failure.empty()) TLOG_WARN(log::kTelemetry, "[telemetry] event delivery failed: {}", failure);
  else if (status >= 300) TLOG_WARN(log::kTelemetry, "[telemetry] event delivery refused with HTTP status {}", status);
  return failure.empty() && status >= 200 && status < 300;
}

}  // namespace tarnu::core::sentry
