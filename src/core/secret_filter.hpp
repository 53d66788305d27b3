#pragma once
// The one filter between what the program holds and what leaves it: every error report and
// every log line pass through it (the log's formatter and the report client call it), so no
// caller has to remember to.
//
// It judges what it reads, not a list of spellings: the text is read as written and again after
// each round of decoding (backslash escapes of any depth, \uXXXX, \xHH and octal \ooo,
// percent-encoding of any depth, HTML character references) until nothing more decodes, and
// what it finds in a decoded reading is cut where it stands in the text as written. Credential
// names are matched as words inside compound, camelCase and bracketed names; values that are
// known to be secret are cut wherever they appear, also in Base64.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnu::core {

// What a credential is replaced with.
inline constexpr std::string_view kFilteredText = "[Filtered]";

// Whether a key, header name or label names a credential. Its words are found at separators,
// case changes and digits ("passWord", "userPass", "user[password]", "X-Api-Key", "API key"),
// and a credential word may stand anywhere among them: password, passwd, pwd, pass, passphrase,
// secret, token, session, sessionid, cookie, authorization, auth, api key, private key (and
// the other keys named by their kind), credentials, jwt. A word glued to the end of another
// counts for the longer ones ("accesstoken", "JSESSIONID"). A name that only says something
// about a credential is no credential: the word followed by a measure or a state
// ("token_count", "session length", "password_reset_required") or after a question
// ("has_password"). Words that merely begin like one ("passenger", "tokenizer", "compass",
// "bypass", "tokens_used") are ordinary.
bool is_credential_name(std::string_view name);

// `text` with every credential replaced by "[Filtered]":
// - the values of credential names in `name=value`, `name: value` (a header line: to its end),
//   `"name": "value"`, `name => value`, `["name", "value"]` and `<name>value</name>`, quoted or
//   not, each to its natural end (its closing quote or bracket, the end of its pair or line);
//   a value that begins on the line after its name is taken from there;
// - the user part of a URL ("https://[Filtered]@proxy.local:8080");
// - bearer and basic credentials of realistic length, and JSON web tokens;
// - the known secrets (below) as text and in Base64.
// Each is found in the text as written and in every decoded reading of it. Filtering twice
// changes nothing more. Texts longer than a window are read in overlapping windows; a text
// encoded deeper than the decoding bound is filtered whole.
std::string scrub_text(std::string_view text);

// Filters a JSON value in place: the values of credential names in objects, in [name, value]
// pairs and in {"name", "value"} headers (except booleans and null, which only say whether
// there is one), and every text with scrub_text, the keys of objects at any depth included (two
// keys that filter to the same text are both kept, the later one with " (2)", " (3)", ... added).
void scrub_json(nlohmann::json& value);

// Whether a value is shaped like a token this program handles: 16 to 4096 token characters
// (letters, digits and "-._~+/="), mixing letters with digits (or, letters only, changing case
// as random text does). Only such values are taken from the store as known secrets.
bool is_token_shaped(std::string_view value);

// Values filtered wherever they appear, with the rest of the token they stand in (the stored
// access token and the kept sessions, as stored and as they decrypt), also in Base64. Only
// token-shaped values count, the first 256 of them; the others are ignored. Looking them up
// costs the same whatever their number.
void set_known_secrets(std::vector<std::string> values);

// A credential the program itself holds (a password or code it sends, a session it has just
// received) is a known secret for as long as this lives, whatever its shape (4 bytes or more;
// under 8 only as a word of its own).
class HeldSecret {
 public:
  explicit HeldSecret(std::string_view value);
  ~HeldSecret();
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Where the known secrets come from, and what tells that they may have changed (a counter of
// the store's changes). Before each event and each log line the version is asked, and the
// source only when the version has moved (always, when there is no version); a source that
// fails leaves the last values. An empty source forgets the source and the values.
using SecretSource = std::function<std::vector<std::string>()>;
using SecretVersion = std::function<std::uint64_t()>;
void set_secret_source(SecretSource source, SecretVersion version = {});
// Asks the source for its current values when they may have changed. A call made while the
// source itself runs on this thread (the source logs) keeps the values it has.
void refresh_known_secrets();
// scrub_text with the source's current values.
std::string filter_secrets(std::string_view text);

}  // namespace tarnu::core
