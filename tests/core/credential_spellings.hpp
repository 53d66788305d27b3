#pragma once
// Credentials in the spellings that texts give them (escaped at several depths, percent-encoded,
// \u-escaped, octal-escaped, as HTML character references, in compound and camelCase names, in
// a URL, a printed map, a cookie array, XML, YAML, JSON5, on the line after their name), each
// with the secret "hunter2" and what the filter leaves of it.
// The error-reporting tests, the log's tests and the crash helper share them.
#include <string>
#include <vector>

namespace tarnu::testing {

inline constexpr const char* kSecretWord = "hunter2";

struct Spelling {
  const char* text;
  const char* filtered;
};

inline const Spelling kCredentialSpellings[] = {
    {R"({\\\"password\\\":\\\"hunter2\\\"})", R"({\\\"password\\\":\\\"[Filtered]\\\"})"},
    {"%257B%2522password%2522%253A%2522hunter2%2522%257D", "%257B%2522password%2522%253A%2522[Filtered]%2522%257D"},
    {"passWord=hunter2", "passWord=[Filtered]"},
    {R"({"userPass":"hunter2"})", R"({"userPass":"[Filtered]"})"},
    {"user[password]=hunter2&next=1", "user[password]=[Filtered]&next=1"},
    {"user%5Bpassword%5D=hunter2", "user%5Bpassword%5D=[Filtered]"},
    {"pwd=hunter2", "pwd=[Filtered]"},
    {"pass=hunter2", "pass=[Filtered]"},
    {"sessionid=hunter2", "sessionid=[Filtered]"},
    {"JSESSIONID=hunter2; Path=/", "JSESSIONID=[Filtered]; Path=/"},
    {R"({"\u0070assword":"hunter2"})", R"({"\u0070assword":"[Filtered]"})"},
    {R"(token\u003dhunter2)", R"(token\u003d[Filtered])"},
    {R"(?a=1\u0026token=hunter2)", R"(?a=1\u0026token=[Filtered])"},
    {"https://bob:hunter2@proxy.local:8080", "https://[Filtered]@proxy.local:8080"},
    {"Map(1) { 'x-desktop-cookie' => 'hunter2' }", "Map(1) { 'x-desktop-cookie' => '[Filtered]' }"},
    {R"({"set-cookie":["sid=hunter2; Path=/"]})", R"({"set-cookie":[Filtered]})"},
    {"<password>hunter2</password>", "<password>[Filtered]</password>"},
    {"<cfg><apiKey type=\"x\"><![CDATA[hunter2]]></apiKey></cfg>", "<cfg><apiKey type=\"x\">[Filtered]</apiKey></cfg>"},
    {"password:\nhunter2", "password:\n[Filtered]"},
    {"password:\r\n  hunter2\r\nnext: line", "password:\r\n  [Filtered]\r\nnext: line"},
    {"API key: hunter2", "API key: [Filtered]"},
    {"&quot;secret&quot;:&quot;hunter2&quot;", "&quot;secret&quot;:&quot;[Filtered]&quot;"},
    {"%7B%5C%22authorization%5C%22%3A%5C%22hunter2%5C%22%7D",
     "%7B%5C%22authorization%5C%22%3A%5C%22[Filtered]%5C%22%7D"},
    {"X-CSRFToken: hunter2", "X-CSRFToken: [Filtered]"},
    {"credentials => hunter2", "credentials => [Filtered]"},
    {R"(\160assword=hunter2)", R"(\160assword=[Filtered])"},
    {"&#112;assword=hunter2", "&#112;assword=[Filtered]"},
    {"&#x70;assword&#61;hunter2", "&#x70;assword&#61;[Filtered]"},
    {R"({"cfg":"password: \"hunter2\""})", R"({"cfg":"password: \"[Filtered]\""})"},
    {"PASSWORD%3Dhunter2", "PASSWORD%3D[Filtered]"},
    {"?a=1;api-key=hunter2;b=2", "?a=1;api-key=[Filtered];b=2"},
    {"{password:'hunter2'}", "{password:'[Filtered]'}"},
    {"Cookie: a=1; session=hunter2", "Cookie: [Filtered]"},
};

// `text` written as a JSON string's content `depth` times over.
inline std::string json_escaped(std::string text, int depth) {
  for (int d = 0; d < depth; ++d) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    text = std::move(out);
  }
  return text;
}

// `text` percent-encoded `depth` times over, every character but letters and digits.
inline std::string percent_encoded(std::string text, int depth) {
  static const char* const kHex = "0123456789ABCDEF";
  for (int d = 0; d < depth; ++d) {
    std::string out;
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
      }
    }
    text = std::move(out);
  }
  return text;
}

// The spellings' texts, and the same credential JSON-escaped and percent-encoded deeper.
inline std::vector<std::string> credential_spelling_texts() {
  std::vector<std::string> texts;
  for (const auto& s : kCredentialSpellings) texts.emplace_back(s.text);
  for (int depth = 4; depth <= 6; ++depth) texts.push_back(json_escaped(R"({"password":"hunter2"})", depth));
  for (int depth = 3; depth <= 5; ++depth) texts.push_back(percent_encoded(R"({"token":"hunter2"})", depth));
  return texts;
}

}  // namespace tarnu::testing
