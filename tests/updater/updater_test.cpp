// The updater plugin against signatures made by minisign itself, manifests and downloads
// served by a real local HTTP server, and an install over a temporary copy of a program.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.hpp"
#include "platform/plugins/minisign.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/program_file.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using platform::updater::UpdateError;
using testing::HttpServer;
using testing::Reply;

// Reads the whole file as raw bytes, opened in binary mode so no line endings are translated. The
// result is used both for key and signature text and for byte-for-byte comparisons of program
// files.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates the file before writing, so a shorter payload does not keep the tail of an earlier,
// longer one written to the same path.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Views the string's own bytes without copying them. The span is valid only while that string is
// alive and unchanged, so callers pass a named string or use the span within the same full
// expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A minisign key pair made for the test, and signatures made with the minisign program.
struct Signer {
  // `dir` is declared before `pub` and `sec`, so it is built first; their initializers join paths
  // onto it, and reordering these members would use an unbuilt directory.
  testing::TempDir dir;
  fs::path pub, sec;
  explicit Signer(const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    // Generates a key pair with no password (-W), so later signing needs no prompt, and with -f,
    // so existing files are overwritten. A failure throws, which fails the suite at setup instead
    // of in a confusing later check.
    auto r = testing::run_process({"/usr/bin/minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()});
    if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  }
  // The build setting's form: the Base64 of the public key file.
  std::string public_key() const { return base64_encode(read_file(pub)); }
  // The manifest's form: the Base64 of the .minisig file.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    // Each sign call reuses the same payload and .minisig paths in this signer's folder. Calls on
    // one Signer therefore overwrite each other, and the signature is read back before the
    // function returns.
    auto file = dir / "payload";
    auto sig = dir / "payload.minisig";
    write_file(file, data);
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-W", "-s", sec.string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", trusted_comment};
    // Inserting at index 2 puts -l right after -S, which asks for the legacy (not prehashed)
    // signature form.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    auto r = testing::run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return base64_encode(read_file(sig));
  }
};

// The decode result is dereferenced without a check, so this is only given Base64 that
// base64_encode produced.
std::string decoded(const std::string& b64) {
  auto b = base64_decode(b64);
  return std::string(b->begin(), b->end());
}

// Replaces the n-th line (from 0) of a Base64-wrapped .minisig file.
std::string with_line(const std::string& sig_b64, int n, const std::string& line) {
  std::istringstream in(decoded(sig_b64));
  std::string out, l;
  // Every kept line gets a "\n" appended, including the last one. Only line n is replaced, so the
  // line count and order stay the same.
  for (int i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return base64_encode(out);
}

// Returns an empty string when the file has fewer than n + 1 lines.
std::string line_of(const std::string& sig_b64, int n) {
  std::istringstream in(decoded(sig_b64));
  std::string l;
  for (int i = 0; std::getline(in, l); ++i)
    if (i == n) return l;
  return {};
}

// Key pairs are made once per suite, because each one runs an external program. The raw pointers
// are created in SetUpTestSuite and deleted in TearDownTestSuite; UpdaterCommandsTest derives from
// this class and uses the same keys.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new Signer("update");
    other_ = new Signer("other");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static Signer* key_;
  static Signer* other_;
};
Signer* SignatureTest::key_ = nullptr;
Signer* SignatureTest::other_ = nullptr;

TEST_F(SignatureTest, AcceptsOnlyIntactFilesSignedWithTheUpdateKey) {
  // The data is 16 + 100000 = 100016 bytes long. Byte 5000 lies inside the run of 'x', and
  // flipping its lowest bit turns it into 'y'.
  const std::string data = "the new program\n" + std::string(100000, 'x');
  std::string changed = data;
  changed[5000] ^= 1;
  const std::string prehashed = key_->sign(data, "timestamp:1\tfile:tarnu-desktop");
  const std::string legacy = key_->sign(data, "legacy form", true);
  std::string flipped_sig = line_of(prehashed, 1);
  // Swapping a character between 'A' and 'B' keeps the line valid Base64 of the same length while
  // changing the decoded bytes. That case's error text is "", and find("") always returns 0, so
  // any SignatureError satisfies it.
  flipped_sig[20] = flipped_sig[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"prehashed", data, prehashed, nullptr},
      {"legacy", data, legacy, nullptr},
      {"another key", data, other_->sign(data, "x"), "not with the update key"},
      {"a changed byte", changed, prehashed, "does not match"},
      {"a changed byte, legacy", changed, legacy, "does not match"},
      {"a changed trusted comment", data, with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:other"), "trusted comment"},
      {"a changed signature", data, with_line(prehashed, 1, flipped_sig), ""},
      {"signature not Base64", data, "not*base64", "not valid Base64"},
      {"signature line not Base64", data, with_line(prehashed, 1, "RUR!!!!"), "not valid Base64"},
      {"not a signature file", data, base64_encode(std::string("hello")), "not a minisign signature"},
  };
  // The key is parsed from the build-setting form, the Base64 of the whole .pub file.
  auto key = platform::minisign::parse_public_key(key_->public_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null error means the case must verify without throwing.
    if (!c.error) {
      EXPECT_NO_THROW(platform::minisign::verify(bytes_of(c.data), c.signature, key));
      continue;
    }
    // Any exception other than SignatureError is not caught here and so fails the test.
    try {
      platform::minisign::verify(bytes_of(c.data), c.signature, key);
      ADD_FAILURE() << "accepted";
    } catch (const platform::minisign::SignatureError& e) {
      // Only a substring of the message is checked, so wording around it may change freely.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The trusted comment comes back as signed.
  EXPECT_EQ(platform::minisign::verify(bytes_of(data), legacy, key), "legacy form");
}

TEST_F(SignatureTest, PublicKeyFormsAndTheSignedVersion) {
  auto file_text = read_file(key_->pub);
  // Takes the 56 characters that follow the first newline, which is the file's second line on its
  // own.
  auto key_line = file_text.substr(file_text.find('\n') + 1, 56);
  auto a = platform::minisign::parse_public_key(key_->public_key());
  auto b = platform::minisign::parse_public_key(file_text);
  // Three accepted inputs: the Base64 of the file, the file text itself, and the bare key line.
  // All three must give the same key bytes, and the bare line must also give the same id.
  auto c = platform::minisign::parse_public_key(key_line);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key, c.key);
  EXPECT_EQ(a.key_id, c.key_id);
  EXPECT_NE(file_text.find(platform::minisign::key_id_text(a.key_id)), std::string::npos);  // as minisign names it
  // Rejected inputs: an empty string, valid Base64 that does not hold a key, and text that is not
  // Base64.
  for (const char* bad : {"", "bm90IGEga2V5", "%%%"}) EXPECT_THROW(platform::minisign::parse_public_key(bad), platform::minisign::SignatureError) << bad;

  const std::string data = "build 3.0.3";
  using platform::updater::verify_update;
  // The trusted comment is split on a space or a tab; a version:3.0.3 token that matches the
  // expected version is accepted.
  EXPECT_NO_THROW(verify_update(bytes_of(data), key_->sign(data, "file:tarnu-desktop version:3.0.3"), key_->public_key(), "3.0.3"));
  // A trusted comment with no version token is still accepted.
  EXPECT_NO_THROW(verify_update(bytes_of(data), key_->sign(data, "file:tarnu-desktop"), key_->public_key(), "3.0.3"));
  // A version token that differs from the expected one is refused, even though the signature
  // itself is valid.
  EXPECT_THROW(verify_update(bytes_of(data), key_->sign(data, "file:tarnu-desktop\tversion:3.0.4"), key_->public_key(), "3.0.3"),
               UpdateError);
  // A valid signature checked against the wrong public key, or against an empty one, throws
  // UpdateError.
  EXPECT_THROW(verify_update(bytes_of(data), key_->sign(data, "version:3.0.3"), other_->public_key(), "3.0.3"), UpdateError);
  EXPECT_THROW(verify_update(bytes_of(data), key_->sign(data, "version:3.0.3"), "", "3.0.3"), UpdateError);
}

TEST(VersionTest, OrdersBySemanticVersioning) {
  using platform::updater::compare_versions;
  using platform::updater::parse_version;
  // Ordered by semantic-version precedence. A pre-release sorts before its release; numeric
  // identifiers compare as numbers (beta.2 < beta.11); a numeric identifier sorts before an
  // alphanumeric one (alpha.1 < alpha.beta); and 1.10.0 sorts after 1.2.0.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_EQ(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  // A leading "v" and build metadata after "+" play no part in ordering.
  EXPECT_EQ(compare_versions(*parse_version("v3.0.2+build.7"), *parse_version("3.0.2")), std::strong_ordering::equal);
  // Refused inputs: too few or too many parts, a leading zero, a non-numeric part, an empty
  // pre-release or build part, a numeric pre-release with a leading zero, and a leading blank.
  for (const char* bad : {"", "3", "3.0", "3.0.2.1", "03.0.2", "3.0.x", "3.0.2-", "3.0.2-01", "3.0.2+", " 3.0.2"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(ManifestTest, OffersOnlyAStrictlyGreaterVersionForThisPlatform) {
  using platform::updater::read_manifest;
  const std::string ok_entry = R"({"url":"https://u.example/t","signature":"c2ln"})";
  // Builds the static manifest form, whose per-platform entries carry the url and signature.
  auto static_form = [&](const std::string& version, const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":)" + platforms + "}";
  };
  // Only the linux-x86_64 entry is used; the windows entry beside it is ignored.
  auto offer = read_manifest(static_form("3.0.3", R"({"windows-x86_64":{"url":"w","signature":"s"},"linux-x86_64":)" + ok_entry + "}"), "3.0.2");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "3.0.3");
  EXPECT_EQ(offer->current_version, "3.0.2");
  EXPECT_EQ(offer->url, "https://u.example/t");
  EXPECT_EQ(offer->signature, "c2ln");
  EXPECT_EQ(offer->body, "Fixes");
  EXPECT_EQ(offer->date, "2026-12-01T10:00:00Z");

  // Dynamic form: url and signature sit at the top level. The leading "v" is dropped from the
  // offered version, and with no notes the body is empty.
  auto dynamic = read_manifest(R"({"version":"v4.0.0","url":"http://x/y","signature":"s2"})", "3.0.2");
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(dynamic->version, "4.0.0");
  EXPECT_EQ(dynamic->url, "http://x/y");
  EXPECT_FALSE(dynamic->body);

  // Each of these versions gives no offer even though platforms is an empty object. So the version
  // comparison settles the result before any platform entry is looked up, and only a strictly
  // greater version is offered.
  for (const char* same_or_older : {"3.0.2", "3.0.1", "3.0.2-rc.1", "2.9.9", "3.0.2+other"})
    EXPECT_FALSE(read_manifest(static_form(same_or_older, "{}"), "3.0.2")) << same_or_older;

  struct Bad {
    const char* name;
    std::string text;
  } bad[] = {
      {"no entry for linux-x86_64", static_form("3.0.3", R"({"windows-x86_64":)" + ok_entry + "}")},
      {"an entry without signature", static_form("3.0.3", R"({"linux-x86_64":{"url":"u"}})")},
      {"dynamic form without url", R"({"version":"3.0.3","signature":"s"})"},
      {"not JSON", "<html>"},
      {"no version", R"({"url":"u","signature":"s"})"},
      {"a version that does not parse", R"({"version":"latest","url":"u","signature":"s"})"},
  };
  // A malformed manifest throws UpdateError; it is never read as "no update".
  for (const auto& b : bad) EXPECT_THROW(read_manifest(b.text, "3.0.2"), UpdateError) << b.name;
}

TEST(ManifestTest, FetchesFromTheEndpointAndReadsNoContentAsNoUpdate) {
  std::string manifest = R"({"version":"3.1.0","url":"http://x/y","signature":"s"})";
  // The handler captures `status` by reference, so changing it between checks changes the reply.
  // 204 means no update, 200 gives an offer, and 500 or a refused connection throws.
  int status = 204;
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target != "/desktop/latest.json") return Reply::status(404);
    return status == 200 ? Reply::json(200, manifest) : Reply::status(status);
  });
  const std::string endpoint = server.url() + "/desktop/latest.json";
  EXPECT_FALSE(platform::updater::check(endpoint, "3.0.2"));
  status = 200;
  auto offer = platform::updater::check(endpoint, "3.0.2");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "3.1.0");
  status = 500;
  EXPECT_THROW(platform::updater::check(endpoint, "3.0.2"), UpdateError);
  EXPECT_THROW(platform::updater::check("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/m", "3.0.2"), UpdateError);
}

// What a download reported, in order.
struct EventLog {
  // The mutex is needed because the callbacks may run on the download's thread while the test
  // reads `received`, as the cancel test does under this lock.
  std::mutex m;
  std::vector<std::string> names;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  platform::updater::DownloadEvents events() {
    return {[this](std::optional<std::uint64_t> n) {
              std::lock_guard lk(m);
              names.push_back("Started");
              length = n;
            },
            [this](std::uint64_t chunk) {
              std::lock_guard lk(m);
              // Back-to-back progress calls are recorded as one "Progress" name, so the expected
              // sequence does not depend on how the body was split into chunks. `received` still
              // adds up every chunk.
              if (names.empty() || names.back() != "Progress") names.push_back("Progress");
              received += chunk;
            },
            [this] {
              std::lock_guard lk(m);
              names.push_back("Finished");
            }};
  }
};

TEST(DownloadTest, ReportsStartProgressAndFinishWithOrWithoutALength) {
  // 3 * 1024 * 1024 + 17 = 3145745 bytes: large and not a round size.
  const std::string body(3 * 1024 * 1024 + 17, 'b');
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target == "/sized") return Reply::status(200, body);
    // This reply has no Content-Length and closes the connection, so the body ends at close and
    // Started reports no length.
    if (req.target == "/unsized") return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    // The redirect is followed, and the length reported is the length of the final response.
    if (req.target == "/moved") return Reply::redirect(302, "/sized");
    return Reply::status(404, "missing");
  });
  struct Case {
    const char* path;
    std::optional<std::uint64_t> length;
  } cases[] = {{"/sized", body.size()}, {"/unsized", std::nullopt}, {"/moved", body.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EventLog log;
    platform::updater::CancelToken cancel;
    auto bytes = platform::updater::download(server.url() + c.path, log.events(), cancel);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);
    EXPECT_EQ(log.names, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(log.length, c.length);
    EXPECT_EQ(log.received, body.size());
  }
  EventLog log;
  platform::updater::CancelToken cancel;
  try {
    platform::updater::download(server.url() + "/gone", log.events(), cancel);
    ADD_FAILURE() << "a 404 passed";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  // A 404 throws before Started, so no events are recorded.
  EXPECT_TRUE(log.names.empty());
  // The same sized body, fetched with 1000 as the extra argument, throws UpdateError.
  EXPECT_THROW(platform::updater::download(server.url() + "/sized", log.events(), cancel, 1000), UpdateError);
}

TEST(DownloadTest, CancelAbortsAStalledTransferAtOnce) {
  // Half of the announced body arrives, then the server sends nothing more.
  HttpServer server([](const testing::RawRequest&) {
    // Announces 1000000 bytes, sends 500000, then sends nothing more.
    return Reply::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'p'));
  });
  EventLog log;
  platform::updater::CancelToken cancel;
  auto result = std::async(std::launch::async, [&] {
    return platform::updater::download(server.url() + "/u", log.events(), cancel);
  });
  // Waits until every sent byte has been counted, so the cancel below lands while the transfer is
  // stalled rather than before it starts.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lk(log.m);
    return log.received == 500000;
  })) << log.received;
  cancel.cancel();
  // Well before the transfer's own one-minute stall limit.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    result.get();
    ADD_FAILURE() << "a cancelled download succeeded";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "the download was cancelled");
  }
  // A cancelled download reports no Finished.
  EXPECT_EQ(log.names, (std::vector<std::string>{"Started", "Progress"}));
  // A token cancelled before the start never connects.
  EXPECT_THROW(platform::updater::download(server.url() + "/u", log.events(), cancel), UpdateError);
  EXPECT_EQ(server.request_count(), 1u);
}

// The commands as the page calls them, over a temporary copy of a program.
class UpdaterCommandsTest : public SignatureTest {
 protected:
  // The program under test is a copy of /bin/true with mode 0751. The new build is the bytes of
  // touch, so running it with a path creates that file, which shows which program ran.
  void SetUp() override {
    program_ = dir_ / "tarnu-desktop";
    fs::copy_file("/bin/true", program_);
    ::chmod(program_.c_str(), 0751);
    new_build_ = read_file("/usr/bin/touch");
    server_ = std::make_unique<HttpServer>([this](const testing::RawRequest& req) {
      std::lock_guard lk(m_);
      // An empty manifest is served as 204, which means no update.
      if (req.target == "/latest.json") return manifest_.empty() ? Reply::status(204) : Reply::json(200, manifest_);
      if (req.target == "/tarnu-desktop") return Reply::status(200, served_);
      return Reply::status(404);
    });
    // The updater gets the manifest URL, the suite's public key, current version 3.0.2, the
    // program path and `resources_`. The plugin table shares that same table, so rids from updater
    // commands can be closed through resources|close.
    platform::updater::UpdaterEnv env{server_->url() + "/latest.json", key_->public_key(), "3.0.2", program_, resources_};
    platform::updater::register_updater_commands(table_, env);
    platform::PluginEnv plugin_env;
    plugin_env.app = app_.handle();
    plugin_env.resources = resources_;
    plugin_env.events = std::make_shared<platform::EventRegistry>();
    platform::register_plugin_commands(plugins_, plugin_env);  // resources|close
  }

  // Set under the lock because the server handler reads these fields on its own thread.
  void offer(const std::string& version, const std::string& served, const std::string& signature) {
    std::lock_guard lk(m_);
    served_ = served;
    manifest_ = nlohmann::json{{"version", version},
                               {"platforms", {{"linux-x86_64", {{"url", server_->url() + "/tarnu-desktop"}, {"signature", signature}}}}}}
                    .dump();
  }

  // A command goes to `table_` if it is registered there, otherwise to `plugins_`. The reply
  // arrives through a callback, so the promise is shared with it, and the wait is capped at 20
  // seconds.
  std::pair<bool, json> call(const std::string& cmd, json args) {
    auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto fut = done->get_future();
    const CommandTable& t = table_.contains(cmd) ? table_ : plugins_;
    t.dispatch(cmd, std::move(args), CommandContext{AppState::create(nullptr), app_.handle(), {}},
               [done](bool ok, ordered_json v) { done->set_value({ok, json(v)}); });
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }

  // Consecutive duplicate event names are collapsed, matching EventLog, so chunking does not
  // change the list.
  std::vector<std::string> channel_events(const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& e : app_.events())
      if (e.event == channel && (out.empty() || out.back() != e.payload["event"])) out.push_back(e.payload["event"]);
    return out;
  }

  testing::TempDir dir_;
  fs::path program_;
  std::string new_build_;
  testing::RecordingApp app_;
  std::shared_ptr<platform::ResourceTable> resources_ = std::make_shared<platform::ResourceTable>();
  CommandTable table_, plugins_;
  std::mutex m_;
  std::string manifest_, served_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(UpdaterCommandsTest, ChecksDownloadsInstallsAndRelaunchesTheNewBuild) {
  // With no manifest, check succeeds and returns null.
  EXPECT_EQ(call("plugin:updater|check", json::object()), std::make_pair(true, json(nullptr)));

  offer("3.0.3", new_build_, key_->sign(new_build_, "file:tarnu-desktop version:3.0.3"));
  auto [ok, handle] = call("plugin:updater|check", json::object());
  ASSERT_TRUE(ok) << handle;
  EXPECT_EQ(handle["available"], true);
  EXPECT_EQ(handle["version"], "3.0.3");
  EXPECT_EQ(handle["currentVersion"], "3.0.2");
  auto rid = handle["rid"];

  // Install is refused before a download. A download whose onEvent is not a channel fails.
  auto install_before = call("plugin:updater|install", {{"rid", rid}});
  EXPECT_EQ(install_before, std::make_pair(false, json("Update.install called before Update.download")));
  EXPECT_FALSE(call("plugin:updater|download", {{"rid", rid}, {"onEvent", "log://log"}}).first);

  auto [dok, bytes_rid] = call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__channel:1"}});
  ASSERT_TRUE(dok) << bytes_rid;
  EXPECT_EQ(channel_events("__channel:1"), (std::vector<std::string>{"Started", "Progress", "Finished"}));
  // Downloading alone leaves the program file untouched.
  EXPECT_EQ(read_file(program_), read_file("/bin/true"));  // nothing written before install

  // Install replaces the bytes and keeps mode 0751. Afterwards the folder holds only the program,
  // so no temporary file is left behind.
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}, {"bytesRid", bytes_rid}}), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(read_file(program_), new_build_);
  struct stat st{};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);  // no temporary left
  // The installed bytes are released with the install.
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", rid}, {"bytesRid", bytes_rid}}).first);
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), std::make_pair(true, json(nullptr)));

  // The relaunch starts what the path now holds with the same arguments: the new build (touch).
  auto marker = dir_ / "relaunched";
  // Starts the program path with a marker argument. The installed touch creates the marker, which
  // shows the new build runs.
  platform::spawn_program(program_, {program_.string(), marker.string()});
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(marker); }));
}

TEST_F(UpdaterCommandsTest, NothingBadlySignedIsWrittenAndFailedInstallsLeaveTheProgram) {
  const std::string original = read_file(program_);
  std::string tampered = new_build_;
  // Flips bit 0x40 of the middle byte, while the signature still covers the unchanged build.
  tampered[tampered.size() / 2] ^= 0x40;
  Signer stranger("stranger");
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  } cases[] = {
      {"a changed byte", tampered, key_->sign(new_build_, "file:tarnu-desktop")},
      {"another key", new_build_, stranger.sign(new_build_, "file:tarnu-desktop")},
      {"signed as another version", new_build_, key_->sign(new_build_, "version:3.0.9")},
      {"no signature", new_build_, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is offered as 3.0.3. The download must fail with a message mentioning the
    // signature, and the program must keep its original bytes.
    offer("3.0.3", c.served, c.signature);
    auto [ok, handle] = call("plugin:updater|check", json::object());
    ASSERT_TRUE(ok);
    auto [dok, err] = call("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:2"}});
    EXPECT_FALSE(dok);
    EXPECT_NE(err.get<std::string>().find("signature"), std::string::npos) << err;
    EXPECT_EQ(read_file(program_), original);
  }

  // A signed file that is no program is not installed either.
  offer("3.0.3", "#!/bin/sh\n", key_->sign("#!/bin/sh\n", "x"));
  auto handle = call("plugin:updater|check", json::object()).second;
  auto bytes_rid = call("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:3"}}).second;
  EXPECT_EQ(call("plugin:updater|install", {{"rid", handle["rid"]}, {"bytesRid", bytes_rid}}),
            std::make_pair(false, json("the update is not a Linux program")));
  EXPECT_EQ(read_file(program_), original);

  // A program whose folder cannot be written is left as it is.
  EXPECT_THROW(platform::replace_program_file("/proc/version", bytes_of(new_build_)), platform::ProgramFileError);
  EXPECT_THROW(platform::replace_program_file(dir_ / "absent", bytes_of(new_build_)), platform::ProgramFileError);
}

TEST_F(UpdaterCommandsTest, ClosingTheUpdateAbortsItsDownload) {
  offer("3.0.3", new_build_, key_->sign(new_build_, "x"));
  auto handle = call("plugin:updater|check", json::object()).second;
  // The handler is swapped after check, so only the download stalls, after sending 1000 of the
  // 900000 announced bytes.
  server_->set_handler([](const testing::RawRequest&) {
    return Reply::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + std::string(1000, 'z'));
  });
  auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto fut = done->get_future();
  table_.dispatch("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:4"}},
                  CommandContext{AppState::create(nullptr), app_.handle(), {}},
                  [done](bool ok, ordered_json v) { done->set_value({ok, json(v)}); });
  // Waits for Started and Progress, so the close below interrupts a transfer that is under way.
  ASSERT_TRUE(testing::wait_until([&] { return channel_events("__channel:4").size() == 2; }));
  // Closing the update's rid cancels its download. The dispatch then finishes with the cancel
  // message, and no Finished event is sent.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", handle["rid"]}}), std::make_pair(true, json(nullptr)));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::make_pair(false, json("the download was cancelled")));
  EXPECT_EQ(channel_events("__channel:4"), (std::vector<std::string>{"Started", "Progress"}));
}

}  // namespace
}  // namespace tarnu
