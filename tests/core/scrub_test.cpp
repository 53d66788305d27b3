// What error reports and their mirrored log lines filter: credentials by shape, by key and by
// value (the stored access token), and the ordinary words, numbers and booleans they leave.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_registry.hpp"
#include "command_call.hpp"
#include "common/base64.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/secret_filter.hpp"
#include "core/sentry_client.hpp"
#include "core/telemetry.hpp"
#include "core/token_crypto.hpp"
#include "credential_spellings.hpp"
#include "reporting_service.hpp"
#include "support/store_token.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

using nlohmann::json;

TEST(Scrubbing, TextsLoseCredentialsAndKeepOrdinaryWords) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Credentials by shape.
      {"Authorization: Bearer abc123secret", "Authorization: Bearer [Filtered]"},
      {"bearer   d2hhdGV2ZXI9PQ== sent", "bearer   [Filtered] sent"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [Filtered]"},
      {"BASIC YWxhZGRpbjpvcGVuc2VzYW1l.", "BASIC [Filtered]."},
      {"Bearer abc.def-123", "Bearer [Filtered]"},
      {"token " + jwt + " expired", "token [Filtered] expired"},
      {"(" + jwt + ")", "([Filtered])"},
      {"GET /x?access_token=Zm9vYmFy1234&page=2", "GET /x?access_token=[Filtered]&page=2"},
      {"form: password=hunter2; user=ann", "form: password=[Filtered]; user=ann"},
      {R"(body {"refresh_token": "r-123", "n": 1})", R"(body {"refresh_token": "[Filtered]", "n": 1})"},
      {R"({"apiKey":"k\"q"})", R"({"apiKey":"[Filtered]"})"},
      {"Bearer abcd.....privatekey=...l..", "Bearer [Filtered][Filtered]"},
      {"Bearer abcdefgh..eyJzdWIiOiJ1In0.e30.x=y", "Bearer abcdefgh..eyJzdWIiOiJ1In0.e30.x=y"},
      // Ordinary text, numbers and booleans.
      {"Basic auth failed", "Basic auth failed"},
      {"Bearer token expired", "Bearer token expired"},
      {"Basic authentication is not supported", "Basic authentication is not supported"},
      {"Bearer realm=\"api\", error=\"invalid_token\"", "Bearer realm=\"api\", error=\"invalid_token\""},
      {"Bearer error=invalid_token", "Bearer error=invalid_token"},
      {"Bearer Not-Authorised here", "Bearer Not-Authorised here"},
      {"Bearer abc123", "Bearer abc123"},  // too short to be a real one
      {"basically fine, bearers 12345678", "basically fine, bearers 12345678"},
      {"tokens_used: 3", "tokens_used: 3"},
      {"tokens_used=3 token_count=4", "tokens_used=3 token_count=4"},
      {"password=12345678 in=12345678", "password=[Filtered]"},  // a value runs to its natural end
      {"password=12345678&in=12345678", "password=[Filtered]&in=12345678"},
      {R"({"token": 3, "secret": true, "password": null, "tokens": 4})",
       R"({"token": [Filtered], "secret": true, "password": null, "tokens": 4})"},
      {"the token is missing; password reset sent", "the token is missing; password reset sent"},
      {"keyJunk.abcdefghijk.lm", "keyJunk.abcdefghijk.lm"},
      {"eyJ.short.x", "eyJ.short.x"},
      // A work session's id says which session, and opens none: it stays readable. The glued
      // cookie name is a session's credential.
      {"session_id=4f6c2a1e-9d3b-4c55-8f0a-1b2c3d4e5f60", "session_id=4f6c2a1e-9d3b-4c55-8f0a-1b2c3d4e5f60"},
      {"sessionid=4f6c2a1e-9d3b-4c55-8f0a-1b2c3d4e5f60", "sessionid=[Filtered]"},
      {"session_count=3 session length: 25 min", "session_count=3 session length: 25 min"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_text(c.in), c.out) << c.in;
    // Filtering twice changes nothing more (found by fuzzing: "=[Filtered]" lost its "]").
    EXPECT_EQ(scrub_text(c.out), c.out) << c.out;
  }
}

// A credential in the spellings texts give it besides the plain one: JSON escaped once more,
// percent-encoded, a header pair written out, a value with blanks. Each is filtered to its
// natural end (the closing quote, the end of its pair or line), and what follows stays.
TEST(Scrubbing, EscapedEncodedPairedAndSpacedSpellingsAreFilteredToTheirNaturalEnd) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // JSON escaped twice.
      {R"({\"password\":\"hunter2\"})", R"({\"password\":\"[Filtered]\"})"},
      {R"({\"x-desktop-cookie\":\"hunter2\",\"n\":1})", R"({\"x-desktop-cookie\":\"[Filtered]\",\"n\":1})"},
      {R"({\"password\":\"a\\\"b c\",\"n\":1})", R"({\"password\":\"[Filtered]\",\"n\":1})"},
      {R"({\"token\": 12345, \"n\": 1})", R"({\"token\": [Filtered], \"n\": 1})"},
      {R"(body \"password=correct horse\" sent)", R"(body \"password=[Filtered]\" sent)"},
      // Percent-encoded.
      {"?variables=%7B%22password%22%3A%22hunter2%22%7D&op=Login",
       "?variables=%7B%22password%22%3A%22[Filtered]%22%7D&op=Login"},
      {"password%3Dcorrect%20horse%20staple%26user%3Dann", "password%3D[Filtered]%26user%3Dann"},
      {"Cookie%3A%20sid%3Dhunter2%0AAccept%3A%20*", "Cookie%3A%20[Filtered]%0AAccept%3A%20*"},
      // Header pairs quoted as text, plain, escaped and encoded.
      {R"([["x-desktop-cookie","hunter2"],["accept","*/*"]])",
       R"([["x-desktop-cookie","[Filtered]"],["accept","*/*"]])"},
      {R"([ [ 'Set-Cookie' , 'sid=hunter2; Path=/' ] ])", R"([ [ 'Set-Cookie' , '[Filtered]' ] ])"},
      {R"([[\"x-desktop-cookie\",\"hunter2\"]])", R"([[\"x-desktop-cookie\",\"[Filtered]\"]])"},
      {"%5B%5B%22x-desktop-cookie%22%2C%22hunter2%22%5D%5D", "%5B%5B%22x-desktop-cookie%22%2C%22[Filtered]%22%5D%5D"},
      // Values with blanks.
      {"password=correct hunter2 staple", "password=[Filtered]"},
      {"login password=correct hunter2 staple\nnext line", "login password=[Filtered]\nnext line"},
      {"password=correct hunter2 staple; user=ann", "password=[Filtered]; user=ann"},
      {R"({"msg":"password=correct hunter2 staple","n":1})", R"({"msg":"password=[Filtered]","n":1})"},
      {"x-desktop-cookie: hunter2 and password=hunter2", "x-desktop-cookie: [Filtered]"},
      {"password: 'correct hunter2' user=ann", "password: '[Filtered]' user=ann"},
      // What stays: a list that is no pair, percent signs that encode nothing, a plain comma.
      {R"(["accept","*/*"])", R"(["accept","*/*"])"},
      {R"(["token", 3])", R"(["token", 3])"},
      {"done 100%, rate=5%25 of %zz", "done 100%, rate=5%25 of %zz"},
      {"token, password and secret", "token, password and secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_text(c.in), c.out) << c.in;
    EXPECT_EQ(scrub_text(c.out), c.out) << c.out;
  }
}

// One-time codes and PINs by their names, name/value objects whose name member names the
// credential (in either order, escaped or not), command-line options, and values that go on past
// a comma or a bracket: each is filtered to the end of its token. A work session's id, and names
// that only look alike, stay readable.
TEST(Scrubbing, CodesPairsOptionsAndPunctuatedValuesAreFilteredToTheEndOfTheirToken) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // One-time codes.
      {"otp=482913&next=1", "otp=[Filtered]&next=1"},
      {R"({"reset_code":"771204","email":"a@b.c"})", R"({"reset_code":"[Filtered]","email":"a@b.c"})"},
      {"passcode: 9912", "passcode: [Filtered]"},
      {"pin=0000", "pin=[Filtered]"},
      {"PIN: 4321", "PIN: [Filtered]"},
      {"verification code: 123456", "verification code: [Filtered]"},
      {R"({"verificationCode":"123456"})", R"({"verificationCode":"[Filtered]"})"},
      {R"({"emailOtp":"123456","type":"sign-in"})", R"({"emailOtp":"[Filtered]","type":"sign-in"})"},
      {"totp=123456", "totp=[Filtered]"},
      {"body {otp: '123456', email: 'a@b.c'}", "body {otp: '[Filtered]', email: 'a@b.c'}"},
      // Name/value objects.
      {R"({"key":"Authorization","value":"Bearer abc"})", R"({"key":"Authorization","value":"[Filtered]"})"},
      {R"({"name":"password","value":"hunter2"})", R"({"name":"password","value":"[Filtered]"})"},
      {R"({"value":"hunter2","name":"password"})", R"({"value":"[Filtered]","name":"password"})"},
      {R"([{"key":"x-desktop-cookie","value":"hunter2"},{"key":"accept","value":"*/*"}])",
       R"([{"key":"x-desktop-cookie","value":"[Filtered]"},{"key":"accept","value":"*/*"}])"},
      {R"({"name":"otp","value":"123456"})", R"({"name":"otp","value":"[Filtered]"})"},
      {"- key: X-Api-Key\n  value: hunter2\n- key: accept", "- key: X-Api-Key\n  value: [Filtered]\n- key: accept"},
      // Command-line options.
      {"run --password hunter2 --verbose", "run --password [Filtered] --verbose"},
      {"run --api-key 'hunter 2' next", "run --api-key '[Filtered]' next"},
      {R"(["--token", "hunter2"])", R"(["--token", "[Filtered]"])"},
      {"tool --otp 123456", "tool --otp [Filtered]"},
      {"tool --password=hunter2 --verbose", "tool --password=[Filtered]"},
      // Values with commas and brackets inside.
      {"password=hun,ter2", "password=[Filtered]"},
      {"password=hun)ter2", "password=[Filtered]"},
      {"password=hun]ter2}x", "password=[Filtered]"},
      {"password=a,b,c&x=1", "password=[Filtered]&x=1"},
      {"f(password=hunter2) done", "f(password=[Filtered]) done"},
      {"{token=ab,cd} next", "{token=[Filtered]} next"},
      // A value that begins like one filtered before goes on to its end all the same.
      {"password=[Filtered]hunter2&next=1", "password=[Filtered]&next=1"},
      {"password%3D%5BFiltered%5Dhunter2", "password%3D[Filtered]"},
      // What stays.
      {"Timer stopped. Session ID: 0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f updated in DB.",
       "Timer stopped. Session ID: 0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f updated in DB."},
      {R"({"session_id":"0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f"})",
       R"({"session_id":"0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f"})"},
      {"pinned=true spin=3 code=404 error_code: E42", "pinned=true spin=3 code=404 error_code: E42"},
      {"zip code: 12345, otp_length=6", "zip code: 12345, otp_length=6"},
      {R"({"name":"username","value":"ann"})", R"({"name":"username","value":"ann"})"},
      {R"({"key":"accept","value":"*/*"})", R"({"key":"accept","value":"*/*"})"},
      {"run --verbose --count 3", "run --verbose --count 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_text(c.in), c.out) << c.in;
    EXPECT_EQ(scrub_text(c.out), c.out) << c.out;
  }
  // As JSON values of an event.
  json pairs = json::array({{{"key", "Authorization"}, {"value", "Bearer abc"}},
                            {{"name", "reset_code"}, {"value", "771204"}},
                            {{"session_id", "0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f"}, {"otp", 123456}}});
  scrub_json(pairs);
  EXPECT_EQ(pairs, json::array({{{"key", "Authorization"}, {"value", "[Filtered]"}},
                                {{"name", "reset_code"}, {"value", "[Filtered]"}},
                                {{"session_id", "0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f"}, {"otp", "[Filtered]"}}}));
}

// What one replacement leaves can read as a credential that was not there before: here a known
// token glued to "has" keeps "has[password]" a question until the token goes, and each value that
// goes then turns the next "x_has][password]" into a credential. However long the chain, what
// comes out is clean: filtering it again changes nothing, and no value of it is left.
TEST(Scrubbing, WhatAReplacementRevealsIsFilteredTooHoweverLongTheChain) {
  const std::string token = "Zx9kn0wnT0kenValue12";
  set_known_secrets({token});
  for (int links = 1; links <= 8; ++links) {
    std::string text = std::string(8, '[') + " " + token + "has[password]=";
    for (int k = 1; k < links; ++k) text += "x_has][password]=";
    text += "hunter2";
    const std::string once = scrub_text(text);
    EXPECT_EQ(once.find("hunter2"), std::string::npos) << links << ": " << once;
    EXPECT_EQ(once.find(token), std::string::npos) << links << ": " << once;
    EXPECT_EQ(scrub_text(once), once) << links << ": " << once;
  }
  set_known_secrets({});
}

// The page can store as many values as it likes, and what the filter looks for stays bounded all
// the same, so that no store makes every line cost more: the first 256 token-shaped values
// count, and of values that begin alike (in their first 16 characters) the first 8.
TEST(Scrubbing, TheKnownSecretsAreBoundedWhateverTheStoreHolds) {
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back(fmt::format("{:04d}-Kn0wn-t0ken-value", i));
  set_known_secrets(many);
  EXPECT_EQ(scrub_text("sent " + many[255] + " twice"), "sent [Filtered] twice");
  EXPECT_EQ(scrub_text("sent " + many[256] + " twice"), "sent " + many[256] + " twice");

  std::vector<std::string> alike;
  for (int i = 0; i < 9; ++i) alike.push_back(fmt::format("Sh4red-pr3fix-AB-{:02d}-tail", i));
  set_known_secrets(alike);
  EXPECT_EQ(scrub_text("sent " + alike[7] + " twice"), "sent [Filtered] twice");
  EXPECT_EQ(scrub_text("sent " + alike[8] + " twice"), "sent " + alike[8] + " twice");
  set_known_secrets({});
}

// Each spelling is filtered where it stands in the text as written, whatever reading found it,
// and what surrounds the credential stays readable.
TEST(Scrubbing, SpellingsAreFilteredWhereTheyStandInTheTextAsWritten) {
  for (const auto& s : testing::kCredentialSpellings) {
    EXPECT_EQ(scrub_text(s.text), s.filtered) << s.text;
    EXPECT_EQ(scrub_text(s.filtered), s.filtered) << s.filtered;
  }
}

// Escapes and encodings of any depth are read to their end: the credential goes, its encoding
// around it stays. A text encoded deeper than any accident would is filtered whole.
TEST(Scrubbing, EncodingsOfAnyDepthAreReadToTheirEnd) {
  for (int depth = 0; depth <= 7; ++depth) {
    EXPECT_EQ(
        scrub_text(testing::json_escaped(R"({"password":"hunter2","n":1})", depth)),
        testing::json_escaped(R"({"password":")", depth) + "[Filtered]" + testing::json_escaped(R"(","n":1})", depth))
        << depth;
  }
  for (int depth = 0; depth <= 8; ++depth) {
    EXPECT_EQ(scrub_text("?q=" + testing::percent_encoded("pwd=hunter2&n=1", depth)),
              "?q=" + testing::percent_encoded("pwd=", depth) + "[Filtered]" + testing::percent_encoded("&n=1", depth))
        << depth;
  }
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Layers mixed: percent over JSON escapes over \u escapes.
      {testing::percent_encoded(R"({\"\u0074oken\":\"hunter2\"})", 2),
       testing::percent_encoded(R"({\"\u0074oken\":\")", 2) + "[Filtered]" + testing::percent_encoded(R"(\"})", 2)},
      {R"(\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064\u003d hunter2)",
       R"(\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064\u003d [Filtered])"},
      {R"(pass\x3dhunter2)", R"(pass\x3d[Filtered])"},
      {"&#112;assword&#x3D;hunter2", "&#112;assword&#x3D;[Filtered]"},
      {R"(\ud83d\ude00 token=hunter2)", R"(\ud83d\ude00 token=[Filtered])"},
      // Too deep to be an accident.
      {testing::percent_encoded("token=hunter2", 20), "[Filtered]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_text(c.in), c.out) << c.in;
    EXPECT_EQ(scrub_text(c.out), c.out) << c.out;
  }
}

// Names that only begin like a credential's, and names that say something about one, keep their
// values in every form; so do escapes and encodings that decode to nothing secret.
TEST(Scrubbing, NearMissesKeepTheirWords) {
  const char* const names[] = {"passenger",      "tokenizer",    "compass",        "bypass",
                               "session length", "sessionCount", "token_count",    "tokens_used",
                               "password_hint",  "has_password", "cookies_enabled"};
  for (const char* name : names) {
    std::string element = name;
    std::replace(element.begin(), element.end(), ' ', '_');
    const std::string forms[] = {
        std::string(name) + "=Ann Lee",
        std::string(name) + ": Ann Lee",
        "{\"" + std::string(name) + "\": \"Ann Lee\"}",
        std::string(name) + " => 'Ann Lee'",
        "<" + element + ">Ann Lee</" + element + ">",
    };
    for (const auto& form : forms) EXPECT_EQ(scrub_text(form), form) << form;
    sentry::Event event;
    event.extra = {{name, "Ann Lee"}};
    event.tags = {{name, "Ann Lee"}};
    sentry::scrub_event(event);
    EXPECT_EQ(event.extra[name], "Ann Lee") << name;
    EXPECT_EQ(event.tags[name], "Ann Lee") << name;
  }
  const char* const texts[] = {
      "the passenger took a bypass road past the compass shop",
      "the tokenizer split the session length into words",
      "session length: 25 min, a bypass road: closed",
      "C:\\Users\\ann\\tokens\\notes.txt",
      "rock &amp; roll at 100%, 50%25 off, %zz",
      "mail ann@example.org or see https://example.org:8443/a/b@c?d=1",
      R"(\u0048ello \"world\")",
      "<b>bold</b> <br/> <session/>",
  };
  for (const char* t : texts) EXPECT_EQ(scrub_text(t), t) << t;
}

TEST(Scrubbing, ValuesOfKeysThatNameACredentialAreFilteredOthersKept) {
  struct Case {
    const char* key;
    bool filtered;
  };
  const Case cases[] = {
      {"token", true},
      {"access_token", true},
      {"accessToken", true},
      {"Refresh-Token", true},
      {"auth_token", true},
      {"csrfToken", true},
      {"password", true},
      {"new_password", true},
      {"passwd", true},
      {"secret", true},
      {"client_secret", true},
      {"authorization", true},
      {"Proxy-Authorization", true},
      {"cookie", true},
      {"Set-Cookie", true},
      {"api_key", true},
      {"apiKey", true},
      {"X-Api-Key", true},
      {"APIKEY", true},
      {"private_key", true},
      {"credentials", true},
      {"tokens_used", false},
      {"token_count", false},
      {"max_tokens", false},
      {"password_reset_required", false},
      {"has_password", false},
      {"secretary", false},
      {"cookies_enabled", false},
      {"session_id", false},  // a work session's id: no credential
      {"Session ID", false},
      {"sessionid", true},
      {"JSESSIONID", true},
      {"sessionToken", true},
      {"passWord", true},
      {"userPass", true},
      {"user[password]", true},
      {"pwd", true},
      {"pass", true},
      {"X-CSRFToken", true},
      {"accesstoken", true},
      {"api key", true},
      {"Private Key", true},
      {"clientSecret", true},
      {"password2", true},
      {"passenger", false},
      {"tokenizer", false},
      {"compass", false},
      {"bypass", false},
      {"session_length", false},
      {"sessionCount", false},
      {"token_expires", false},
      {"password_hint", false},
      {"is_token", false},
      {"passage", false},
      {"key", false},
      {"monkey", false},
      {"status", false},
      {"author", false},
  };
  for (const auto& c : cases) {
    sentry::Event event;
    event.tags = {{c.key, "plain value"}};
    event.extra = {{c.key, "plain value"}, {"nested", {{"list", json::array({json{{c.key, "plain value"}}})}}}};
    sentry::Breadcrumb crumb;
    crumb.data = {{c.key, "plain value"}};
    event.breadcrumbs.push_back(crumb);
    sentry::scrub_event(event);
    const std::string expected = c.filtered ? "[Filtered]" : "plain value";
    EXPECT_EQ(event.tags[c.key], expected) << c.key;
    EXPECT_EQ(event.extra[c.key], expected) << c.key;
    EXPECT_EQ(event.extra["nested"]["list"][0][c.key], expected) << c.key;
    EXPECT_EQ(event.breadcrumbs[0].data[c.key], expected) << c.key;
  }
  // Under a credential key a number is still the credential; a boolean or null only says
  // whether there is one. Numbers and booleans elsewhere are kept as they are.
  sentry::Event event;
  event.extra = {{"password", 123456},          {"token", true},    {"secret", nullptr},
                 {"credentials", {{"u", "x"}}}, {"tokens_used", 3}, {"ok", false}};
  sentry::scrub_event(event);
  EXPECT_EQ(event.extra, json({{"password", "[Filtered]"},
                               {"token", true},
                               {"secret", nullptr},
                               {"credentials", "[Filtered]"},
                               {"tokens_used", 3},
                               {"ok", false}}));
}

// The headers and keys this program sends or receives its credentials in, in the forms a text
// quotes them; "hunter2" has no credential's shape, so only the key can give it away.
const char* const kCredentialForms[] = {
    "x-desktop-cookie: hunter2",
    "X-Desktop-Cookie:hunter2 (retrying)",
    "Cookie: session=hunter2; theme=dark",
    "cookie=hunter2",
    "Set-Cookie: sid=hunter2; Path=/; HttpOnly",
    R"({"setCookieHeader":"hunter2","user":null})",
    "setCookieHeader = hunter2",
    "Authorization: Digest hunter2",
    "authorization=hunter2",
    "x-api-key: hunter2",
    R"({'x-api-key': 'hunter2'})",
    "x-tarnu-key: hunter2",
    "password: hunter2",
    "password=\"hunter2\"",
    "password = 'hunter2'",
    R"("password"="hunter2")",
    R"({"headers":"x-desktop-cookie: hunter2","status":401})",
    "request failed\nx-desktop-cookie: hunter2\nAccept: */*",
};

TEST(Scrubbing, EveryCredentialFormIsFilteredInEveryPlaceAnEventCarriesText) {
  struct Place {
    const char* name;
    std::function<void(sentry::Event&, const std::string&)> put;
  };
  const Place places[] = {
      {"message", [](sentry::Event& e, const std::string& t) { e.message = "failed: " + t; }},
      {"exception", [](sentry::Event& e, const std::string& t) { e.exception = std::make_pair("Error", t); }},
      {"tag", [](sentry::Event& e, const std::string& t) { e.tags["detail"] = t; }},
      {"extra", [](sentry::Event& e, const std::string& t) { e.extra["error"] = t; }},
      {"nested extra",
       [](sentry::Event& e, const std::string& t) {
         e.extra["request"] = {{"log", json::array({t})}};
       }},
      {"breadcrumb message",
       [](sentry::Event& e, const std::string& t) {
         e.breadcrumbs.push_back({"http", "info", t, nullptr, ""});
       }},
      {"breadcrumb data",
       [](sentry::Event& e, const std::string& t) {
         e.breadcrumbs.push_back({"http", "info", "GET", {{"body", t}}, ""});
       }},
  };
  for (const char* form : kCredentialForms) {
    EXPECT_EQ(scrub_text(form).find("hunter2"), std::string::npos) << form;
    EXPECT_EQ(scrub_text(scrub_text(form)), scrub_text(form)) << form;
    for (const auto& place : places) {
      sentry::Event event;
      place.put(event, form);
      sentry::scrub_event(event);
      const std::string sent = sentry::event_to_json(event, {}).dump();
      EXPECT_EQ(sent.find("hunter2"), std::string::npos) << place.name << ": " << form << "\n" << sent;
      EXPECT_NE(sent.find("[Filtered]"), std::string::npos) << place.name << ": " << form;
    }
  }
  // What the form says around the credential stays readable.
  EXPECT_EQ(scrub_text("request failed\nx-desktop-cookie: hunter2\nAccept: */*"),
            "request failed\nx-desktop-cookie: [Filtered]\nAccept: */*");
  EXPECT_EQ(scrub_text(R"({"headers":"x-desktop-cookie: hunter2","status":401})"),
            R"({"headers":"x-desktop-cookie: [Filtered]","status":401})");
  EXPECT_EQ(scrub_text("Authorization: Digest hunter2"), "Authorization: Digest [Filtered]");
}

// The spellings that once reached the service and the log, each with the secret "hunter2" and
// a value going on past a blank ("staple").
const char* const kSpellings[] = {
    R"({\"password\":\"correct hunter2 staple\"})",
    R"({\"x-desktop-cookie\":\"hunter2\"})",
    "?variables=%7B%22password%22%3A%22hunter2%22%7D",
    R"([["x-desktop-cookie","hunter2"]])",
    R"([[\"x-desktop-cookie\",\"hunter2\"]])",
    "%5B%5B%22x-desktop-cookie%22%2C%22hunter2%22%5D%5D",
    "password=correct hunter2 staple",
    "password%3Dcorrect%20hunter2%20staple",
    "x-desktop-cookie: hunter2 and password=hunter2 staple",
};

TEST(Scrubbing, EverySpellingIsFilteredInEveryPartOfAnEvent) {
  struct Place {
    const char* name;
    std::function<void(sentry::Event&, const std::string&)> put;
  };
  const Place places[] = {
      {"message", [](sentry::Event& e, const std::string& t) { e.message = "failed: " + t; }},
      {"exception value", [](sentry::Event& e, const std::string& t) { e.exception = std::make_pair("Error", t); }},
      {"breadcrumb message",
       [](sentry::Event& e, const std::string& t) {
         e.breadcrumbs.push_back({"http", "info", t, nullptr, ""});
       }},
      {"breadcrumb data",
       [](sentry::Event& e, const std::string& t) {
         e.breadcrumbs.push_back({"http", "info", "POST", {{"body", t}}, ""});
       }},
      {"extra", [](sentry::Event& e, const std::string& t) { e.extra["error"] = t; }},
      {"tag", [](sentry::Event& e, const std::string& t) { e.tags["detail"] = t; }},
      // Events carry no request interface: what a caller knows of a request goes in extra.
      {"request",
       [](sentry::Event& e, const std::string& t) {
         e.extra["request"] = {{"url", "https://api.example/graphql"}, {"data", t}, {"headers", {{"x", t}}}};
       }},
      {"user",
       [](sentry::Event& e, const std::string& t) {
         e.user = {{"id", "u1"}, {"username", t}};
       }},
      {"user id",
       [](sentry::Event& e, const std::string& t) {
         e.user = {{"id", t}};
       }},
      {"tag name", [](sentry::Event& e, const std::string& t) { e.tags[t] = "x"; }},
      {"exception type", [](sentry::Event& e, const std::string& t) { e.exception = std::make_pair(t, "failed"); }},
      {"stack frame variables",
       [](sentry::Event& e, const std::string& t) {
         e.extra["stacktrace"] = {
             {"frames", json::array({{{"function", "login"}, {"vars", {{"body", t}, {"args", json::array({t})}}}}})}};
       }},
  };
  std::vector<std::string> spellings(std::begin(kSpellings), std::end(kSpellings));
  for (const auto& text : testing::credential_spelling_texts()) spellings.push_back(text);
  for (const std::string& spelling : spellings) {
    for (const auto& place : places) {
      sentry::Event event;
      place.put(event, spelling);
      sentry::scrub_event(event);
      const std::string sent = sentry::event_to_json(event, {}).dump();
      EXPECT_EQ(sent.find("hunter2"), std::string::npos) << place.name << ": " << spelling << "\n" << sent;
      EXPECT_EQ(sent.find("staple"), std::string::npos) << place.name << ": " << spelling << "\n" << sent;
      EXPECT_NE(sent.find("[Filtered]"), std::string::npos) << place.name << ": " << spelling;
    }
  }
}

TEST(Scrubbing, HeaderMapsListsAndPairsLoseCredentialValues) {
  sentry::Event event;
  event.extra = {
      {"headers", {{"x-desktop-cookie", "hunter2"}, {"Cookie", "a=hunter2"}, {"accept", "application/json"}}},
      {"entries", json::array({json::array({"set-cookie", "hunter2"}), json::array({"x-client-type", "desktop"})})},
      {"har", json::array({{{"name", "Authorization"}, {"value", "hunter2"}}, {{"name", "Accept"}, {"value", "*/*"}}})},
      {"data", {{"login", {{"setCookieHeader", "hunter2"}}}}},
  };
  sentry::scrub_event(event);
  EXPECT_EQ(
      event.extra,
      json({
          {"headers", {{"x-desktop-cookie", "[Filtered]"}, {"Cookie", "[Filtered]"}, {"accept", "application/json"}}},
          {"entries",
           json::array({json::array({"set-cookie", "[Filtered]"}), json::array({"x-client-type", "desktop"})})},
          {"har",
           json::array({{{"name", "Authorization"}, {"value", "[Filtered]"}}, {{"name", "Accept"}, {"value", "*/*"}}})},
          {"data", {{"login", {{"setCookieHeader", "[Filtered]"}}}}},
      }));
}

TEST(Scrubbing, OrdinaryTextAboutCredentialsSurvives) {
  const char* const texts[] = {
      "Cookie banner dismissed",
      "cookies_enabled: true",
      "the password field is empty",
      "set-cookie header missing from the reply",
      "Token::parse failed at 3:14",
      "if (token == null) return",
      "x-desktop-cookie: [Filtered]",
      "password: true",
      "cookie_count=3 header_size=512",
      "GET https://example.com:8443/path?page=2",
      R"({"headers": {"accept": "*/*"}, "status": 200})",
  };
  for (const char* t : texts) EXPECT_EQ(scrub_text(t), t) << t;
}

TEST(Scrubbing, LongRunsOfCredentialCharactersAreScannedWithoutDeepRecursion) {
  // A megabyte after "Bearer " once overflowed the stack of the pattern matcher.
  const std::string huge(1 << 20, 'a');
  EXPECT_EQ(scrub_text("Bearer 1" + huge), "Bearer [Filtered]");
  EXPECT_EQ(scrub_text("Bearer " + huge), "Bearer " + huge);  // one plain word
}

json load_vectors() {
  std::ifstream in(std::string(TARNU_TEST_FIXTURES) + "/token_vectors.json");
  return json::parse(in);
}

// The stored access token, sealed as the page stores it, against a local receiver.
class StoredTokenScrubbing : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_telemetry_state();
    init_error_reporting(
        {testing::service_dsn(receiver_, "0123456789abcdef0123456789abcdef"), release_name(), "production"});
    auto store = app_.handle()->store("store.json");
    const json vectors = load_vectors();
    store->set("tarnu-token-key", vectors["key"]);
    store->set("accessToken", vectors["foreign"]["stored"]);  // sealed with another key: stays as stored
    // A token of no shape that the filter would know by itself (no bearer credential, no web
    // token): only being stored makes it known.
    plain_ = "0paque-Sess10n-Value";
    // A token whose plaintext has no such shape either.
    sealed_plain_ = "s3aled-Plain-T0ken-v4lue";
    sealed_ = testing::seal_store_token(vectors["key"].get<std::vector<unsigned char>>(), sealed_plain_);
    set_secret_source([app = app_.handle()] { return stored_token_values(*app); });
  }
  void TearDown() override {
    flush_error_reporting(std::chrono::seconds(5));
    init_error_reporting({"", release_name(), "production"});
    reset_telemetry_state();
  }

  testing::HttpServer receiver_{testing::service_answer(200)};
  testing::RecordingApp app_;
  std::string plain_, sealed_, sealed_plain_;
};

TEST_F(StoredTokenScrubbing, TheStoredTokenIsFilteredInEventsAndLogLinesAsStoredAndDecrypted) {
  testing::LogRecorder logs;
  auto store = app_.handle()->store("store.json");
  // A plaintext token, then a sealed one: the filter follows the store.
  store->set("accessToken", plain_);
  report_webview_event({"error", "request failed with " + plain_, std::nullopt, json{{"header", plain_}}, "k1"});
  store->set("accessToken", sealed_);
  report_webview_event(
      {"error", "stored " + sealed_ + " decrypted " + sealed_plain_ + "!", std::nullopt, nullptr, "k2"});
  report_update_error("3.1.0", "download refused for " + plain_);  // the old token is no longer the stored one

  ASSERT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
  auto events = testing::received_events(receiver_);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"]["formatted"], "request failed with [Filtered]");
  EXPECT_EQ(events[0]["extra"]["header"], "[Filtered]");
  EXPECT_EQ(events[1]["message"]["formatted"], "stored [Filtered] decrypted [Filtered]!");
  EXPECT_EQ(events[2]["message"]["formatted"], "Auto-update install failed for v3.1.0: download refused for " + plain_);
  for (const auto& l : logs.matching("[webview]")) {
    EXPECT_EQ(l.text.find(plain_), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(sealed_), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(sealed_plain_), std::string::npos) << l.text;
  }
}

// The keys of a report's extra are the page's to choose as much as its values: a key that quotes
// the stored token, at any depth and in any form the filter reads, is cut like a value would be;
// two keys that filter alike both stay, and ordinary keys stay as they are.
TEST_F(StoredTokenScrubbing, KeysOfAReportsExtraLoseTheStoredTokenAtAnyDepth) {
  auto store = app_.handle()->store("store.json");
  store->set("accessToken", sealed_);
  const std::string encoded = testing::percent_encoded(sealed_plain_, 1);
  const json extra = {
      {sealed_, 1},
      {"status", 401},
      {"nested",
       {{"header " + sealed_plain_, "value"},
        {"list", json::array({json{{encoded, true}}, json{{"ok", sealed_}}})},
        {"deeper", {{"Bearer " + sealed_plain_, {{sealed_, nullptr}}}}}}},
      {"by " + sealed_, "first"},
      {"by " + sealed_plain_, "second"},
  };
  report_webview_event({"error", "keyed report", std::nullopt, extra, "keys"});
  add_telemetry_breadcrumb("http", TelemetryLevel::Info, "crumb", json{{"sent " + sealed_plain_, 1}});
  report_webview_event({"error", "with a crumb", std::nullopt, json::object(), "crumb"});

  ASSERT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
  for (const auto& r : receiver_.requests())
    for (const std::string& secret : {sealed_, sealed_plain_, encoded})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  auto events = testing::received_events(receiver_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["extra"], json({{"[Filtered]", 1},
                                      {"status", 401},
                                      {"nested",
                                       {{"header [Filtered]", "value"},
                                        {"list", json::array({json{{"[Filtered]", true}}, json{{"ok", "[Filtered]"}}})},
                                        {"deeper", {{"Bearer [Filtered]", {{"[Filtered]", nullptr}}}}}}},
                                      {"by [Filtered]", events[0]["extra"]["by [Filtered]"]},
                                      {"by [Filtered] (2)", events[0]["extra"]["by [Filtered] (2)"]}}))
      << events[0]["extra"].dump();
  const std::set<json> both = {events[0]["extra"]["by [Filtered]"], events[0]["extra"]["by [Filtered] (2)"]};
  EXPECT_EQ(both, std::set<json>({"first", "second"}));
  EXPECT_EQ(events[1]["breadcrumbs"]["values"].back()["data"], json({{"sent [Filtered]", 1}}));
}

// A session kept for a user who signed out offline is as secret as the current one: sealed in
// the store, it is filtered as stored and as it decrypts, and one kept in plain text as it is.
TEST_F(StoredTokenScrubbing, KeptSessionsAreFilteredAsStoredAndDecrypted) {
  testing::LogRecorder logs;
  auto store = app_.handle()->store("store.json");
  const json vectors = load_vectors();
  const std::string kept_sealed = vectors["vectors"][0]["stored"].get<std::string>();
  const std::string kept_plain = vectors["vectors"][0]["plaintext"].get<std::string>();
  const std::string kept_unsealed = "kept-session-1n-plain-text";
  store->set("accessToken", plain_);
  store->set("signedOutSessions", json::array({{{"userId", "u1"}, {"session", sealed_}},
                                               {{"userId", "u2"}, {"session", kept_sealed}},
                                               {{"userId", "u3"}, {"session", kept_unsealed}},
                                               {{"userId", "u4"}, {"session", nullptr}},
                                               "not an entry"}));
  const std::vector<std::string> secrets = {sealed_, sealed_plain_, kept_sealed, kept_plain, kept_unsealed};
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // Quoted bare, where no key or shape gives it away.
    report_webview_event({"error", "retry with " + secrets[i] + " failed", std::nullopt,
                          json{{"detail", "sent " + secrets[i]}}, "kept-" + std::to_string(i)});
  }
  // Dropped from the list: an ordinary value again.
  store->set("signedOutSessions", json::array({{{"userId", "u1"}, {"session", sealed_}}}));
  report_webview_event({"error", "retry with " + kept_unsealed + " failed", std::nullopt, nullptr, "dropped"});

  ASSERT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
  auto events = testing::received_events(receiver_);
  ASSERT_EQ(events.size(), secrets.size() + 1);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    EXPECT_EQ(events[i]["message"]["formatted"], "retry with [Filtered] failed") << i;
    EXPECT_EQ(events[i]["extra"]["detail"], "sent [Filtered]") << i;
  }
  EXPECT_EQ(events.back()["message"]["formatted"], "retry with " + kept_unsealed + " failed");
  const auto lines = logs.matching("[webview]");
  ASSERT_EQ(lines.size(), secrets.size() + 1);
  for (std::size_t i = 0; i < secrets.size(); ++i) EXPECT_TRUE(lines[i].text.ends_with("retry with [Filtered] failed"));
}

// Every known secret (the stored token and each kept session, as stored and as they decrypt)
// is filtered however a text carries it: as it is, percent-encoded, in Base64 of either
// alphabet wherever it sits in the encoded bytes, in every part of an event and in the log.
TEST_F(StoredTokenScrubbing, KnownSecretsAreFilteredInEveryEncodingInEventsAndTheLog) {
  auto store = app_.handle()->store("store.json");
  const json vectors = load_vectors();
  const std::string kept_sealed = vectors["vectors"][0]["stored"].get<std::string>();
  const std::string kept_plain = vectors["vectors"][0]["plaintext"].get<std::string>();
  store->set("accessToken", sealed_);
  store->set("signedOutSessions", json::array({{{"userId", "u2"}, {"session", kept_sealed}}}));
  const auto url_safe = [](std::string t) {
    std::replace(t.begin(), t.end(), '+', '-');
    std::replace(t.begin(), t.end(), '/', '_');
    t.erase(std::remove(t.begin(), t.end(), '='), t.end());
    return t;
  };
  std::vector<std::string> forms;
  for (const std::string& secret : {sealed_, sealed_plain_, kept_sealed, kept_plain}) {
    forms.push_back(secret);
    forms.push_back(testing::percent_encoded(secret, 1));
    forms.push_back(testing::percent_encoded(secret, 2));
    for (const std::string before : {"", "u", "ab", "user:"}) {
      forms.push_back(common::base64_encode(before + secret));
      forms.push_back(url_safe(common::base64_encode(before + secret + "!")));
    }
  }
  std::vector<json> events;
  std::vector<std::string> lines;
  {
    testing::LogFile log;
    ::testing::internal::CaptureStdout();
    CommandTable table = app::build_command_table({});
    for (std::size_t i = 0; i < forms.size(); ++i) {
      const std::string& form = forms[i];
      auto user = testing::call_command(table, app_, "set_sentry_user_cmd", {{"user", {{"id", form}}}});
      ASSERT_TRUE(user && user->ok);
      add_telemetry_breadcrumb("http", TelemetryLevel::Info, "sent " + form, {{"header", "x " + form}});
      report_webview_event({"error", "retry with " + form + " failed", std::map<std::string, std::string>{{"t", form}},
                            json{{"detail", "sent " + form}}, "form-" + std::to_string(i)});
    }
    ::testing::internal::GetCapturedStdout();
    lines = log.lines();
    ASSERT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
    events = testing::received_events(receiver_);
  }
  ASSERT_EQ(events.size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    EXPECT_EQ(events[i]["message"]["formatted"], "retry with [Filtered] failed") << forms[i];
    EXPECT_EQ(events[i]["extra"]["detail"], "sent [Filtered]") << forms[i];
    EXPECT_EQ(events[i]["tags"]["t"], "[Filtered]") << forms[i];
    EXPECT_EQ(events[i]["user"]["id"], "[Filtered]") << forms[i];
    EXPECT_EQ(events[i]["breadcrumbs"]["values"].back()["message"], "sent [Filtered]") << forms[i];
    EXPECT_EQ(events[i]["breadcrumbs"]["values"].back()["data"]["header"], "x [Filtered]") << forms[i];
  }
  std::size_t webview_lines = 0, user_lines = 0;
  for (const auto& l : lines) {
    for (const auto& form : forms) ASSERT_EQ(l.find(form), std::string::npos) << l;
    webview_lines += l.ends_with("[webview] retry with [Filtered] failed");
    user_lines += l.ends_with("[telemetry] Sentry user set: [Filtered]");
  }
  EXPECT_EQ(webview_lines, forms.size());
  EXPECT_EQ(user_lines, forms.size());
}

// The kept sessions are the page's to write. What it stores there counts as a secret only when
// it has a token's shape: stored words, labels and sentences never cut ordinary words out of a
// line. The store is read again only when it has changed, and what it holds past the bound is not
// read at all: a list of 80,000 entries costs one read, and its newest token is still filtered.
TEST_F(StoredTokenScrubbing, OnlyTokenShapedKeptSessionsCountAndTheStoreIsReadOncePerChange) {
  testing::LogRecorder logs;
  auto store = app_.handle()->store("store.json");
  const auto key = load_vectors()["key"].get<std::vector<unsigned char>>();
  std::atomic<int> reads{0};
  set_secret_source(
      [&, app = app_.handle()] {
        ++reads;
        return stored_token_values(*app);
      },
      [app = app_.handle()] { return stored_token_version(*app); });
  const std::string words[] = {"[updater]",
                               "install failed",
                               "install failed for",
                               "disk full",
                               "signedOutSessions",
                               "tarnu_desktop::main",
                               "v9.9.9",
                               "[Filtered]",
                               "0123456789012345678",
                               "install-failed-for-version",
                               "https://example.org/updates/latest.json",
                               "Sync.Screenshots.Failed",
                               "aaaaaaaaaaaaaaaaaaaaaaaaaa",
                               "\u0041",
                               "%20%20%20%20%20%20"};
  json list = json::array();
  for (const auto& w : words) {
    list.push_back({{"userId", "u"}, {"session", w}});
    list.push_back({{"userId", "u"}, {"session", testing::seal_store_token(key, w)}});  // its plaintext is a word
  }
  const std::string token = "k3pt-Sess10n-t0ken-abc";
  list.push_back({{"userId", "u9"}, {"session", testing::seal_store_token(key, token)}});
  store->set("signedOutSessions", list);
  const std::string line =
      "[updater] install failed for v9.9.9: disk full; signedOutSessions at tarnu_desktop::main, "
      "0123456789012345678 install-failed-for-version https://example.org/updates/latest.json "
      "Sync.Screenshots.Failed aaaaaaaaaaaaaaaaaaaaaaaaaa \u0041 %20%20%20%20%20%20 [Filtered]";
  TLOG_INFO(log::kMain, "{}", line);
  TLOG_INFO(log::kMain, "retry with {} failed", token);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.lines()[0].text.ends_with("] " + line)) << logs.lines()[0].text;
  EXPECT_TRUE(logs.lines()[1].text.ends_with("] retry with [Filtered] failed")) << logs.lines()[1].text;

  // Many lines, one read; a change, one more.
  const int before = reads.load();
  for (int i = 0; i < 50; ++i) TLOG_INFO(log::kMain, "line {} of many", i);
  EXPECT_EQ(reads.load(), before);
  for (int i = 0; i < 80000; ++i)
    list.push_back({{"userId", "u"}, {"session", i % 2 ? "[updater]" : fmt::format("junk-{:06d}-session-x", i)}});
  const std::string newest = "n3west-Sess10n-t0ken-xyz";
  list.push_back({{"userId", "u10"}, {"session", newest}});
  store->set("signedOutSessions", list);
  logs.clear();
  for (int i = 0; i < 50; ++i) TLOG_INFO(log::kMain, "[updater] retry {} with {} failed", i, newest);
  EXPECT_EQ(reads.load(), before + 1);
  const auto after = logs.lines();
  ASSERT_EQ(after.size(), 50u);
  for (const auto& l : after) EXPECT_TRUE(l.text.ends_with(" with [Filtered] failed")) << l.text;
  EXPECT_NE(after[0].text.find("[updater] retry 0"), std::string::npos) << after[0].text;
}

// Each spelling through the page's command to the service and the log.
TEST_F(StoredTokenScrubbing, EverySpellingReachesTheServiceAndTheLogFiltered) {
  testing::LogRecorder logs;
  CommandTable table = app::build_command_table({});
  auto user = testing::call_command(table, app_, "set_sentry_user_cmd",
                                    {{"user", {{"id", "u1"}, {"username", "password=correct hunter2 staple"}}}});
  ASSERT_TRUE(user && user->ok);
  int n = 0;
  for (const char* spelling : kSpellings) {
    add_telemetry_breadcrumb("http", TelemetryLevel::Info, spelling, {{"body", spelling}});
    const json ev = {{"level", "error"},
                     {"message", std::string("request failed: ") + spelling},
                     {"tags", {{"detail", spelling}}},
                     {"extra", {{"request", {{"data", spelling}}}}},
                     {"dedupeKey", "spelling-" + std::to_string(n++)}};
    auto a = testing::call_command(table, app_, "report_sentry_event_cmd", {{"event", ev}});
    ASSERT_TRUE(a && a->ok) << ev;
  }
  ASSERT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
  auto events = testing::received_events(receiver_);
  ASSERT_EQ(events.size(), std::size(kSpellings));
  for (const auto& ev : events) {
    EXPECT_EQ(ev.dump().find("hunter2"), std::string::npos) << ev.dump(2);
    EXPECT_EQ(ev.dump().find("staple"), std::string::npos) << ev.dump(2);
  }
  const auto lines = logs.matching("[webview]");
  ASSERT_EQ(lines.size(), std::size(kSpellings));
  for (const auto& l : lines) {
    EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("staple"), std::string::npos) << l.text;
  }
}

// The page's uncaught errors and unhandled rejections, as its global handlers forward them, and
// the native side's own events reach the service and the log without the credential.
TEST_F(StoredTokenScrubbing, PageErrorsAndNativeEventsReachTheServiceAndLogFiltered) {
  testing::LogRecorder logs;
  CommandTable table = app::build_command_table({});
  const json page_events[] = {
      {{"level", "error"},
       {"message", "Uncaught error: fetch failed with x-desktop-cookie: hunter2"},
       {"tags", {{"component", "webview"}, {"kind", "uncaught-error"}}},
       {"extra", {{"name", "Error"}, {"stack", "Error: Cookie: session=hunter2\n    at send (app.js:1:2)"}}},
       {"dedupeKey", "uncaught-error:fetch failed with x-desktop-cookie: hunter2"}},
      {{"level", "error"},
       {"message", R"(Unhandled rejection: {"headers":{"x-desktop-cookie":"hunter2"},"password":"hunter2"})"},
       {"tags", {{"component", "webview"}, {"kind", "unhandled-rejection"}}},
       {"extra", {{"headers", {{"x-desktop-cookie", "hunter2"}, {"authorization", "Bearer hunter2"}}}}},
       {"dedupeKey", nullptr}},
  };
  for (const auto& ev : page_events) {
    auto a = testing::call_command(table, app_, "report_sentry_event_cmd", {{"event", ev}});
    ASSERT_TRUE(a && a->ok) << ev;
  }
  add_telemetry_breadcrumb("http", TelemetryLevel::Info, "Set-Cookie: sid=hunter2; Path=/",
                           {{"request", {{"x-api-key", "hunter2"}}}});
  send_telemetry_event(TelemetryLevel::Error, "login reply {\"setCookieHeader\":\"hunter2\"}", {{"component", "auth"}},
                       {{"reply", "password: hunter2"}});

  ASSERT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
  auto events = testing::received_events(receiver_);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev.dump().find("hunter2"), std::string::npos) << ev.dump(2);
  }
  EXPECT_EQ(events[0]["message"]["formatted"], "Uncaught error: fetch failed with x-desktop-cookie: [Filtered]");
  EXPECT_EQ(events[1]["extra"]["headers"]["x-desktop-cookie"], "[Filtered]");
  EXPECT_EQ(events[2]["breadcrumbs"]["values"].back()["message"], "Set-Cookie: [Filtered]");
  const auto lines = logs.matching("[webview]");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
}

}  // namespace
}  // namespace tarnu::core
