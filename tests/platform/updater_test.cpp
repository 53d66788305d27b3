// The updater plugin against signatures made by minisign itself, manifests and downloads
// served by a real local HTTP server, and an install over a temporary copy of a program.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "platform/plugins/minisign.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/program_file.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Reply;
using updater::UpdateError;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, since
// the stream then copies nothing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so each call leaves exactly `data` in the file. Signer::sign relies on this
// when it rewrites its one payload file for every signature.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A byte view over the string's own storage, not a copy. It stays valid only while `s` lives
// unchanged, and each use below keeps the string alive for the whole check.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces `program` with `bytes` in one step, as the install does with a download.
void replace_program_file(const fs::path& program, std::span<const std::uint8_t> bytes) {
  // The bytes go into a staged copy first, and only install() puts them at the program's path. The
  // tests below expect ProgramFileError here when the program's folder cannot be written or the
  // program does not exist.
  StagedProgram staged(program);
  staged.append(bytes);
  staged.install();
}

// A minisign key pair made for the test, and signatures made with the minisign program.
struct Signer {
  // Declared before pub and sec on purpose: members are built in declaration order, and both paths
  // are made from dir, so the key files and signing payloads all live in this temporary folder and
  // go with it.
  testing::TempDir dir;
  fs::path pub, sec;
  explicit Signer(const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    // -G makes a new key pair, -W leaves the secret key without a password so signing needs no
    // prompt, and -f lets it write over files already there. A non-zero exit aborts with
    // minisign's own error text.
    auto r = testing::run_process({"/usr/bin/minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()});
    if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  }
  // The build setting's form: the Base64 of the public key file.
  std::string public_key() const { return common::base64_encode(read_file(pub)); }
  // The manifest's form: the Base64 of the .minisig file.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    // Every signature reuses the same payload and .minisig names, so calls on one Signer must not
    // overlap; each call overwrites the previous files.
    auto file = dir / "payload";
    auto sig = dir / "payload.minisig";
    write_file(file, data);
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-W",         "-s", sec.string(),   "-m",
                                     file.string(),       "-x", sig.string(), "-t", trusted_comment};
    // -l asks minisign for the legacy signature over the data itself instead of the prehashed one.
    // Inserting it at position 2 keeps it right after -S. The result is the whole .minisig file in
    // Base64, as a manifest carries it.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    auto r = testing::run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return common::base64_encode(read_file(sig));
  }
};

// A file opened for reading, closed again at the end of the scope.
struct FileDescriptor {
  int fd;
  // O_CLOEXEC keeps the descriptor out of processes started meanwhile. The constructor throws
  // rather than keep a negative fd, so the destructor only ever closes one it opened.
  explicit FileDescriptor(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  }
  ~FileDescriptor() { ::close(fd); }
};

// The files beside the program, by name.
std::vector<std::string> folder_names(const fs::path& dir) {
  // Lists every entry, hidden ones included, so leftover staged copies and temporary files show
  // up. Sorting makes the comparison independent of directory order.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string decoded(const std::string& b64) {
  // Used only on what Signer::sign produced, turning its Base64 back into the .minisig lines.
  auto b = common::base64_decode(b64);
  return std::string(b->begin(), b->end());
}

// Replaces the n-th line (from 0) of a Base64-wrapped .minisig file.
std::string with_line(const std::string& sig_b64, int n, const std::string& line) {
  // Lines of a .minisig file are, from 0: untrusted comment, signature, trusted comment, global
  // signature. Every line is written back with a newline, so the result ends in one even if the
  // input did not, and it is re-encoded to Base64 as a manifest would carry it.
  std::istringstream in(decoded(sig_b64));
  std::string out, l;
  for (int i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return common::base64_encode(out);
}

// Returns an empty string when the file has fewer than n + 1 lines.
std::string line_of(const std::string& sig_b64, int n) {
  std::istringstream in(decoded(sig_b64));
  std::string l;
  for (int i = 0; std::getline(in, l); ++i)
    if (i == n) return l;
  return {};
}

// Key generation runs minisign, so both key pairs are made once per suite and shared by its tests.
// UpdaterCommandsTest inherits these hooks, so its suite makes its own pairs the same way.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // key_ signs the updates; other_ is a second pair whose signatures must be refused.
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
// Null until SetUpTestSuite runs, which gtest does before the first test of the suite.
Signer* SignatureTest::key_ = nullptr;
Signer* SignatureTest::other_ = nullptr;

TEST_F(SignatureTest, AcceptsOnlyIntactFilesSignedWithTheUpdateKey) {
  const std::string data = "the new program\n" + std::string(100000, 'x');
  std::string changed = data;
  // Flipping the lowest bit of byte 5000 turns that 'x' into 'y', a one-byte change that both
  // signature forms must still catch.
  changed[5000] ^= 1;
  const std::string prehashed = key_->sign(data, "timestamp:1\tfile:tarnu-desktop");
  const std::string legacy = key_->sign(data, "legacy form", true);
  std::string flipped_sig = line_of(prehashed, 1);
  // Character 20 of the Base64 signature line is swapped between A and B, so the line stays valid
  // Base64 but decodes to different signature bytes. Its case expects the empty message, which
  // find matches at 0, so any SignatureError counts.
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
      {"a changed trusted comment", data, with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:other"),
       "trusted comment"},
      {"a changed signature", data, with_line(prehashed, 1, flipped_sig), ""},
      {"signature not Base64", data, "not*base64", "not valid Base64"},
      {"signature line not Base64", data, with_line(prehashed, 1, "RUR!!!!"), "not valid Base64"},
      {"not a signature file", data, common::base64_encode(std::string("hello")), "not a minisign signature"},
  };
  // Parsed once from the Base64 of the .pub file, the form the build setting uses, and shared by
  // every case.
  auto key = minisign::parse_public_key(key_->public_key());
  testing::TempDir files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same answer whether the data is in memory or in a file read in pieces.
    write_file(files / "data", c.data);
    // Reopened for each case, so verify_file sees that case's data from the start; the fd closes
    // when the iteration ends.
    FileDescriptor fd(files / "data");
    // The in-memory and file forms must agree, so each case is run through both.
    std::function<std::string()> checks[] = {[&] { return minisign::verify(bytes_of(c.data), c.signature, key); },
                                             [&] { return minisign::verify_file(fd.fd, c.signature, key); }};
    for (const auto& check : checks) {
      // With no error expected, the check must not throw. Otherwise it must throw
      // minisign::SignatureError whose message contains c.error; any other exception type escapes
      // the catch and fails the test.
      if (!c.error) {
        EXPECT_NO_THROW(check());
        continue;
      }
      try {
        check();
        ADD_FAILURE() << "accepted";
      } catch (const minisign::SignatureError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  // The trusted comment comes back as signed.
  EXPECT_EQ(minisign::verify(bytes_of(data), legacy, key), "legacy form");
}

TEST_F(SignatureTest, PublicKeyFormsAndTheSignedVersion) {
  auto file_text = read_file(key_->pub);
  // Skips the first line, the untrusted comment, and takes the 56 characters of the key line. That
  // is the Base64 of the 42-byte key record: 2-byte algorithm, 8-byte key id and 32-byte key.
  auto key_line = file_text.substr(file_text.find('\n') + 1, 56);
  // The three accepted forms are the Base64 of the whole .pub file, the file text itself and the
  // bare key line. All must give the same key and key id.
  auto a = minisign::parse_public_key(key_->public_key());
  auto b = minisign::parse_public_key(file_text);
  auto c = minisign::parse_public_key(key_line);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key, c.key);
  EXPECT_EQ(a.key_id, c.key_id);
  // key_id_text must render the id exactly as it appears in the .pub file's text.
  EXPECT_NE(file_text.find(minisign::key_id_text(a.key_id)), std::string::npos);  // as minisign names it
  // Each of these must be refused with SignatureError rather than give a key.
  for (const char* bad : {"", "bm90IGEga2V5", "%%%"})
    EXPECT_THROW(minisign::parse_public_key(bad), minisign::SignatureError) << bad;

  // The same data is signed under every trusted comment below, and each signature is checked
  // against the offered version 3.0.3.
  const std::string data = "build 3.0.3";
  using updater::verify_update;
  // The signed trusted comment must name the offered version: a signature without one would
  // let an older signed build be offered as any newer version.
  struct Case {
    // A version counts only as its own token, split by spaces or tabs and optionally prefixed by
    // v. myversion:3.0.3 names no version, and 3.0.30 is not 3.0.3, so matching is by whole token,
    // not by prefix.
    const char* trusted_comment;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"file:tarnu-desktop version:3.0.3", nullptr},
      {"version:v3.0.3\tfile:tarnu-desktop", nullptr},
      {"file:tarnu-desktop", "names no version"},
      {"timestamp:1 myversion:3.0.3", "names no version"},
      {"file:tarnu-desktop\tversion:3.0.4", "names version 3.0.4, not the offered 3.0.3"},
      {"version:3.0.30", "names version 3.0.30"},
      {"version:3.0.3 version:3.0.1", "names version 3.0.1"},
  };
  testing::TempDir files;
  write_file(files / "data", data);
  FileDescriptor fd(files / "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted_comment);
    // Each case is signed in both forms and checked in memory and from the file: four checks per
    // case, all of which must agree.
    for (bool legacy : {false, true}) {
      const std::string sig = key_->sign(data, c.trusted_comment, legacy);
      std::function<void()> checks[] = {[&] { verify_update(bytes_of(data), sig, key_->public_key(), "3.0.3"); },
                                        [&] { updater::verify_update_file(fd.fd, sig, key_->public_key(), "3.0.3"); }};
      for (const auto& check : checks) {
        if (!c.error) {
          EXPECT_NO_THROW(check());
          continue;
        }
        try {
          check();
          ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
          // Besides naming the reason, every refusal must carry the command that would sign this
          // data correctly for 3.0.3.
          EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
          // The refusal says how to sign it.
          EXPECT_NE(std::string(e.what()).find(R"(minisign -S -t "version:3.0.3")"), std::string::npos) << e.what();
        }
      }
    }
  }
  // A correct version comment does not help a signature made with another key, and with no public
  // key given nothing is accepted.
  EXPECT_THROW(verify_update(bytes_of(data), key_->sign(data, "version:3.0.3"), other_->public_key(), "3.0.3"),
               UpdateError);
  EXPECT_THROW(verify_update(bytes_of(data), key_->sign(data, "version:3.0.3"), "", "3.0.3"), UpdateError);
}

TEST(VersionTest, OrdersBySemanticVersioning) {
  using updater::compare_versions;
  using updater::parse_version;
  // Each entry must compare less than the next. A pre-release ranks below its release, numeric
  // identifiers compare as numbers (beta.2 before beta.11, 1.2.0 before 1.10.0), and alphanumeric
  // ones compare as text.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_EQ(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])),
              std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  // A leading v and build metadata after + are ignored when ordering, so these compare equal.
  EXPECT_EQ(compare_versions(*parse_version("v3.0.2+build.7"), *parse_version("3.0.2")), std::strong_ordering::equal);
  // These forms are refused: too few or too many parts, a leading zero, a non-number, an empty
  // pre-release or build part, a numeric pre-release part with a leading zero, and a leading
  // space.
  for (const char* bad : {"", "3", "3.0", "3.0.2.1", "03.0.2", "3.0.x", "3.0.2-", "3.0.2-01", "3.0.2+", " 3.0.2"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// What a download reported, in order.
struct EventLog {
  // Guards every field, since the callbacks may run on the download's thread while a test polls
  // received.
  std::mutex m;
  std::vector<std::string> names;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  // The three callbacks are, in order: start (with the announced length or none), a chunk
  // received, and finish.
  updater::DownloadEvents events() {
    return {[this](std::optional<std::uint64_t> n) {
              std::lock_guard lk(m);
              names.push_back("Started");
              length = n;
            },
            [this](std::uint64_t chunk) {
              std::lock_guard lk(m);
              // Consecutive chunks are logged as one Progress, while received still sums every
              // chunk. For example, chunks of 65536 and 1000 bytes give one Progress and received
              // 66536.
              if (names.empty() || names.back() != "Progress") names.push_back("Progress");
              received += chunk;
            },
            [this] {
              std::lock_guard lk(m);
              names.push_back("Finished");
            }};
  }
};

// A download sink that keeps the bytes in `out`.
updater::DownloadSink sink_into(std::string& out) {
  // Captures out by reference, so the string must outlive the download.
  return [&out](std::span<const std::uint8_t> b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); };
}

TEST(ManifestTest, OffersOnlyAStrictlyGreaterVersionForThisPlatform) {
  using updater::read_manifest;
  // One valid platform entry, reused by several manifests below.
  const std::string ok_entry = R"({"url":"https://u.example/t","signature":"c2ln"})";
  // The static form holds version, notes, date and a platforms object keyed by platform. The
  // dynamic form puts url and signature at the top level instead.
  auto static_form = [&](const std::string& version, const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
           platforms + "}";
  };
  // Only the linux-x86_64 entry is taken; the windows one beside it is ignored. notes becomes body
  // and pub_date becomes date.
  auto offer = read_manifest(
      static_form("3.0.3", R"({"windows-x86_64":{"url":"w","signature":"s"},"linux-x86_64":)" + ok_entry + "}"),
      "3.0.2");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "3.0.3");
  EXPECT_EQ(offer->current_version, "3.0.2");
  EXPECT_EQ(offer->url, "https://u.example/t");
  EXPECT_EQ(offer->signature, "c2ln");
  EXPECT_EQ(offer->body, "Fixes");
  EXPECT_EQ(offer->date, "2026-12-01T10:00:00Z");

  // In the dynamic form a leading v is dropped from the offered version, and without notes body is
  // empty.
  auto dynamic = read_manifest(R"({"version":"v4.0.0","url":"http://x/y","signature":"s2"})", "3.0.2");
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(dynamic->version, "4.0.0");
  EXPECT_EQ(dynamic->url, "http://x/y");
  EXPECT_FALSE(dynamic->body);

  // None of these is strictly greater than 3.0.2: a pre-release is lower and build metadata
  // compares equal. Their platforms object is empty, so a missing entry is no error when nothing
  // is offered.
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
  // Each malformed manifest throws UpdateError instead of returning no offer. A newer version with
  // no entry for this platform is one such case.
  for (const auto& b : bad) EXPECT_THROW(read_manifest(b.text, "3.0.2"), UpdateError) << b.name;
}

TEST(ManifestTest, FetchesFromTheEndpointAndReadsNoContentAsNoUpdate) {
  // status changes between calls and is read at each request: 204 first, then 200, then 500.
  std::string manifest = R"({"version":"3.1.0","url":"http://x/y","signature":"s"})";
  int status = 204;
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target != "/desktop/latest.json") return Reply::status(404);
    return status == 200 ? Reply::json(200, manifest) : Reply::status(status);
  });
  const std::string endpoint = server.url() + "/desktop/latest.json";
  // 204 No Content means no update, not an error.
  EXPECT_FALSE(updater::check(endpoint, "3.0.2"));
  status = 200;
  auto offer = updater::check(endpoint, "3.0.2");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "3.1.0");
  status = 500;
  EXPECT_THROW(updater::check(endpoint, "3.0.2"), UpdateError);
  // A port with nothing listening fails the connection, which is reported as UpdateError too.
  EXPECT_THROW(updater::check("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/m", "3.0.2"),
               UpdateError);
}

// A manifest is read whole: one larger than a manifest may be is refused, by its announced
// length before anything of it is read, or once more has arrived than it may have.
TEST(ManifestTest, OneLargerThanAManifestMayBeIsRefused) {
  const std::string manifest = R"({"version":"3.1.0","url":"http://x/y","signature":"s"})";
  // Padded with trailing spaces, which JSON allows, to exactly kMaxManifest bytes. The messages
  // below give that limit as 1048576, so past-limit is 1048577 bytes.
  const std::string at_limit = manifest + std::string(updater::kMaxManifest - manifest.size(), ' ');
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target == "/at-limit") return Reply::json(200, at_limit);
    if (req.target == "/past-limit") return Reply::json(200, at_limit + " ");
    // 10 GiB announced; a few bytes sent, then nothing.
    if (req.target == "/announced")
      return Reply::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n{\"version\"");
    // No Content-Length and the end at close, so the limit can only be applied as bytes arrive;
    // this reply runs 4096 bytes past it.
    if (req.target == "/unsized")
      return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_limit + std::string(4096, ' '));
    return Reply::status(404);
  });
  // /announced sends a 10 GiB Content-Length and then stalls, so the check can only return by
  // refusing on that header alone.
  struct Case {
    const char* path;
    const char* error;  // nullptr: offered
  } cases[] = {
      {"/at-limit", nullptr},
      {"/past-limit", "response body of 1048577 bytes announced, larger than 1048576 bytes"},
      {"/announced", "response body of 10737418240 bytes announced, larger than 1048576 bytes"},
      {"/unsized", "response body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      auto offer = updater::check(server.url() + c.path, "3.0.2");
      EXPECT_EQ(c.error, nullptr);
      ASSERT_TRUE(offer);
      EXPECT_EQ(offer->version, "3.1.0");
    } catch (const UpdateError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      // Every fetch failure starts its message with this prefix, followed by the reason.
      EXPECT_EQ(std::string(e.what()).rfind("could not fetch the update manifest: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(UpdateAddressTest, OnlyHttpsOrPlainHttpFromThisComputer) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"https://updates.example.com/desktop/latest.json", nullptr},
      {"HTTPS://updates.example.com/x", nullptr},
      {"http://127.0.0.1:4000/desktop/latest.json", nullptr},
      {"http://127.8.9.10/x", nullptr},
      {"http://localhost:4000/x", nullptr},
      {"http://LocalHost/x", nullptr},
      {"http://[::1]:4000/x", nullptr},
      {"http://updates.example.com/x", "plain http from updates.example.com"},
      {"http://127.0.0.1.updates.example.com/x", "plain http from 127.0.0.1.updates.example.com"},
      {"http://localhost.example.com/x", "plain http from localhost.example.com"},
      {"http://10.0.0.1/x", "plain http from 10.0.0.1"},
      {"http://[::ffff:10.0.0.1]/x", "plain http from [::ffff:10.0.0.1]"},
      {"ftp://127.0.0.1/x", "uses ftp"},
      {"file:///usr/bin/true", "uses file"},
      {"updates", "not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.error) {
      EXPECT_NO_THROW(updater::require_secure_url(c.url, "update manifest"));
      continue;
    }
    try {
      updater::require_secure_url(c.url, "update manifest");
      ADD_FAILURE() << "allowed";
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // Every refusal except an unparsable address also says updates are fetched only over https.
      if (!std::string_view(c.error).ends_with("not a URL")) {
        EXPECT_NE(std::string(e.what()).find("only over https"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(UpdateAddressTest, APlainHttpManifestOrDownloadElsewhereIsRefused) {
  try {
    // A remote plain http endpoint is refused with a message of its own.
    updater::check("http://updates.example.com/desktop/latest.json", "3.0.2");
    ADD_FAILURE() << "a plain http manifest was read";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("update manifest is offered over plain http"), std::string::npos) << e.what();
  }
  EventLog log;
  updater::CancelToken cancel;
  std::string got;
  EXPECT_THROW(updater::download("http://updates.example.com/tarnu-desktop", sink_into(got), log.events(), cancel),
               UpdateError);
  // The refusal comes before Started, so no event was reported.
  EXPECT_TRUE(log.names.empty());
}

TEST(DownloadTest, ReportsStartProgressAndFinishWithOrWithoutALength) {
  // An odd size, 3 MiB plus 17 bytes, which both the sink and the received total must match
  // exactly.
  const std::string body(3 * 1024 * 1024 + 17, 'b');
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target == "/sized") return Reply::status(200, body);
    if (req.target == "/unsized") return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    if (req.target == "/moved") return Reply::redirect(302, "/sized");
    return Reply::status(404, "missing");
  });
  // /sized and /moved report the announced length; for /moved that is the length of the response
  // the redirect leads to. /unsized announces none and reports nullopt.
  struct Case {
    const char* path;
    std::optional<std::uint64_t> length;
  } cases[] = {{"/sized", body.size()}, {"/unsized", std::nullopt}, {"/moved", body.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EventLog log;
    updater::CancelToken cancel;
    std::string got;
    // download returns the number of bytes delivered to the sink.
    EXPECT_EQ(updater::download(server.url() + c.path, sink_into(got), log.events(), cancel), body.size());
    EXPECT_EQ(got, body);
    EXPECT_EQ(log.names, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(log.length, c.length);
    EXPECT_EQ(log.received, body.size());
  }
  EventLog log;
  updater::CancelToken cancel;
  try {
    std::string got;
    updater::download(server.url() + "/gone", sink_into(got), log.events(), cancel);
    ADD_FAILURE() << "a 404 passed";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  // A 404 is refused before Started, so nothing was logged.
  EXPECT_TRUE(log.names.empty());
}

TEST(DownloadTest, StopsPastTheAnnouncedLengthOrTheCap) {
  const std::string body(2 * 1024 * 1024, 'b');
  // Builds a chunked reply in 65536-byte pieces, each prefixed by its size in hex (65536 is
  // 10000), and ends it with a zero-size chunk.
  auto chunked = [](const std::string& head, const std::string& data) {
    std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < data.size(); at += 65536) {
      std::string piece = data.substr(at, 65536);
      raw += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    return raw + "0\r\n\r\n";
  };
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target == "/sized") return Reply::status(200, body);
    if (req.target == "/unsized") return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    if (req.target == "/chunked") return Reply::raw_bytes(chunked("", body));
    // Announces less than it then sends.
    if (req.target == "/longer")
      return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + body);
    // Announces more than it sends before closing.
    if (req.target == "/shorter")
      return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3000000\r\n\r\n" + body);
    return Reply::status(404);
  });
  // Nothing past the announced length is taken: the download is what was announced.
  {
    EventLog log;
    updater::CancelToken cancel;
    std::string got;
    // The reply announces 1000 bytes and sends 2 MiB. The download stops at 1000 and reports that
    // number both as the length and as the result.
    EXPECT_EQ(updater::download(server.url() + "/longer", sink_into(got), log.events(), cancel), 1000u);
    EXPECT_EQ(got, body.substr(0, 1000));
    EXPECT_EQ(log.length, 1000u);
  }
  // A 1 MiB limit, half the body, passed to download in the first three cases.
  const std::uint64_t cap = 1024 * 1024;
  struct Case {
    const char* path;
    std::uint64_t cap;
    const char* error;
    std::uint64_t kept_at_most;  // what the sink may have seen before the stop
  } cases[] = {
      {"/sized", cap, "larger than an update may be (2097152 bytes announced", 0},
      {"/unsized", cap, "larger than an update may be (at most 1048576 bytes)", cap},
      {"/chunked", cap, "larger than an update may be (at most 1048576 bytes)", cap},
      {"/shorter", updater::kMaxDownload, "", body.size()},
  };
  // /sized is refused by its announced length before any byte reaches the sink. /unsized and
  // /chunked stop once more than the cap has arrived, having delivered at most the cap. /shorter
  // closes 2097152 bytes into an announced 3000000, which fails with any message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EventLog log;
    updater::CancelToken cancel;
    std::string got;
    try {
      updater::download(server.url() + c.path, sink_into(got), log.events(), cancel, c.cap);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_LE(got.size(), c.kept_at_most);
    // No failed download reports Finished.
    EXPECT_TRUE(std::find(log.names.begin(), log.names.end(), "Finished") == log.names.end());
  }
}

TEST(DownloadTest, RedirectsNeverLeaveTlsNorGoToPlainHttpElsewhere) {
  testing::TempDir dir;
  // A self-signed certificate. Its file is passed to download below, so the https server's
  // certificate is accepted.
  auto tls = testing::TlsIdentity::make_self_signed(dir.path());
  const std::string body = "the new program";
  // Filled in only after the secure server exists; the plain handler reads it by reference at
  // request time.
  std::string tls_url;
  HttpServer plain([&](const testing::RawRequest& req) {
    if (req.target == "/file") return Reply::status(200, body);
    if (req.target == "/to-local") return Reply::redirect(302, "/file");
    if (req.target == "/to-tls") return Reply::redirect(307, tls_url + "/file");
    if (req.target == "/to-remote") return Reply::redirect(302, "http://updates.example.com/file");
    return Reply::status(404);
  });
  HttpServer secure(
      [&](const testing::RawRequest& req) {
        if (req.target == "/file") return Reply::status(200, body);
        if (req.target == "/to-tls") return Reply::redirect(301, "/file");
        if (req.target == "/to-plain") return Reply::redirect(302, plain.url() + "/file");
        if (req.target == "/to-plain-hop") return Reply::redirect(302, plain.url() + "/to-tls");
        if (req.target == "/to-ftp") return Reply::redirect(302, "ftp://127.0.0.1/file");
        return Reply::status(404);
      },
      &tls);
  tls_url = secure.url();
  struct Case {
    std::string url;
    const char* error;  // nullptr: downloaded
  } cases[] = {
      {secure.url() + "/file", nullptr},
      {secure.url() + "/to-tls", nullptr},
      {plain.url() + "/to-local", nullptr},
      {plain.url() + "/to-tls", nullptr},
      {secure.url() + "/to-plain", "redirected from https to plain http at 127.0.0.1"},
      {secure.url() + "/to-plain-hop", "redirected from https to plain http at 127.0.0.1"},
      {plain.url() + "/to-remote", "redirected to http at updates.example.com"},
      {secure.url() + "/to-ftp", "redirected to ftp at 127.0.0.1"},
  };
  // Allowed: any https hop, plain http between local addresses, and local plain http up to https.
  // Refused: any step down from https to plain http, even to a local address or later in the
  // chain, plain http to a remote host, and other schemes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Counted before each case, so a refused redirect can be shown never to have reached the plain
    // server.
    const auto plain_files_before = plain.requests().size();
    EventLog log;
    updater::CancelToken cancel;
    std::string got;
    try {
      updater::download(c.url, sink_into(got), log.events(), cancel, updater::kMaxDownload, tls.cert_file.string());
      EXPECT_FALSE(c.error) << "accepted";
      EXPECT_EQ(got, body);
    } catch (const UpdateError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("only over https"), std::string::npos) << e.what();
      // A refused redirect delivers nothing and reports no event.
      EXPECT_EQ(got, "");
      EXPECT_TRUE(log.names.empty());
      // The refused address was not asked.
      if (c.url.starts_with(secure.url())) {
        EXPECT_EQ(plain.requests().size(), plain_files_before);
      }
    }
  }
}

// The manifest names what is installed: a redirect may not take its fetch where the endpoint
// itself could not have been.
TEST(CheckTest, ManifestRedirectsMeetTheEndpointsRule) {
  // /none answers 204, so a fetch allowed to follow the redirect ends with no offer.
  HttpServer plain([&](const testing::RawRequest& req) {
    if (req.target == "/none") return Reply::status(204);
    if (req.target == "/to-local") return Reply::redirect(302, "/none");
    if (req.target == "/to-remote") return Reply::redirect(302, "http://updates.example.com/latest.json");
    if (req.target == "/to-ftp") return Reply::redirect(302, "ftp://127.0.0.1/latest.json");
    return Reply::status(404);
  });
  struct Case {
    const char* path;
    const char* error;  // nullptr: fetched (nothing offered)
  } cases[] = {
      {"/to-local", nullptr},
      {"/to-remote", "the update manifest was redirected to http at updates.example.com"},
      {"/to-ftp", "the update manifest was redirected to ftp at 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      // An allowed redirect ends at /none, whose 204 means no update.
      EXPECT_EQ(updater::check(plain.url() + c.path, "1.0.0"), std::nullopt);
      EXPECT_FALSE(c.error) << "accepted";
    } catch (const UpdateError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("only over https"), std::string::npos) << e.what();
    }
  }
}

TEST(DownloadTest, CancelAbortsAStalledTransferAtOnce) {
  // Half of the announced body arrives, then the server sends nothing more.
  HttpServer server([](const testing::RawRequest&) {
    // The headers announce 1000000 bytes, 500000 arrive, and then nothing more, which leaves the
    // transfer waiting.
    return Reply::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'p'));
  });
  EventLog log;
  updater::CancelToken cancel;
  std::string got;
  // The download runs on its own thread, so this one can cancel it mid-transfer.
  auto result = std::async(
      std::launch::async, [&] { return updater::download(server.url() + "/u", sink_into(got), log.events(), cancel); });
  // Waits, under the log's lock, until all 500000 bytes have reached the callbacks, so the
  // transfer is known to be stalled.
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
    // Cancellation has its own exact message.
    EXPECT_STREQ(e.what(), "the download was cancelled");
  }
  // Started and Progress only: a cancelled download never reports Finished.
  EXPECT_EQ(log.names, (std::vector<std::string>{"Started", "Progress"}));
  // A token cancelled before the start never connects.
  EXPECT_THROW(updater::download(server.url() + "/u", sink_into(got), log.events(), cancel), UpdateError);
  // Still one request: the second download, whose token was already cancelled, made none.
  EXPECT_EQ(server.request_count(), 1u);
}

// The commands as the page calls them, over a temporary copy of a program.
class UpdaterCommandsTest : public SignatureTest {
 protected:
  void SetUp() override {
    // A copy of /bin/true with an unusual mode, 0751, so the install can be shown to keep the
    // mode.
    program_ = dir_ / "tarnu-desktop";
    fs::copy_file("/bin/true", program_);
    ::chmod(program_.c_str(), 0751);
    // The new build is /usr/bin/touch. Run with a path, it creates that file, which makes the
    // relaunch visible.
    new_build_ = read_file("/usr/bin/touch");
    server_ = std::make_unique<HttpServer>([this](const testing::RawRequest& req) {
      std::lock_guard lk(m_);
      // An empty manifest_ answers 204, which means no update.
      if (req.target == "/latest.json") return manifest_.empty() ? Reply::status(204) : Reply::json(200, manifest_);
      if (req.target == "/tarnu-desktop") return Reply::status(200, served_);
      return Reply::status(404);
    });
    // Passes the endpoint, public key, current version 3.0.2, program path and resource table. The
    // same resources_ goes to the plugin commands, so rids made by the updater can be closed
    // through resources|close.
    updater::UpdaterEnv env{server_->url() + "/latest.json", key_->public_key(), "3.0.2", program_, resources_};
    updater::register_updater_commands(table_, env);
    PluginEnv plugin_env;
    plugin_env.app = app_.handle();
    plugin_env.resources = resources_;
    plugin_env.events = std::make_shared<EventRegistry>();
    register_plugin_commands(plugins_, plugin_env);  // resources|close
  }

  // Sets what the server serves under m_, since its handler reads these on the server's thread.
  // The manifest has only a linux-x86_64 entry, pointing at this server's /tarnu-desktop.
  void offer(const std::string& version, const std::string& served, const std::string& signature) {
    std::lock_guard lk(m_);
    served_ = served;
    manifest_ =
        nlohmann::json{
            {"version", version},
            {"platforms", {{"linux-x86_64", {{"url", server_->url() + "/tarnu-desktop"}, {"signature", signature}}}}}}
            .dump();
  }

  // Dispatches to the given updater table (table_ by default) if it has the command, and to the
  // plugin table otherwise. The reply may come from another thread, so it goes through a shared
  // promise, and the call waits up to 20 s; ordered_json becomes json for comparison.
  std::pair<bool, json> call(const std::string& cmd, json args, const core::CommandTable* updater = nullptr) {
    auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto fut = done->get_future();
    if (!updater) updater = &table_;
    const core::CommandTable& t = updater->contains(cmd) ? *updater : plugins_;
    t.dispatch(cmd, std::move(args), core::CommandContext{core::AppState::create(nullptr), app_.handle(), {}},
               [done](bool ok, ordered_json v) {
                 done->set_value({ok, json(v)});
               });
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }

  // The event names sent on one channel, in order, with consecutive repeats collapsed, so many
  // Progress events count as one.
  std::vector<std::string> channel_events(const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& e : app_.events())
      if (e.event == channel && (out.empty() || out.back() != e.payload["event"])) out.push_back(e.payload["event"]);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so server_, declared last, stops before
  // the mutex and the strings its handler reads.
  testing::TempDir dir_;
  fs::path program_;
  std::string new_build_;
  testing::RecordingApp app_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
  core::CommandTable table_, plugins_;
  std::mutex m_;
  std::string manifest_, served_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(UpdaterCommandsTest, ChecksDownloadsInstallsAndRelaunchesTheNewBuild) {
  // No manifest yet: check succeeds with null, the answer for no update.
  EXPECT_EQ(call("plugin:updater|check", json::object()), std::make_pair(true, json(nullptr)));

  offer("3.0.3", new_build_, key_->sign(new_build_, "file:tarnu-desktop version:3.0.3"));
  auto [ok, handle] = call("plugin:updater|check", json::object());
  ASSERT_TRUE(ok) << handle;
  EXPECT_EQ(handle["available"], true);
  EXPECT_EQ(handle["version"], "3.0.3");
  EXPECT_EQ(handle["currentVersion"], "3.0.2");
  // The update's resource id, used by download and install and closed at the end.
  auto rid = handle["rid"];

  auto install_before = call("plugin:updater|install", {{"rid", rid}});
  // install needs the bytes of a download first.
  EXPECT_EQ(install_before, std::make_pair(false, json("Update.install called before Update.download")));
  EXPECT_FALSE(call("plugin:updater|download", {{"rid", rid}, {"onEvent", "log://log"}}).first);

  // On success the result is a second rid, for the downloaded bytes.
  auto [dok, bytes_rid] = call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__channel:1"}});
  ASSERT_TRUE(dok) << bytes_rid;
  EXPECT_EQ(channel_events("__channel:1"), (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(read_file(program_), read_file("/bin/true"));  // nothing written before install
  // A finished download leaves nothing beside the program, however long the page keeps it.
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});

  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}, {"bytesRid", bytes_rid}}),
            std::make_pair(true, json(nullptr)));
  EXPECT_EQ(read_file(program_), new_build_);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The replaced program keeps its mode: all of 07777 must still read 0751.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);  // no temporary left
  // The installed bytes are released with the install.
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", rid}, {"bytesRid", bytes_rid}}).first);
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), std::make_pair(true, json(nullptr)));

  // The relaunch starts what the path now holds with the same arguments: the new build (touch).
  auto marker = dir_ / "relaunched";
  // Starts whatever the path now holds, with the marker as its argument; only touch, the new
  // build, creates that file.
  spawn_program(program_, {program_.string(), marker.string()});
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(marker); }));
}

TEST_F(UpdaterCommandsTest, NothingBadlySignedIsWrittenAndFailedInstallsLeaveTheProgram) {
  // Every case must leave these bytes at the program's path.
  const std::string original = read_file(program_);
  std::string tampered = new_build_;
  // Flips one bit, 0x40, in the middle byte of a build whose signature is made over the untouched
  // bytes.
  tampered[tampered.size() / 2] ^= 0x40;
  // A third key pair, made just for this test.
  Signer stranger("stranger");
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  } cases[] = {
      {"a changed byte", tampered, key_->sign(new_build_, "file:tarnu-desktop version:3.0.3")},
      {"another key", new_build_, stranger.sign(new_build_, "file:tarnu-desktop version:3.0.3")},
      {"an older build signed as such", new_build_, key_->sign(new_build_, "version:3.0.1")},
      {"a build signed with no version", new_build_, key_->sign(new_build_, "file:tarnu-desktop")},
      {"no signature", new_build_, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("3.0.3", c.served, c.signature);
    auto [ok, handle] = call("plugin:updater|check", json::object());
    ASSERT_TRUE(ok);
    auto [dok, err] = call("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:2"}});
    // Each case fails at download with a message about the signature, before anything reaches the
    // program or stays beside it.
    EXPECT_FALSE(dok);
    EXPECT_NE(err.get<std::string>().find("signature"), std::string::npos) << err;
    EXPECT_EQ(read_file(program_), original);
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});  // the download removed
  }

  // A signed file that is no program is not installed either.
  offer("3.0.3", "#!/bin/sh\n", key_->sign("#!/bin/sh\n", "version:3.0.3"));
  // The script is correctly signed for 3.0.3, so check and download succeed; only install refuses
  // it as no Linux program.
  auto handle = call("plugin:updater|check", json::object()).second;
  auto bytes_rid = call("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:3"}}).second;
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});
  EXPECT_EQ(call("plugin:updater|install", {{"rid", handle["rid"]}, {"bytesRid", bytes_rid}}),
            std::make_pair(false, json("the update is not a Linux program")));
  EXPECT_EQ(read_file(program_), original);
  // Closing the unused bytes rid releases the download, and nothing is left beside the program.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", bytes_rid}}), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});

  // A program whose folder cannot be written is left as it is.
  EXPECT_THROW(replace_program_file("/proc/version", bytes_of(new_build_)), ProgramFileError);
  // A path that does not exist is refused the same way as one in a folder that cannot be written,
  // such as /proc.
  EXPECT_THROW(replace_program_file(dir_ / "absent", bytes_of(new_build_)), ProgramFileError);
}

TEST_F(UpdaterCommandsTest, TooLongADownloadIsStoppedAndRemoved) {
  const std::string original = read_file(program_);
  updater::UpdaterEnv capped{server_->url() + "/latest.json", key_->public_key(), "3.0.2", program_, resources_};
  // A 1 MiB limit for this table only; table_ keeps the default.
  capped.max_download = 1 << 20;
  core::CommandTable capped_table;
  updater::register_updater_commands(capped_table, capped);
  // 3 MiB, sent chunked with no length, so only the limit can stop it.
  const std::string big(3 << 20, 'z');
  std::string chunked = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each 64 KiB piece is announced as hex 10000.
  for (std::size_t at = 0; at < big.size(); at += 65536)
    chunked += fmt::format("{:x}\r\n{}\r\n", 65536, big.substr(at, 65536));
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    const core::CommandTable* table;
    const char* error;
  } cases[] = {
      {"past the cap, no length announced", chunked, &capped_table, "larger than an update may be"},
      // Only the announced bytes are taken, and they are not the signed build.
      {"past the announced length", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4096\r\n\r\n" + big,
       &table_, "the signature does not match the downloaded file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest offers the correctly signed build; what the download then gets is the case's
    // raw reply.
    offer("3.0.3", new_build_, key_->sign(new_build_, "version:3.0.3"));
    // check goes through the same table as the download below, so the capped case downloads under
    // its limit.
    auto handle = call("plugin:updater|check", json::object(), c.table).second;
    // Replaced after check: the manifest is still served, and every other request gets the raw
    // reply.
    server_->set_handler([this, reply = c.reply](const testing::RawRequest& req) {
      std::lock_guard lk(m_);
      return req.target == "/latest.json" ? Reply::json(200, manifest_) : Reply::raw_bytes(reply);
    });
    auto [ok, err] = call("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:5"}}, c.table);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.get<std::string>().find(c.error), std::string::npos) << err;
    // Either way the program is untouched and the partial download is gone.
    EXPECT_EQ(read_file(program_), original);
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});
  }
}

TEST_F(UpdaterCommandsTest, ClosingTheUpdateAbortsItsDownload) {
  offer("3.0.3", new_build_, key_->sign(new_build_, "version:3.0.3"));
  auto handle = call("plugin:updater|check", json::object()).second;
  // After the check, the download stalls after 1000 of 900000 announced bytes.
  server_->set_handler([](const testing::RawRequest&) {
    return Reply::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + std::string(1000, 'z'));
  });
  // Dispatched directly rather than through call, which would block until the reply, so the test
  // can act while the download hangs.
  auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto fut = done->get_future();
  table_.dispatch("plugin:updater|download", {{"rid", handle["rid"]}, {"onEvent", "__channel:4"}},
                  core::CommandContext{core::AppState::create(nullptr), app_.handle(), {}},
                  [done](bool ok, ordered_json v) {
                    done->set_value({ok, json(v)});
                  });
  // Started and Progress have been seen, so the 1000 bytes have arrived.
  ASSERT_TRUE(testing::wait_until([&] { return channel_events("__channel:4").size() == 2; }));
  // What arrived is already in a file of the user's own beside the program, not in memory: one
  // without a name, so that nothing is left there should the process be killed now.
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});
  // Finds this process's open descriptors whose target lies in the program's folder and ends with
  // procfs's " (deleted)" mark: an open file that has no name.
  std::vector<fs::path> unnamed;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with((dir_ / "").string()) && target.ends_with(" (deleted)")) unnamed.push_back(e.path());
  }
  // Exactly one such file must exist, holding the 1000 bytes and readable and writable by its
  // owner only.
  ASSERT_EQ(unnamed.size(), 1u);
  struct stat held {};
  ASSERT_EQ(::stat(unnamed[0].c_str(), &held), 0);
  EXPECT_EQ(held.st_size, 1000);
  EXPECT_EQ(held.st_mode & 0777, 0600u);
  // Closing the update's rid cancels its running download.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", handle["rid"]}}), std::make_pair(true, json(nullptr)));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The download's reply is the cancellation message, and no Finished event is sent.
  EXPECT_EQ(fut.get(), std::make_pair(false, json("the download was cancelled")));
  EXPECT_EQ(channel_events("__channel:4"), (std::vector<std::string>{"Started", "Progress"}));
  // The unnamed file goes with its descriptor, so nothing stays in the folder.
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"tarnu-desktop"});
}

// What a run killed while it downloaded or installed left beside the program is removed at the
// next start; what a running one holds, and whatever else is there, stays.
TEST(StagedCopies, AKilledRunsCopiesAreRemovedAtTheNextStart) {
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path program = dir / "tarnu-desktop";
  fs::copy_file("/bin/true", program);
  write_file(outside / "kept", "elsewhere");
  // Writes a file with the given name beside the program and returns its path.
  auto staged = [&](const std::string& name) {
    write_file(dir / name, "a part of a build");
    return dir / name;
  };
  // A run that is killed while its copy is locked.
  int ready[2];
  // The pipe lets the child report that it holds the lock before it is killed.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t killed = ::fork();
  if (killed == 0) {
    // With O_EXCL the child must create the copy itself; it then locks the copy exclusively and
    // signals the parent.
    int fd = ::open((dir / ".tarnu-desktop.update-Kil1ed").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    // Waits to be killed. The kernel drops the child's lock with the process and leaves an
    // unlocked copy, as a killed run would.
    for (;;) ::pause();
  }
  char b = 0;
  // Once the child has signalled, it holds the lock; it is then killed and reaped.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // A running download's copy, locked.
  FileDescriptor running(staged(".tarnu-desktop.update-Runnin"));
  // Locked by this process, as a running download holds its copy.
  ASSERT_EQ(::flock(running.fd, LOCK_EX), 0);
  // An unlocked copy with a proper name, which is to be removed.
  staged(".tarnu-desktop.update-AbC123");
  // These names differ from a staged copy's: a suffix of 5 or 7 characters, one with !, another
  // program's name, no leading dot, or an empty suffix. All are kept.
  for (const char* other :
       {".tarnu-desktop.update-short", ".tarnu-desktop.update-AbC12!", ".tarnu-desktop.update-AbC1234",
        ".other.update-AbC123", "tarnu-desktop.update-AbC123", ".tarnu-desktop.update-"})
    staged(other);
  // A symbolic link and a folder with valid copy names are kept, and the link's target outside is
  // not touched.
  fs::create_symlink(outside / "kept", dir / ".tarnu-desktop.update-Link01");
  fs::create_directory(dir / ".tarnu-desktop.update-Fold01");

  // Removes two: the killed run's copy and the unlocked one. The cases show accepted names as the
  // dotted program name, then .update-, then six letters or digits; only unlocked regular files
  // go.
  EXPECT_EQ(remove_stale_staged_copies(program), 2u);
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{".other.update-AbC123", ".tarnu-desktop.update-", ".tarnu-desktop.update-AbC12!",
                                      ".tarnu-desktop.update-AbC1234", ".tarnu-desktop.update-Fold01",
                                      ".tarnu-desktop.update-Link01", ".tarnu-desktop.update-Runnin",
                                      ".tarnu-desktop.update-short", "tarnu-desktop", "tarnu-desktop.update-AbC123"}));
  EXPECT_EQ(read_file(outside / "kept"), "elsewhere");
  EXPECT_EQ(read_file(program), read_file("/bin/true"));
  // Once the running one lets go, it is a killed run's too.
  ::flock(running.fd, LOCK_UN);
  // Now unlocked, the running copy is removed like any other stale one.
  EXPECT_EQ(remove_stale_staged_copies(program), 1u);
  EXPECT_FALSE(fs::exists(dir / ".tarnu-desktop.update-Runnin"));
}

}  // namespace
}  // namespace tarnu::platform
