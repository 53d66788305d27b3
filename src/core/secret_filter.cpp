#include "core/secret_filter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base64.hpp"

namespace tarnu::core {

namespace {

constexpr std::string_view kFiltered = kFilteredText;

// ---- characters ----

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  return true;
}

// ---- credential names ----

// The words of a name, lower-cased: split at every character that is no letter or digit, where
// a lower-case letter meets a capital ("passWord"), before the last capital of a run that goes
// on in lower case ("APIKey": "api", "key") and between letters and digits.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (!word.empty()) {
      const char prev = name[i - 1];
      const bool split = (is_ascii_lower(prev) && is_ascii_upper(c)) ||
                         (is_ascii_upper(prev) && is_ascii_upper(c) && i + 1 < name.size() &&
                          is_ascii_lower(name[i + 1])) ||
                         (is_ascii_digit(prev) != is_ascii_digit(c));
      if (split) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    word.push_back(ascii_lower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// What names a credential, as its words run together ("api key" is "apikey").
bool is_credential_term(std::string_view w) {
  return one_of(w, {"password", "passwd", "pwd", "pass", "passphrase", "secret", "token", "session", "sessionid",
                    "cookie", "cookies", "authorization", "auth", "apikey", "privatekey", "secretkey", "accesskey",
                    "signingkey", "clientkey", "encryptionkey", "tarnukey", "credential", "credentials", "jwt",
                    // One-time codes and PINs.
                    "otp", "totp", "hotp", "passcode", "pin", "pincode", "resetcode", "verificationcode", "verifycode",
                    "confirmationcode", "securitycode", "onetimecode", "otpcode", "mfacode", "2facode", "smscode",
                    "emailcode", "logincode"});
}

// The longer terms, which also count glued to the end of another word ("accesstoken",
// "jsessionid", "clientsecret"): none of them ends an ordinary word that would be used as a key.
bool ends_with_glued_term(std::string_view w) {
  for (std::string_view t :
       {"password", "passwd", "passphrase", "secret", "token", "session", "sessionid", "cookie", "authorization",
        "apikey", "privatekey", "secretkey", "accesskey", "credential", "credentials", "passcode", "otp"})
    if (w.size() > t.size() && w.ends_with(t)) return true;
  return false;
}

// A word after the credential's that makes the name one of a measure or a state of it.
bool is_measure_word(std::string_view w) {
  return one_of(
      w, {"count",    "counts",  "number",   "num",     "length",  "len",     "size",       "used",        "reset",
          "required", "enabled", "disabled", "expires", "expiry",  "expired", "expiration", "exp",         "ttl",
          "age",      "timeout", "duration", "start",   "started", "end",     "ended",      "time",        "type",
          "kind",     "status",  "state",    "mode",    "valid",   "invalid", "changed",    "present",     "exists",
          "limit",    "policy",  "strength", "hint",    "field",   "label",   "prompt",     "placeholder", "name",
          "version",  "format",  "error",    "errors",  "rules"});
}

// A word before the credential's that makes the name a question about it.
bool is_question_word(std::string_view w) {
  return one_of(w, {"has", "have", "is", "no", "needs", "requires", "uses", "with", "without", "missing", "max", "min",
                    "num", "show", "hide"});
}

constexpr std::size_t kMaxTermWords = 3;
constexpr std::size_t kMaxTermLength = 16;

}  // namespace

bool is_credential_name(std::string_view name) {
  // Most names hold no part of any term: they are let go without being taken apart.
  constexpr std::size_t kQuickLength = 256;
  if (name.size() <= kQuickLength) {
    std::array<char, kQuickLength> buf;
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = ascii_lower(name[i]);
    const std::string_view lower(buf.data(), name.size());
    bool any = false;
    for (std::string_view part : {"pass", "pwd", "secret", "token", "session", "cookie", "auth", "key", "credential",
                                  "jwt", "otp", "pin", "code"})
      any = any || lower.find(part) != std::string_view::npos;
    if (!any) return false;
  }
  const auto words = name_words(name);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string joined;
    for (std::size_t j = i; j < words.size() && j - i < kMaxTermWords; ++j) {
      joined += words[j];
      if (joined.size() > kMaxTermLength && j > i) break;
      const bool term = is_credential_term(joined) || (j == i && ends_with_glued_term(joined));
      if (!term) continue;
      // A work session's id ("session_id", "Session ID") names which session, and opens none.
      if (words[i] == "session" &&
          ((j == i && j + 1 < words.size() && words[j + 1] == "id") || (j == i + 1 && words[j] == "id")))
        continue;
      if (i > 0 && is_question_word(words[i - 1])) continue;
      if (j + 1 < words.size() && is_measure_word(words[j + 1])) continue;
      return true;
    }
  }
  return false;
}

namespace {

// ---- ranges ----

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// `text` with each range replaced by "[Filtered]"; the ranges may overlap.
std::string replace_ranges(std::string_view text, std::vector<Range> ranges) {
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  bool open = false;  // the last range written has not been passed yet
  for (const Range& r : ranges) {
    if (open && r.begin <= copied) {  // overlaps or touches the one replaced last
      copied = std::max(copied, r.end);
      continue;
    }
    out.append(text.substr(copied, r.begin - copied));
    out += kFiltered;
    copied = r.end;
    open = true;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- values of credential names ----

// A quote that opens or closes a text at `pos`: a bare one, or one escaped (`\"`, `\\\"`, ...)
// as a JSON text quoted inside another, once or more, has them.
struct Quote {
  char mark = 0;                // '"' or '\'', 0 when there is none
  std::size_t backslashes = 0;  // written after this many backslashes
  std::size_t size() const { return backslashes + 1; }
};

constexpr std::size_t kMaxQuoteEscapes = 64;

Quote quote_at(std::string_view text, std::size_t pos) {
  std::size_t k = 0;
  while (pos + k < text.size() && text[pos + k] == '\\' && k < kMaxQuoteEscapes) ++k;
  if (pos + k >= text.size() || (text[pos + k] != '"' && text[pos + k] != '\'')) return {};
  return {text[pos + k], k};
}

// The quote that ends just before `end`, if any.
Quote quote_before(std::string_view text, std::size_t end) {
  if (end == 0 || (text[end - 1] != '"' && text[end - 1] != '\'')) return {};
  std::size_t k = 0;
  while (end - 1 > k && text[end - 2 - k] == '\\' && k < kMaxQuoteEscapes) ++k;
  return {text[end - 1], k};
}

// Where a quoted value that starts at `v` (after its opening quote) ends: at its closing quote.
// Inside a text escaped once more, backslash pairs stand for one character each, and a
// backslash among those escapes the character after it. Deeper, a quote after fewer
// backslashes than the opening one's closes it (its own, or the outer text's).
std::size_t quoted_value_end(std::string_view text, std::size_t v, Quote q) {
  const std::size_t n = text.size();
  std::size_t e = v;
  if (q.backslashes == 0) {
    while (e < n && text[e] != q.mark) e += text[e] == '\\' ? 2 : 1;
    return std::min(e, n);
  }
  if (q.backslashes == 1) {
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
  while (e < n) {
    std::size_t run = 0;
    while (e + run < n && text[e + run] == '\\') ++run;
    if (e + run < n && text[e + run] == q.mark && run <= q.backslashes) return e;
    e += run + 1;
  }
  return n;
}

// Where an unquoted value of a credential name in `name=value` text ends: at the end of its pair
// (a query string's "&", a cookie's ";"), of its line, or of the quoted text it sits in. A blank
// does not end it ("password=correct horse staple" is one value), nor does a comma or a closing
// bracket inside the token ("password=hun,ter)2"): a bracket ends it only where it closes one
// opened before the name ("f(password=hunter2) done"), and a comma never.
bool ends_assigned_value(char c) {
  return c == '\r' || c == '\n' || c == '&' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>';
}

bool is_opening(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_closing(char c) { return c == ')' || c == ']' || c == '}'; }

// How many brackets are open at `pos` on its line (looking back a bounded way).
std::size_t open_brackets_before(std::string_view text, std::size_t pos) {
  constexpr std::size_t kLookBack = 512;
  const std::size_t low = pos > kLookBack ? pos - kLookBack : 0;
  std::size_t closed = 0, open = 0;
  for (std::size_t j = pos; j-- > low;) {
    const char c = text[j];
    if (c == '\n' || c == '\r') break;
    if (is_closing(c)) ++closed;
    else if (is_opening(c)) {
      if (closed > 0) --closed;
      else ++open;
    }
  }
  return open;
}

// Where an unquoted value starting at `v`, whose name begins at `name_begin`, ends (trailing
// blanks left out). The value of a quoted name (a JSON member: a number or a literal) ends at the
// member's comma or bracket as JSON has it.
std::size_t assigned_value_end(std::string_view text, std::size_t name_begin, std::size_t v, bool json_member) {
  if (json_member) {
    std::size_t e = v;
    while (e < text.size() && !ends_assigned_value(text[e]) && text[e] != ',' && !is_closing(text[e]) &&
           !(text[e] == '\\' && e + 1 < text.size() &&
             std::string_view("nr\"'").find(text[e + 1]) != std::string_view::npos))
      ++e;
    while (e > v && is_blank(text[e - 1])) --e;
    return e;
  }
  const std::size_t outer = open_brackets_before(text, name_begin);
  std::size_t inner = 0;
  std::size_t e = v;
  while (e < text.size() && !ends_assigned_value(text[e])) {
    const char c = text[e];
    // An escaped line break or quote ends the value of a text quoted inside another.
    if (c == '\\' && e + 1 < text.size() &&
        (text[e + 1] == 'n' || text[e + 1] == 'r' || text[e + 1] == '"' || text[e + 1] == '\''))
      break;
    if (is_opening(c)) ++inner;
    if (is_closing(c)) {
      if (inner > 0) --inner;
      else if (outer > 0) break;
    }
    ++e;
  }
  while (e > v && is_blank(text[e - 1])) --e;
  return e;
}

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

// Where a bracketed value (a JSON array or object written as text) that opens at `v` closes:
// just past its matching bracket, quoted texts inside it skipped; the text's end when it never
// closes.
std::size_t bracket_end(std::string_view text, std::size_t v) {
  std::size_t depth = 0;
  char in_quote = 0;
  for (std::size_t e = v; e < text.size(); ++e) {
    const char c = text[e];
    if (in_quote) {
      if (c == '\\') ++e;
      else if (c == in_quote) in_quote = 0;
    } else if (c == '"' || c == '\'') {
      in_quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return e + 1;
    }
  }
  return text.size();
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

// A value that only says whether a credential is there, not what it is.
bool names_no_value(std::string_view v) { return v.empty() || v == "true" || v == "false" || v == "null"; }

// Characters of an unquoted name: "user[password]" is one name.
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '[' || c == ']'; }

// Bounds of the look back from a sign to its name, so that each sign costs a bounded amount.
constexpr std::size_t kMaxName = 128;

struct Name {
  std::size_t begin = 0;
  std::size_t end = 0;
  Quote quote;  // the quotes around it, if any
};

// The name before a sign at `sign`: a quoted text (of at most kMaxName bytes on one line) or a
// run of name characters, blanks allowed between it and the sign.
std::optional<Name> name_before(std::string_view text, std::size_t sign) {
  std::size_t end = sign;
  while (end > 0 && is_blank(text[end - 1])) --end;
  if (const Quote q = quote_before(text, end); q.mark) {
    const std::size_t close = end - q.size();
    const std::size_t low = close > kMaxName ? close - kMaxName : 0;
    for (std::size_t j = close; j-- > low;) {
      const char c = text[j];
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c != q.mark) continue;
      std::size_t k = 0;
      while (k < j && k <= kMaxQuoteEscapes && text[j - 1 - k] == '\\') ++k;
      if (k == q.backslashes) return Name{j + 1, close, q};
      if (k < q.backslashes) return std::nullopt;  // the outer text's quote: no name of its own
    }
    return std::nullopt;
  }
  std::size_t begin = end;
  while (begin > 0 && end - begin < kMaxName && is_name_char(text[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  return Name{begin, end, {}};
}

// Whether the name before a sign names a credential: the name itself, or a label of two words
// ("API key", "Session ID") whose last word is the name and that opens its text, line or field.
// In the middle of a sentence the word before is the sentence's ("failed to retrieve
// encryption key: <reason>").
bool names_credential(std::string_view text, const Name& name) {
  if (is_credential_name(text.substr(name.begin, name.end - name.begin))) return true;
  if (name.quote.mark || name.begin < 2 || text[name.begin - 1] != ' ' || !is_name_char(text[name.begin - 2]))
    return false;
  std::size_t begin = name.begin - 1;
  while (begin > 0 && name.begin - 1 - begin < kMaxName && is_name_char(text[begin - 1])) --begin;
  std::size_t before = begin;
  while (before > 0 && is_blank(text[before - 1])) --before;
  const bool opens_field = before == 0 ||
                           std::string_view(".,;:|{([\"'\n\r>").find(text[before - 1]) != std::string_view::npos;
  return opens_field && is_credential_name(text.substr(begin, name.end - begin));
}

// What a member of an object says: a credential's value, the label of a name/value pair
// ({"key": "Authorization", ...}, {"name": "password", ...}), the value of such a pair, or
// nothing of interest.
enum class Role { None, Credential, Label, Value };

Role member_role(std::string_view text, const Name& name, std::string_view name_text) {
  if (names_credential(text, name)) return Role::Credential;
  if (name_text.size() > 9) return Role::None;
  std::string lower(name_text);
  for (auto& ch : lower) ch = ascii_lower(ch);
  if (one_of(lower, {"key", "name", "header", "field", "param", "parameter", "label", "k", "n"})) return Role::Label;
  if (one_of(lower, {"value", "val", "v"})) return Role::Value;
  return Role::None;
}

// Whether two members stand in the same object: near each other, no brace between them.
bool same_object(std::string_view text, std::size_t from, std::size_t to) {
  constexpr std::size_t kMaxPairSpan = 1024;
  if (to < from || to - from > kMaxPairSpan) return false;
  return text.substr(from, to - from).find_first_of("{}") == std::string_view::npos;
}

// The values of credential names in every form a text gives them: `name=value` (a query
// string, a form, a cookie), `"name": "value"` (JSON, also escaped once or more), `name: value`
// (a header line, whose value runs to the line's end), `name => value` (a map as printed) and
// `["name", "value"]` (a header pair); either side quoted with ' or " or not, blanks around the
// sign allowed, the value on the next line when the name's line ends at the sign.
void name_value_ranges(std::string_view text, std::vector<Range>& out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t credential_label_end = kNone;  // where the last label naming a credential ended
  Range pending_value{kNone, kNone};         // the last value member, not yet known to be one
  while (i < n) {
    const char c = text[i];
    if (c != '=' && c != ':' && c != ',') {
      ++i;
      continue;
    }
    std::size_t sign_size = 1;
    if (c == '=' && i + 1 < n && text[i + 1] == '>') {
      sign_size = 2;
    } else if (c != ',' && i + 1 < n && text[i + 1] == c) {
      // "::" and "==" are no assignment ("Token::parse", "token == null").
      i += 2;
      continue;
    } else if (c == ':' && i + 2 < n && text[i + 1] == '/' && text[i + 2] == '/') {
      i += 3;  // a URL's scheme
      continue;
    }
    const auto name = name_before(text, i);
    if (!name) {
      ++i;
      continue;
    }
    if (c == ',') {
      // Only a pair: "[" before the quoted name, a quoted value after the comma.
      std::size_t b = name->begin - (name->quote.mark ? name->quote.size() : 0);
      while (b > 0 && is_blank(text[b - 1])) --b;
      if (!name->quote.mark || b == 0 || text[b - 1] != '[') {
        ++i;
        continue;
      }
    }
    const std::string_view name_text = text.substr(name->begin, name->end - name->begin);
    const Role role = c == ',' ? (names_credential(text, *name) ? Role::Credential : Role::None)
                               : member_role(text, *name, name_text);
    if (role == Role::None) {
      ++i;
      continue;
    }
    std::size_t v = i + sign_size;
    while (v < n && is_blank(text[v])) ++v;
    if (c != ',') {
      // "password:" and its value on the next line.
      std::size_t w = v;
      if (w < n && text[w] == '\r') ++w;
      if (w < n && text[w] == '\n') ++w;
      if (w != v) {
        while (w < n && is_blank(text[w])) ++w;
        v = w;
      }
    }
    const bool header_line = c == ':' && !name->quote.mark;
    if (header_line) v += scheme_prefix(text, v);
    std::size_t v_end;
    bool value = true;
    if (text.substr(v).starts_with(kFiltered)) {
      // Filtered before; what goes on after the mark in the same value ("[Filtered]hunter2") is
      // still the value's.
      v_end = c == ','      ? v + kFiltered.size()
              : header_line ? header_value_end(text, v)
                            : assigned_value_end(text, name->begin, v, name->quote.mark != 0);
      value = v_end > v + kFiltered.size();
      if (!value) v_end = v + kFiltered.size();
    } else if (const Quote open = quote_at(text, v); open.mark) {
      v += open.size();
      v_end = quoted_value_end(text, v, open);
    } else if (!header_line && v < n && (text[v] == '[' || text[v] == '{')) {
      v_end = bracket_end(text, v);
    } else if (c == ',') {
      ++i;
      continue;
    } else if (header_line) {
      v_end = header_value_end(text, v);
    } else {
      v_end = assigned_value_end(text, name->begin, v, name->quote.mark != 0);
    }
    const Range found{v, v_end};
    const bool secret_value = value && !names_no_value(text.substr(v, v_end - v));
    if (role == Role::Credential) {
      if (secret_value) out.push_back(found);
    } else if (role == Role::Label) {
      // {"key": "Authorization", "value": ...}: the value member before or after it is the credential.
      if (is_credential_name(text.substr(v, v_end - v))) {
        if (pending_value.end != kNone && same_object(text, pending_value.end, name->begin))
          out.push_back(pending_value);
        credential_label_end = v_end;
      } else {
        credential_label_end = kNone;  // the next pair's label
      }
      pending_value = {kNone, kNone};
    } else if (role == Role::Value && secret_value) {
      if (credential_label_end != kNone && same_object(text, credential_label_end, name->begin)) out.push_back(found);
      else pending_value = found;
    }
    // A label's or value member's text is read on: it may hold a credential of its own.
    i = role == Role::Credential ? std::max(v_end, i + 1) : i + 1;
  }
}

// The values of command-line options named as credentials: `--password hunter2`, `--api-key
// 'a b'` (the `--name=value` form is a pair like any other). The value is the next argument:
// quoted, to its closing quote; otherwise to the next blank.
void argument_ranges(std::string_view text, std::vector<Range>& out) {
  const std::size_t n = text.size();
  for (auto pos = text.find("--"); pos != std::string_view::npos; pos = text.find("--", pos + 2)) {
    if (pos > 0 && !is_blank(text[pos - 1]) && text[pos - 1] != '"' && text[pos - 1] != '\'' && text[pos - 1] != '[' &&
        text[pos - 1] != ',')
      continue;
    std::size_t name_end = pos + 2;
    while (name_end < n && name_end - pos <= kMaxName &&
           (is_ascii_alnum(text[name_end]) || text[name_end] == '-' || text[name_end] == '_'))
      ++name_end;
    if (name_end == pos + 2 || name_end >= n || !is_blank(text[name_end])) continue;
    if (!is_credential_name(text.substr(pos + 2, name_end - pos - 2))) continue;
    std::size_t v = name_end;
    while (v < n && is_blank(text[v])) ++v;
    if (v >= n || text[v] == '-' || text[v] == '\r' || text[v] == '\n') continue;  // a switch without a value
    if (text.substr(v).starts_with(kFiltered)) continue;
    std::size_t v_end;
    if (const Quote open = quote_at(text, v); open.mark) {
      v += open.size();
      v_end = quoted_value_end(text, v, open);
    } else {
      v_end = v;
      while (v_end < n && !is_blank(text[v_end]) && text[v_end] != '\r' && text[v_end] != '\n' && text[v_end] != '"')
        ++v_end;
    }
    if (v_end > v) out.push_back({v, v_end});
    pos = v_end > pos + 2 ? v_end - 2 : pos;
  }
}

// The text of XML elements named as credentials: `<password>S</password>`, with attributes,
// namespaces and CDATA; a value runs to the next tag.
void element_ranges(std::string_view text, std::vector<Range>& out) {
  constexpr std::size_t kMaxTag = 1024;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (text[i] != '<' || !is_ascii_alpha(text[i + 1])) continue;
    std::size_t name_end = i + 1;
    while (name_end < n && name_end - i <= kMaxName &&
           (is_ascii_alnum(text[name_end]) || text[name_end] == '_' || text[name_end] == '-' || text[name_end] == ':' ||
            text[name_end] == '.'))
      ++name_end;
    std::size_t gt = name_end;
    while (gt < n && gt - name_end < kMaxTag && text[gt] != '>' && text[gt] != '<') ++gt;
    if (gt >= n || text[gt] != '>') continue;
    if (text[gt - 1] == '/' || !is_credential_name(text.substr(i + 1, name_end - i - 1))) {
      i = gt;
      continue;
    }
    std::size_t v = gt + 1;
    std::size_t v_end;
    if (text.substr(v).starts_with("<![CDATA[")) {
      const auto close = text.find("]]>", v);
      v_end = close == std::string_view::npos ? n : close + 3;
    } else {
      v_end = std::min(text.find('<', v), n);
    }
    std::string_view value = text.substr(v, v_end - v);
    const bool blank = value.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank && !value.starts_with(kFiltered)) out.push_back({v, v_end});
    i = v_end - 1;
  }
}

// The user part of a URL, name and password alike: "https://bob:S@proxy.local:8080".
void url_user_ranges(std::string_view text, std::vector<Range>& out) {
  const std::size_t n = text.size();
  for (auto pos = text.find("://"); pos != std::string_view::npos; pos = text.find("://", pos + 3)) {
    if (pos == 0 || !is_ascii_alnum(text[pos - 1])) continue;
    const std::size_t begin = pos + 3;
    std::size_t e = begin;
    while (e < n && text[e] != '@') {
      const char c = text[e];
      if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' ||
          c == '\'' || c == '<' || c == '>' || c == '`' || c == '[' || c == ']' || c == '{' || c == '}' || c == '|')
        break;
      ++e;
    }
    if (e < n && text[e] == '@' && e > begin) out.push_back({begin, e});
  }
}

// ---- credentials by shape ----

bool is_token68_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}
bool is_base64url_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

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

// Bearer and basic credentials and JSON web tokens, wherever a text happens to quote them.
void shape_ranges(std::string_view s, std::vector<Range>& out) {
  for (std::size_t i = 0; i < s.size();) {
    const bool word_start = i == 0 || !is_base64url_char(s[i - 1]);
    std::size_t skip = 0;
    std::size_t filtered = 0;
    if (word_start && (s[i] == 'b' || s[i] == 'B')) {
      std::size_t scheme = starts_with_ci(s, i, "bearer") ? 6 : starts_with_ci(s, i, "basic") ? 5 : 0;
      std::size_t p = i + scheme;
      if (scheme && p < s.size() && is_blank(s[p])) {
        while (p < s.size() && is_blank(s[p])) ++p;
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
      out.push_back({i + skip, i + skip + filtered});
      i += skip + filtered;
    } else {
      i += std::max<std::size_t>(skip, 1);
    }
  }
}

// ---- known secrets ----

// Only values shaped like the tokens this program handles count as known secrets when they come
// from the store (which the page can write): a run of token characters (Base64 of either
// alphabet, padding, and the signs of cookie and web tokens) of realistic length that mixes
// letters with digits or cases. Words, sentences and bracketed labels ("[updater]", "install
// failed") never do, so that no stored value can cut ordinary words out of every line.
constexpr std::size_t kMinTokenSecret = 16;
constexpr std::size_t kMaxTokenSecret = 4096;
// At most this many stored values are known at once; what the page stores past it is not read.
constexpr std::size_t kMaxStoredSecrets = 256;
// Values the program holds itself while it sends them (a password, a code): any shape, but
// not shorter than this, and those shorter than kMinLooseAnywhere only as a word of their own.
constexpr std::size_t kMinHeldSecret = 4;
constexpr std::size_t kMinLooseAnywhere = 8;
constexpr std::size_t kMaxHeldSecrets = 64;
// Every indexed form is found through its first kKeyLength characters: one hash lookup per
// position of a run of token characters, whatever the number of secrets.
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kMaxSameKey = 8;

bool is_secret_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

bool is_token_shaped(std::string_view value) {
  if (value.size() < kMinTokenSecret || value.size() > kMaxTokenSecret) return false;
  bool digit = false, letter = false, lower = false;
  std::size_t case_changes = 0;  // a capital right after a lower-case letter
  for (const char c : value) {
    if (!is_secret_char(c)) return false;
    digit = digit || is_ascii_digit(c);
    letter = letter || is_ascii_alpha(c);
    if (is_ascii_upper(c) && lower) ++case_changes;
    lower = is_ascii_lower(c);
  }
  // Letters without digits count only when their cases change as often as random text makes
  // them, not as an identifier's words do ("signedOutSessions").
  constexpr std::size_t kRandomCaseChanges = 6;
  constexpr std::size_t kLongLettersOnly = 32;
  return (digit && letter) || (case_changes >= kRandomCaseChanges && value.size() >= kLongLettersOnly);
}

namespace {

// Characters a known value is cut along with when they touch it: the rest of its token.
bool continues_token(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '~'; }
bool is_base64_text_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_'; }

struct KnownSecrets {
  std::vector<std::string> stored;  // as set_known_secrets kept them
  std::vector<std::string> held;
  // Every form looked for: each value and its Base64 as it reads wherever the value sits in the
  // encoded bytes (at each of the three offsets, without the characters its neighbours share),
  // in both alphabets.
  std::vector<std::string> forms;
  std::vector<bool> encoded;
  // Forms by their first kKeyLength characters (views into `forms`, which no longer changes).
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_key;
  // Held forms that cannot be indexed (short, or with other characters), looked for one by one.
  std::vector<std::uint32_t> loose;
};

void add_forms(KnownSecrets& known, const std::string& value) {
  known.forms.push_back(value);
  known.encoded.push_back(false);
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string text = common::base64_encode(std::string(offset, '\0') + value);
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t last = 8 * (offset + value.size()) / 6;
    if (last <= first) continue;
    std::string inner = text.substr(first, last - first);
    std::string url_safe = inner;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    if (url_safe != inner) {
      known.forms.push_back(std::move(url_safe));
      known.encoded.push_back(true);
    }
    known.forms.push_back(std::move(inner));
    known.encoded.push_back(true);
  }
}

std::shared_ptr<const KnownSecrets> make_known(std::vector<std::string> stored, std::vector<std::string> held) {
  auto known = std::make_shared<KnownSecrets>();
  for (const auto& value : stored) add_forms(*known, value);
  for (const auto& value : held) add_forms(*known, value);
  for (std::uint32_t i = 0; i < known->forms.size(); ++i) {
    const std::string& form = known->forms[i];
    const bool indexable = form.size() >= kKeyLength &&
                           std::all_of(form.begin(), form.begin() + kKeyLength, is_secret_char);
    if (!indexable) {
      // Only a held value's forms get here (stored ones are token-shaped), and their number is bounded.
      if (form.size() >= kMinHeldSecret) known->loose.push_back(i);
      continue;
    }
    auto& same = known->by_key[std::string_view(form).substr(0, kKeyLength)];
    if (same.size() < kMaxSameKey) same.push_back(i);
  }
  known->stored = std::move(stored);
  known->held = std::move(held);
  return known;
}

std::mutex g_known_m;
std::shared_ptr<const KnownSecrets> g_known = make_known({}, {});

std::shared_ptr<const KnownSecrets> known_secrets() {
  std::lock_guard lk(g_known_m);
  return g_known;
}

// The range a form found at [begin, end) takes out: a value to the end of the token it stands
// in, an encoded one with its whole encoded run and padding.
Range known_range(std::string_view text, std::size_t begin, std::size_t end, bool encoded) {
  if (encoded) {
    while (begin > 0 && is_base64_text_char(text[begin - 1])) --begin;
    while (end < text.size() && is_base64_text_char(text[end])) ++end;
  } else {
    while (begin > 0 && continues_token(text[begin - 1])) --begin;
    while (end < text.size() && continues_token(text[end])) ++end;
  }
  while (end < text.size() && text[end] == '=') ++end;
  return {begin, end};
}

void known_secret_ranges(std::string_view text, const KnownSecrets& known, std::vector<Range>& out) {
  const std::size_t n = text.size();
  if (!known.by_key.empty()) {
    std::size_t run = 0;  // token characters ending at i
    for (std::size_t i = 0; i < n; ++i) {
      run = is_secret_char(text[i]) ? run + 1 : 0;
      if (run < kKeyLength) continue;
      const std::size_t at = i + 1 - kKeyLength;
      const auto it = known.by_key.find(text.substr(at, kKeyLength));
      if (it == known.by_key.end()) continue;
      for (const std::uint32_t f : it->second) {
        const std::string& form = known.forms[f];
        if (text.compare(at, form.size(), form) == 0)
          out.push_back(known_range(text, at, at + form.size(), known.encoded[f]));
      }
    }
  }
  for (const std::uint32_t f : known.loose) {
    const std::string& form = known.forms[f];
    for (auto pos = text.find(form); pos != std::string_view::npos; pos = text.find(form, pos + 1)) {
      const std::size_t end = pos + form.size();
      // A short value counts only as a word of its own ("1234" is no part of "2024-12-34").
      if (form.size() < kMinLooseAnywhere &&
          ((pos > 0 && is_ascii_alnum(text[pos - 1])) || (end < n && is_ascii_alnum(text[end]))))
        continue;
      out.push_back(known_range(text, pos, end, known.encoded[f]));
    }
  }
}

// ---- decoding ----

// Decoding rounds of one reading; deeper encodings are no accident.
constexpr int kMaxDecodeRounds = 16;
// Texts longer than this are read in windows that overlap by kWindowOverlap, so that the
// decoded readings of any text stay within a bounded size.
constexpr std::size_t kWindow = std::size_t{1} << 20;
constexpr std::size_t kWindowOverlap = std::size_t{1} << 16;
// Passes of finding and replacing until nothing more is found.
constexpr int kMaxPasses = 4;

std::size_t put_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The value of `digits` hex digits at `pos`, or -1.
long hex_at(std::string_view t, std::size_t pos, std::size_t digits) {
  if (pos + digits > t.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int h = hex_value(t[pos + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One escape at `i` decoded into `out`: how many characters it took (0: none there).
std::size_t decode_escape(std::string_view t, std::size_t i, char* out, std::size_t& size) {
  const char c = t[i];
  if (c == '%') {
    const long v = hex_at(t, i + 1, 2);
    if (v < 0) return 0;
    out[0] = static_cast<char>(v);
    size = 1;
    return 3;
  }
  if (c == '&') {
    // Character references: &quot; &amp; &lt; &gt; &apos; &#NN; &#xHH;
    for (auto [name, ch] : {std::pair{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}}) {
      if (t.substr(i).starts_with(name)) {
        out[0] = ch;
        size = 1;
        return std::string_view(name).size();
      }
    }
    if (i + 2 >= t.size() || t[i + 1] != '#') return 0;
    const bool hex = t[i + 2] == 'x' || t[i + 2] == 'X';
    std::size_t p = i + (hex ? 3 : 2);
    std::uint32_t cp = 0;
    const std::size_t digits_from = p;
    while (p < t.size() && p - digits_from < 7) {
      const int d = hex ? hex_value(t[p]) : (is_ascii_digit(t[p]) ? t[p] - '0' : -1);
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++p;
    }
    if (p == digits_from || p >= t.size() || t[p] != ';' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    size = put_utf8(cp, out);
    return p + 1 - i;
  }
  // A backslash escape.
  if (i + 1 >= t.size()) return 0;
  const char d = t[i + 1];
  char simple = 0;
  switch (d) {
    case '\\': simple = '\\'; break;
    case '"': simple = '"'; break;
    case '\'': simple = '\''; break;
    case '/': simple = '/'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    default: break;
  }
  if (simple) {
    out[0] = simple;
    size = 1;
    return 2;
  }
  // An octal escape of three digits (\160), as C, Python and shells write a byte.
  if (d >= '0' && d <= '3' && i + 3 < t.size() && t[i + 2] >= '0' && t[i + 2] <= '7' && t[i + 3] >= '0' &&
      t[i + 3] <= '7') {
    out[0] = static_cast<char>((d - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0'));
    size = 1;
    return 4;
  }
  if (d == 'x') {
    const long v = hex_at(t, i + 2, 2);
    if (v < 0) return 0;
    out[0] = static_cast<char>(v);
    size = 1;
    return 4;
  }
  if (d == 'u') {
    const long v = hex_at(t, i + 2, 4);
    if (v < 0) return 0;
    auto cp = static_cast<std::uint32_t>(v);
    std::size_t taken = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A surrogate pair; a lone half stays as written.
      const long low = i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' ? hex_at(t, i + 8, 4) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      taken = 12;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return 0;
    }
    size = put_utf8(cp, out);
    return taken;
  }
  return 0;
}

// A reading of a text with one layer of escapes decoded, and where each of its characters came
// from in the text it was decoded from (one entry per character and one for the end).
struct Reading {
  std::string text;
  std::vector<std::uint32_t> from;
};

// False when nothing decodes (`out` is then unspecified). Every escape is longer than what it
// decodes to, so a reading is never longer than its text.
bool decode_once(std::string_view t, Reading& out) {
  char buf[4];
  std::size_t size = 0;
  std::size_t first = t.find_first_of("\\%&");
  while (first != std::string_view::npos && decode_escape(t, first, buf, size) == 0)
    first = t.find_first_of("\\%&", first + 1);
  if (first == std::string_view::npos) return false;
  out.text.assign(t.substr(0, first));
  out.from.resize(first);
  for (std::size_t i = 0; i < first; ++i) out.from[i] = static_cast<std::uint32_t>(i);
  out.text.reserve(t.size());
  out.from.reserve(t.size() + 1);
  bool changed = false;
  for (std::size_t i = first; i < t.size();) {
    size = 0;
    const char c = t[i];
    const std::size_t taken = c == '\\' || c == '%' || c == '&' ? decode_escape(t, i, buf, size) : 0;
    if (taken == 0) {
      out.text.push_back(c);
      out.from.push_back(static_cast<std::uint32_t>(i));
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < size; ++k) {
      out.text.push_back(buf[k]);
      out.from.push_back(static_cast<std::uint32_t>(i));
    }
    i += taken;
    changed = true;
  }
  out.from.push_back(static_cast<std::uint32_t>(t.size()));
  return changed;
}

void find_in_reading(std::string_view text, const KnownSecrets& known, std::vector<Range>& out) {
  known_secret_ranges(text, known, out);
  name_value_ranges(text, out);
  argument_ranges(text, out);
  element_ranges(text, out);
  url_user_ranges(text, out);
  shape_ranges(text, out);
}

// What to filter in one window (at most kWindow bytes): what is found in the text as written
// and in each decoded reading, placed in the text as written.
std::vector<Range> window_ranges(std::string_view window, const KnownSecrets& known) {
  std::vector<Range> out;
  find_in_reading(window, known, out);
  Reading current, next;
  std::string_view text = window;
  bool first = true;
  std::vector<Range> found;
  for (int round = 0; decode_once(text, next); ++round) {
    if (round == kMaxDecodeRounds) {
      out.push_back({0, window.size()});  // encoded deeper than any accident
      break;
    }
    if (!first)
      for (auto& f : next.from) f = current.from[f];
    std::swap(current, next);
    first = false;
    text = current.text;
    found.clear();
    find_in_reading(text, known, found);
    for (const Range& r : found) out.push_back({current.from[r.begin], current.from[r.end]});
  }
  std::erase_if(out, [](const Range& r) { return r.begin >= r.end; });
  return out;
}

std::vector<Range> text_ranges(std::string_view text, const KnownSecrets& known) {
  if (text.size() <= kWindow) return window_ranges(text, known);
  std::vector<Range> out;
  for (std::size_t start = 0;; start += kWindow - kWindowOverlap) {
    const std::size_t size = std::min(kWindow, text.size() - start);
    const bool last = start + size == text.size();
    for (const Range& r : window_ranges(text.substr(start, size), known)) {
      // A value cut off by the window's end may go on past it: the rest of the text goes too.
      out.push_back({start + r.begin, r.end == size && !last ? text.size() : start + r.end});
    }
    if (last) break;
  }
  return out;
}

// ---- the source of known secrets ----

std::mutex g_source_m;
SecretSource g_source;                        // guarded by g_source_m
SecretVersion g_version;                      // guarded by g_source_m
std::optional<std::uint64_t> g_last_version;  // guarded by g_source_m
thread_local bool t_asking_source = false;

}  // namespace

std::string scrub_text(std::string_view text) {
  const auto known = known_secrets();
  std::string current(text);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    auto ranges = text_ranges(current, *known);
    if (ranges.empty()) return current;
    std::string next = replace_ranges(current, std::move(ranges));
    if (next == current) return current;
    current = std::move(next);
  }
  // What one replacement leaves can still read as another credential; a text that keeps doing
  // so is no ordinary text.
  return text_ranges(current, *known).empty() ? current : std::string(kFiltered);
}

void scrub_json(nlohmann::json& value) {
  const auto credential_value = [](const nlohmann::json& v) { return !v.is_boolean() && !v.is_null(); };
  if (value.is_object()) {
    // A header or field as {"name": ..., "value": ...} or {"key": ..., "value": ...}.
    for (const char* label : {"name", "key"})
      if (auto n = value.find(label), v = value.find("value"); n != value.end() && v != value.end() && n->is_string() &&
                                                               is_credential_name(n->get_ref<const std::string&>()) &&
                                                               credential_value(*v))
        *v = kFiltered;
    std::vector<std::pair<std::string, std::string>> renamed;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Whether a credential is set says nothing about it; what it is does.
      if (is_credential_name(it.key()) && credential_value(it.value())) it.value() = kFiltered;
      else scrub_json(it.value());
      // A key is text like any other: the caller chose it, and it can quote a secret.
      if (std::string key = scrub_text(it.key()); key != it.key()) renamed.emplace_back(it.key(), std::move(key));
    }
    for (auto& [from, to] : renamed) {
      auto it = value.find(from);
      nlohmann::json moved = std::move(*it);
      value.erase(it);
      // Two keys that filter to the same text both stay: the second gets a number.
      std::string key = to;
      for (int n = 2; value.contains(key); ++n) key = to + " (" + std::to_string(n) + ")";
      value[key] = std::move(moved);
    }
  } else if (value.is_array()) {
    // A header list as [name, value] pairs (what Headers.entries() gives).
    if (value.size() == 2 && value[0].is_string() && is_credential_name(value[0].get_ref<const std::string&>()) &&
        credential_value(value[1])) {
      value[1] = kFiltered;
      return;
    }
    for (auto& v : value) scrub_json(v);
  } else if (value.is_string()) {
    value = scrub_text(value.get_ref<const std::string&>());
  }
}

namespace {

// What the known secrets are built from, changed one at a time.
std::mutex g_build_m;
std::vector<std::string> g_stored;            // guarded by g_build_m
std::map<std::uint64_t, std::string> g_held;  // guarded by g_build_m
std::uint64_t g_next_held = 1;                // guarded by g_build_m

void rebuild_known_locked() {
  std::vector<std::string> held;
  held.reserve(g_held.size());
  for (const auto& [id, value] : g_held)
    if (std::find(held.begin(), held.end(), value) == held.end()) held.push_back(value);
  auto known = make_known(g_stored, std::move(held));
  std::lock_guard lk(g_known_m);
  g_known = std::move(known);
}

}  // namespace

void set_known_secrets(std::vector<std::string> values) {
  std::vector<std::string> kept;
  for (auto& value : values) {
    if (kept.size() == kMaxStoredSecrets) break;
    if (is_token_shaped(value) && std::find(kept.begin(), kept.end(), value) == kept.end())
      kept.push_back(std::move(value));
  }
  std::lock_guard lk(g_build_m);
  if (g_stored == kept) return;
  g_stored = std::move(kept);
  rebuild_known_locked();
}

HeldSecret::HeldSecret(std::string_view value) {
  if (value.size() < kMinHeldSecret) return;
  std::lock_guard lk(g_build_m);
  if (g_held.size() >= kMaxHeldSecrets) g_held.erase(g_held.begin());  // the oldest: long gone by now
  id_ = g_next_held++;
  g_held.emplace(id_, std::string(value));
  rebuild_known_locked();
}

HeldSecret::~HeldSecret() {
  if (id_ == 0) return;
  std::lock_guard lk(g_build_m);
  if (g_held.erase(id_) > 0) rebuild_known_locked();
}

void set_secret_source(SecretSource source, SecretVersion version) {
  {
    std::lock_guard lk(g_source_m);
    g_source = std::move(source);
    g_version = std::move(version);
    g_last_version.reset();
  }
  set_known_secrets({});
  refresh_known_secrets();
}

void refresh_known_secrets() {
  // The source reads the store and may log; its own log lines keep the values there are.
  if (t_asking_source) return;
  struct Asking {
    Asking() { t_asking_source = true; }
    ~Asking() { t_asking_source = false; }
  } asking;
  SecretSource source;
  std::optional<std::uint64_t> version;
  {
    std::lock_guard lk(g_source_m);
    if (!g_source) return;
    source = g_source;
    if (g_version) {
      // Asked for values only when what they come from has changed since the last time.
      try {
        version = g_version();
      } catch (const std::exception&) {
        return;
      }
      if (g_last_version == version) return;
    }
  }
  try {
    set_known_secrets(source());
  } catch (const std::exception&) {
    return;
  }
  if (version) {
    std::lock_guard lk(g_source_m);
    g_last_version = version;
  }
}

std::string filter_secrets(std::string_view text) {
  refresh_known_secrets();
  return scrub_text(text);
}

}  // namespace tarnu::core
