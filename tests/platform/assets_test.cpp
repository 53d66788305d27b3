/*
 * Covers the embedded asset pipeline: brotli compression round trips and damaged input; the
 * compiled-in table compared with the UI build output on disk; serve_asset's mapping of request
 * paths to entries, content types, 404s and the index page's CSP; the external embed tool run on
 * temporary trees holding symbolic links; and the AppContext built from the configuration. In the
 * serve tests, each EmbeddedAsset points into a brotli string owned by the test, so the table is
 * valid only while those strings live.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <tuple>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "platform/webview/app_context.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/bridge_script.hpp"

namespace tarnu::platform {
namespace {

// A file that cannot be opened reads as the empty string; the embed test relies on this when the
// tool writes no output.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view over the string's own bytes with no copy, valid only while the string lives.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Brotli, RoundTripsTextBinaryAndEmpty) {
  // A fixed seed keeps the random, hardly compressible input the same on every run.
  std::mt19937 rng(7);
  std::string random(300000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " ✓\n";
  // The empty and one-byte inputs cover the edges; the second argument to brotli_decompress is the
  // size the output must have.
  for (const std::string& raw : {std::string(), std::string("a"), random, text}) {
    std::string packed = brotli_compress(raw);
    EXPECT_EQ(brotli_decompress(bytes(packed), raw.size()), raw);
  }
  // Repetitive text must shrink to under a quarter of its size; e.g. 20000 lines of about 12 bytes
  // (about 240 KB) must pack below about 60 KB.
  EXPECT_LT(brotli_compress(text).size(), text.size() / 4);
}

TEST(Brotli, RejectsDamagedAndOversizedStreams) {
  std::string packed = brotli_compress(std::string(10000, 'x'));
  // The stream holds 10000 bytes but 9999 are declared, so decompression must throw instead of
  // returning more than declared.
  EXPECT_THROW(brotli_decompress(bytes(packed), 9999), std::runtime_error);
  std::string truncated = packed.substr(0, packed.size() / 2);
  EXPECT_THROW(brotli_decompress(bytes(truncated), 10000), std::runtime_error);
  EXPECT_THROW(brotli_decompress(bytes(std::string("not brotli at all")), 100), std::runtime_error);
}

// The table compiled into the program holds the UI build output byte for byte.
TEST(EmbeddedAssets, MatchTheBuildOutputByteForByte) {
  const std::filesystem::path dist = TARNU_UI_DIST;
  const AssetTable& table = AssetTable::embedded();
  ASSERT_NE(table.find("/index.html"), nullptr);
  std::size_t files = 0;
  // Each regular file under the build output must be found as "/" plus its generic relative path,
  // with the same bytes; comparing the counts then shows the table holds no extra entries.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string path = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    const EmbeddedAsset* a = table.find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(table.read(*a), read_file(e.path())) << path;
  }
  EXPECT_EQ(table.entries().size(), files);
}

TEST(ServeAsset, MapsPathsToFilesTypesAndFallbacks) {
  const std::string index = "<!doctype html><title>x</title>";
  const std::string js = "console.log(1)";
  const std::string packed_index = brotli_compress(index), packed_js = brotli_compress(js),
                    packed_svg = brotli_compress("<svg/>");
  auto entry = [](const char* path, const std::string& packed, std::size_t raw) {
    return EmbeddedAsset{path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), raw};
  };
  // The svg's raw size of 6 is the length of "<svg/>".
  const EmbeddedAsset assets[] = {entry("/index.html", packed_index, index.size()),
                                  entry("/assets/index-abc.js", packed_js, js.size()),
                                  entry("/vite.svg", packed_svg, 6)};
  // The table carries one global script hash; the cases show it is added to the index's CSP and
  // that other responses get no CSP at all.
  AssetTable table(assets, {"'sha256-AAAA'"});
  const std::string csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

  struct Case {
    const char* request;
    int status;
    const char* type;
    bool is_index;
  };
  // An extensionless route such as /settings/profile falls back to the index, while a missing file
  // under /assets gets 404. Query and fragment are dropped before lookup, percent escapes are
  // decoded before the name is matched, and a malformed escape or an encoded NUL gives 404.
  const Case cases[] = {
      {"/", 200, "text/html", true},
      {"/index.html", 200, "text/html", true},
      {"/settings/profile", 200, "text/html", true},  // a route of the page, not a file
      {"/index.html?x=1#frag", 200, "text/html", true},
      {"/assets/index-abc.js", 200, "text/javascript", false},
      {"/assets/index-abc.js?v=2", 200, "text/javascript", false},
      {"/vite.svg", 200, "image/svg+xml", false},
      {"/assets/missing.js", 404, "text/plain", false},
      {"/%76ite.svg", 200, "image/svg+xml", false},
      {"/bad%zzescape", 404, "text/plain", false},
      {"/nul%00", 404, "text/plain", false},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_asset(table, c.request, csp);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    if (c.is_index) {
      EXPECT_EQ(r.body, index) << c.request;
      ASSERT_TRUE(r.csp.has_value());
      // Worked example: 'sha256-AAAA' goes after 'self' in script-src only, and the default-src
      // and style-src directives are kept as they are.
      EXPECT_EQ(*r.csp, "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self' 'unsafe-inline'");
    } else {
      EXPECT_FALSE(r.csp.has_value()) << c.request;
    }
  }
}

// Even a table holding a name that climbs out of the output (as an embedder once stored for a
// link) is not reached by encoding the separators or the climb.
TEST(ServeAsset, EncodedSeparatorsAndDotSegmentsReachNoFile) {
  const std::string index = "<!doctype html>", secret = "private", js = "x()";
  const std::string pi = brotli_compress(index), ps = brotli_compress(secret), pj = brotli_compress(js);
  auto entry = [](const char* path, const std::string& packed, std::size_t raw) {
    return EmbeddedAsset{path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), raw};
  };
  // The middle entry's name climbs out of the output on purpose, so a request that matched it
  // after decoding would show through the body check below.
  const EmbeddedAsset assets[] = {entry("/index.html", pi, index.size()), entry("/../../x.txt", ps, secret.size()),
                                  entry("/assets/a.js", pj, js.size())};
  AssetTable table(assets, {});
  for (const char* request :
       {"/..%2f..%2fx.txt", "/..%2F..%2Fx.txt", "/%2e%2e/%2e%2e/x.txt", "/../../x.txt", "/assets%2Fa.js",
        "/assets%5ca.js", "/assets/./a.js", "/x/../assets/a.js", "/..%2f..%2fsecret"}) {
    AssetResponse r = serve_asset(table, request, "");
    EXPECT_EQ(r.status, 404) << request;
    EXPECT_NE(r.body, secret) << request;
    EXPECT_NE(r.body, js) << request;
  }
  // The plain path still serves the file, so the 404s above come from the encoded forms and not
  // from a table that serves nothing.
  EXPECT_EQ(serve_asset(table, "/assets/a.js", "").body, js);
}

// The embedder takes the build output as it is, and stops at a link that leads out of it.
TEST(EmbedAssets, RefusesLinksLeavingTheOutputAndStoresPlainNames) {
  namespace fs = std::filesystem;
  // A random suffix keeps concurrent runs apart; the folder is removed at the end of the test.
  const fs::path root = fs::temp_directory_path() / ("tarnu-embed-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "secret.txt") << "private";
  // Runs the embed tool through the shell with both paths quoted and stderr sent to err.txt. It
  // returns (exit code, or -1 when the tool did not exit normally; generated source; error text).
  // The old output is removed first so that a failing run reads as "" instead of the previous
  // run's file.
  auto run = [&](const fs::path& dist) {
    const fs::path out = root / "out.cpp";
    fs::remove(out);
    const std::string cmd = std::string(TARNU_EMBED_ASSETS_TOOL) + " '" + dist.string() + "' '" + out.string() +
                            "' 2>'" + (root / "err.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    return std::make_tuple(WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(root / "err.txt"));
  };
  auto make_dist = [&](const std::string& name) {
    const fs::path dist = root / name;
    fs::create_directories(dist / "assets");
    std::ofstream(dist / "index.html") << "<!doctype html>";
    std::ofstream(dist / "assets" / "a.js") << "x()";
    return dist;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // There are three ways out: an absolute link to a file outside, a relative link that climbs two
  // levels from assets/ to root/outside, and a link to a whole folder.
  const Case leaving[] = {
      {"file", [&](const fs::path& d) { fs::create_symlink(root / "outside" / "secret.txt", d / "assets" / "s.txt"); }},
      {"relative", [&](const fs::path& d) { fs::create_symlink("../../outside/secret.txt", d / "assets" / "r.txt"); }},
      {"folder", [&](const fs::path& d) { fs::create_symlink(root / "outside", d / "more"); }},
  };
  for (const auto& c : leaving) {
    auto [code, out, err] = run(make_dist(std::string("dist-") + c.name));
    // A first run without the link must succeed, so the failure after planting comes from the link
    // alone.
    EXPECT_EQ(code, 0) << c.name << ": " << err;  // before the link: a working output
    c.plant(root / (std::string("dist-") + c.name));
    std::tie(code, out, err) = run(root / (std::string("dist-") + c.name));
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_NE(err.find("leads out of"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(out, "") << c.name;
  }
  // A link that stays inside is stored under its own name; no stored name climbs.
  const fs::path dist = make_dist("dist-inside");
  // The relative target resolves against dist, so the link stays inside and must be stored as
  // /alias.js next to /assets/a.js.
  fs::create_symlink("assets/a.js", dist / "alias.js");
  auto [code, out, err] = run(dist);
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("{\"/alias.js\", "), std::string::npos);
  EXPECT_NE(out.find("{\"/assets/a.js\", "), std::string::npos);
  // No ".." anywhere in the generated source, so no stored name climbs.
  EXPECT_EQ(out.find(".."), std::string::npos);
  fs::remove_all(root);
}

// The extension match ignores case (".CSS"), and a dot in a folder name is not taken as an
// extension.
TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/a/b.CSS"), "text/css");
  EXPECT_EQ(content_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/x.png"), "image/png");
  EXPECT_EQ(content_type_for("/x.json"), "application/json");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
}

TEST(AppContext, CarriesTheConfiguredWindowPolicyAndHashes) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.identifier, "com.tarnu.app");
  EXPECT_EQ(ctx.package.name, "Tarnu Desktop Client");
  EXPECT_EQ(ctx.package.version, TARNU_PROJECT_VERSION);
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig* w = ctx.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Tarnu");
  EXPECT_EQ(w->url, "index.html");
  // The window is fixed at 350 by 600, with minimum and maximum equal to the size, which together
  // with resizable false keeps it from being resized.
  EXPECT_EQ(std::tie(w->width, w->height, w->min_width, w->min_height, w->max_width, w->max_height),
            std::make_tuple(350, 600, 350, 600, 350, 600));
  EXPECT_FALSE(w->resizable);
  EXPECT_TRUE(w->center);
  EXPECT_TRUE(w->always_on_top);
  // The backend's origin is the build's (a test build may be configured on another port).
  EXPECT_EQ(ctx.config.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' " +
                url_origin(build::kBackendUrl) +
                " https://*.localhost http://localhost:*; img-src 'self' data: blob: https:; font-src 'self'");
  ASSERT_EQ(ctx.assets.global_script_hashes().size(), 1u);
  EXPECT_EQ(ctx.assets.global_script_hashes()[0], script_hash_source(bridge_script()));
  // 53 = 8 characters for "'sha256-", 44 base64 characters for a 32-byte digest, and 1 closing
  // quote.
  EXPECT_EQ(ctx.assets.global_script_hashes()[0].size(), 53u);
  EXPECT_EQ(ctx.config.updater.dialog, false);
  EXPECT_EQ(ctx.config.updater.endpoints.size(), 1u);
  // 1024 bytes is 256 pixels at four RGBA bytes each.
  EXPECT_EQ(ctx.window_icon_rgba.size(), 1024u);
}

TEST(AppContext, OriginsOfUrls) {
  // The origin keeps scheme, host and port and drops path and query; user info makes the URL
  // unusable as an origin, and url_host drops the port.
  EXPECT_EQ(url_origin("https://api.example.org/graphql"), "https://api.example.org");
  EXPECT_EQ(url_origin("http://localhost:4000"), "http://localhost:4000");
  EXPECT_EQ(url_origin("app://localhost/index.html?x"), "app://localhost");
  EXPECT_THROW(url_origin("not a url"), ConfigError);
  EXPECT_THROW(url_origin("https://user@host/"), ConfigError);
  EXPECT_EQ(url_host("https://api.example.org:8443/x"), "api.example.org");
}

}  // namespace
}  // namespace tarnu::platform
