/*
 * Checks for, downloads, verifies and installs updates of the program's own file. check fetches a
 * JSON manifest over https, or over plain http from a loopback host, and offers an update only
 * when the manifest's semantic version is greater than the running one. The offer is stored as an
 * UpdateResource in the shared ResourceTable. A download streams into a StagedProgram beside the
 * program, emits Started, Progress and Finished events on a page channel, then checks the minisign
 * signature and the signed version before a DownloadedUpdate gets an id. The page calls check,
 * then download, then install with both ids, or download_and_install instead of the last two.
 */
#include "platform/plugins/updater.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "platform/plugins/minisign.hpp"
#include "platform/program_file.hpp"

namespace tarnu::platform::updater {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Rejects an empty string and leading zeros as semver does: "0" passes, "01" fails. from_chars
// also fails on overflow or trailing characters such as "12a".
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Allows letters, digits and hyphens only; because an empty identifier fails, "1.0.0-a..b" is
// rejected.
bool identifier_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Strips at most one leading 'v'.
std::string_view without_v(std::string_view s) { return s.starts_with('v') ? s.substr(1) : s; }

// An empty string counts as missing.
std::string text_field(const nlohmann::json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
    throw UpdateError(fmt::format("the update manifest has no `{}` {}", key, where));
  return it->get<std::string>();
}

// A present value that is not a string reads as absent.
std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An offered update the page holds; closing it aborts its download.
struct UpdateResource : Resource {
  UpdateOffer offer;
  CancelToken cancel;
  // Marks a download as running for this offer; verified_download sets it on entry and clears it
  // on every exit.
  std::atomic<bool> downloading{false};
  explicit UpdateResource(UpdateOffer o) : offer(std::move(o)) {}
  // The token is the one the download request holds, so closing the handle stops a running
  // transfer.
  void on_close() override { cancel.cancel(); }
};

// The downloaded, verified program, in its temporary file beside the program; closing the
// resource before the install removes the file.
struct DownloadedUpdate : Resource {
  std::mutex m;
  // Becomes null once install has run, which install uses to refuse a second attempt; m serialises
  // calls to install.
  std::unique_ptr<StagedProgram> file;
  explicit DownloadedUpdate(std::unique_ptr<StagedProgram> f) : file(std::move(f)) {}
};

// This computer: the name localhost (which curl answers itself, never through DNS), an address
// in 127.0.0.0/8 or ::1.
bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // URLs write IPv6 hosts in brackets, so "[::1]" is tested as "::1".
  std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                  : host;
  return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

constexpr std::string_view kOnlyTls = "updates are fetched only over https (plain http only from this computer)";

// A redirect of an update fetch (`what`: "update manifest" or "update download"): each new
// address is checked before it is fetched, by the rule the first address had to meet.
void check_update_redirect(const core::RedirectStep& step, std::string_view what) {
  // More than ten redirects fail.
  if (step.count > 10) throw UpdateError(fmt::format("the {} was redirected too many times", what));
  auto from = core::parse_url(step.from);
  auto to = core::parse_url(step.to);
  if (!to || to->host.empty())
    throw UpdateError(fmt::format("the {} was redirected to an address that is not a URL", what));
  if (to->scheme != "https") {
    if (to->scheme == "http" && from && from->scheme == "https")
      throw UpdateError(
          fmt::format("the {} was redirected from https to plain http at {}: {}", what, to->host, kOnlyTls));
    if (to->scheme != "http" || !is_loopback(to->host))
      throw UpdateError(fmt::format("the {} was redirected to {} at {}: {}", what, to->scheme, to->host, kOnlyTls));
  }
}

// The download's own words for why the transfer stopped.
[[noreturn]] void download_failed(const core::HttpError& e, std::uint64_t max_size) {
  // Size failures are reported first, then setup failures, then a non-success status, then the
  // client's own cause.
  switch (e.failure()) {
    case core::HttpFailure::TooLarge:
      if (e.announced())
        throw UpdateError(fmt::format("the download is larger than an update may be ({} bytes announced, at most {})",
                                      *e.announced(), max_size));
      throw UpdateError(fmt::format("the download is larger than an update may be (at most {} bytes)", max_size));
    case core::HttpFailure::LongerThanAnnounced:
      throw UpdateError(
          fmt::format("the download is longer than the {} bytes its server announced", e.announced().value_or(0)));
    default: break;
  }
  if (e.phase() == core::HttpPhase::Setup) throw UpdateError("cannot start the download");
  if (!core::is_success(e.status()))
    throw UpdateError(fmt::format("the download failed: the server answered {}", core::http_status_text(e.status())));
  if (e.cause().empty()) throw UpdateError("the download failed");
  throw UpdateError(fmt::format("the download failed: {}", e.cause()));
}

std::uint64_t fetch(const std::string& url, const DownloadSink& sink, const DownloadEvents& events, CancelToken& cancel,
                    std::uint64_t max_size, const std::string& ca_file) {
  // Checked here too because download is public and may be called without verified_download.
  require_secure_url(url, "update download");
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;

  core::HttpRequest req;
  req.url = url;
  req.user_agent = "tarnu-desktop-updater";
  req.connect_timeout = kDownloadConnectTimeout;
  req.stall_timeout = kDownloadStallTimeout;
  req.ca_file = ca_file;
  req.max_body = max_size;
  req.redirects = core::RedirectPolicy::Checked;
  req.check_redirect = [](const core::RedirectStep& step) { check_update_redirect(step, "update download"); };
  req.cancel = &cancel;
  // Runs once the headers arrive: a non-success status aborts before any body is kept, and the
  // announced length is recorded for the final check.
  req.on_start = [&](const core::HttpHead& head) {
    if (!core::is_success(head.status))
      throw UpdateError(
          fmt::format("the download failed: the server answered {}", core::http_status_text(head.status)));
    announced = head.content_length;
    if (events.started) events.started(announced);
  };
  // An error while keeping the bytes, such as a failed write, is reworded as a failure to keep the
  // download.
  req.sink = [&](std::span<const std::uint8_t> bytes) {
    try {
      sink(bytes);
    } catch (const std::exception& e) {
      throw UpdateError(fmt::format("the download could not be kept: {}", e.what()));
    }
  };
  // The client reports a running total, but events want each increment. Example: totals of 100
  // then 250 produce chunks of 100 and 150.
  req.progress = [&](std::uint64_t so_far, std::optional<std::uint64_t>) {
    const std::uint64_t chunk = so_far - received;
    received = so_far;
    if (events.progress) events.progress(chunk);
  };
  try {
    core::HttpClient client;
    client.send(req);
  } catch (const UpdateError&) {
    // A cancelled transfer may surface as any error the client raises; checking the token first
    // gives the page one message for it.
    if (cancel.cancelled()) throw UpdateError("the download was cancelled");
    throw;
  } catch (const core::HttpError& e) {
    if (cancel.cancelled()) throw UpdateError("the download was cancelled");
    download_failed(e, max_size);
  }
  // A server that closes early, for example after 900 of 1000 announced bytes, fails here even
  // though the client returned normally.
  if (announced && received != *announced)
    throw UpdateError(
        fmt::format("the download ended after {} of the {} bytes its server announced", received, *announced));
  if (events.finished) events.finished();
  return received;
}

// Checks the signed trusted comment's version tokens: there must be one, naming `version`.
void require_signed_version(const std::string& trusted, const std::string& version) {
  const std::string how = fmt::format("sign the update with its version, e.g. minisign -S -t \"version:{}\" -m <file>",
                                      without_v(version));
  bool named = false;
  // Splits on spaces and tabs. Every version: token must match, ignoring a leading v, and at least
  // one must appear. Example: "file:app version:v1.2.0" with version "1.2.0" passes.
  for (std::size_t at = 0; at < trusted.size();) {
    auto end = trusted.find_first_of(" \t", at);
    std::string_view token = std::string_view(trusted).substr(at,
                                                              end == std::string::npos ? std::string::npos : end - at);
    if (token.starts_with("version:")) {
      if (without_v(token.substr(8)) != without_v(version))
        throw UpdateError(fmt::format("the update's signature names version {}, not the offered {}: {}",
                                      token.substr(8), version, how));
      named = true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!named)
    throw UpdateError(fmt::format("the update's signature names no version, so it could be an older build: {}", how));
}

std::shared_ptr<DownloadedUpdate> verified_download(UpdateResource& update, const UpdaterEnv& env,
                                                    const std::string& channel,
                                                    const std::shared_ptr<core::AppHandle>& app) {
  // exchange returns the previous flag, so a concurrent second call sees true and throws; Done
  // clears the flag on every exit, including throws.
  if (update.downloading.exchange(true)) throw core::CommandError("this update is already being downloaded");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{update.downloading};
  if (env.program.empty()) throw core::CommandError("the program's own file is not known");
  DownloadEvents events;
  // The callbacks capture app and channel by reference; they run only inside download, within this
  // call.
  events.started = [&](std::optional<std::uint64_t> length) {
    app->emit(channel, {{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  };
  events.progress = [&](std::uint64_t chunk) {
    app->emit(channel, {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  events.finished = [&] { app->emit(channel, {{"event", "Finished"}}); };
  try {
    require_secure_url(update.offer.url, "update download");
    // Written where the install renames it from; an error or a refusal removes it again.
    auto file = std::make_unique<StagedProgram>(env.program);
    download(
        update.offer.url, [&](std::span<const std::uint8_t> bytes) { file->append(bytes); }, events, update.cancel,
        env.max_download, env.ca_file);
    // Verification reads the whole staged file through its descriptor before any DownloadedUpdate
    // exists, so an unverified file never gets a handle.
    verify_update_file(file->fd(), update.offer.signature, env.public_key, update.offer.version);
    return std::make_shared<DownloadedUpdate>(std::move(file));
  } catch (const UpdateError& e) {
    throw core::CommandError(e.what());
  } catch (const ProgramFileError& e) {
    throw core::CommandError(e.what());
  }
}

void install(const UpdaterEnv& env, DownloadedUpdate& update) {
  std::lock_guard lk(update.m);
  // After a successful install the file is null, so a second install of the same handle is refused
  // here.
  if (!update.file) throw core::CommandError("the update was installed already");
  static constexpr std::uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
  std::uint8_t head[4] = {};
  // Reads four bytes at offset 0 and compares them with kElf; a shorter file or one with any other
  // start is refused before anything is renamed.
  if (update.file->read_at(0, head) != 4 || !std::equal(std::begin(kElf), std::end(kElf), head))
    throw core::CommandError("the update is not a Linux program");
  try {
    update.file->install();
  } catch (const ProgramFileError& e) {
    // The staged file is dropped after a failed install, as after a successful one.
    update.file.reset();
    throw core::CommandError(e.what());
  }
  update.file.reset();
  TLOG_INFO(core::log::kMain, "[updater] installed the update over {}", env.program.string());
}

std::uint32_t required_rid(const core::Args& a, const char* key) {
  auto v = a.opt_u64(key);
  // Ids above 32 bits are rejected rather than truncated.
  if (!v || *v > 0xffffffffu)
    throw core::CommandError(
        core::invalid_args_text(key, a.command(), fmt::format("command {} missing required key {}", a.command(), key)));
  return static_cast<std::uint32_t>(*v);
}

std::string channel_of(const core::Args& a) {
  std::string name = a.text("onEvent");
  // Progress events go to a channel, so the name must carry the "__channel:" prefix.
  if (!name.starts_with("__channel:")) throw core::CommandError("`onEvent` must name a channel (\"__channel:...\")");
  return name;
}

}  // namespace

// Strips one leading v, then validates and discards the build part after the first '+', then
// splits off the pre-release after the first '-'. Example: "v1.2.3-rc.1+b7" gives 1, 2 and 3 with
// pre-release ids ["rc", "1"].
std::optional<SemVer> parse_version(std::string_view text) {
  text = without_v(text);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::size_t at = 0;;) {
      auto dot = build.find('.', at);
      // For the last identifier dot is npos; substr clamps the count, so the identifier reads to
      // the end.
      if (!identifier_ok(build.substr(at, dot - at))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  for (std::size_t at = 0; !pre.empty();) {
    auto dot = pre.find('.', at);
    std::string_view id = pre.substr(at, dot - at);
    // Numeric pre-release ids must have no leading zeros: "rc.01" fails, while "rc.0a" is an
    // alphanumeric id and passes.
    if (!identifier_ok(id) || (all_digits(id) && !number(id))) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return v;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // the release is above its pre-releases
  // Ids are compared in pairs: numbers numerically and below any text, text by bytes. When every
  // shared id ties, the longer list wins, so 1.0.0-rc.1 is greater than 1.0.0-rc.
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // number cannot fail here for ids that parse_version accepted, since it rejected leading zeros
    // and overflow.
    if (xn && yn) c = *number(x) <=> *number(y);
    else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

std::optional<UpdateOffer> read_manifest(std::string_view text, const std::string& current_version) {
  // Parsing without exceptions gives a discarded value for malformed JSON.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw UpdateError("the update manifest is not a JSON object");
  std::string version_text = text_field(doc, "version", "at its top");
  auto offered = parse_version(version_text);
  if (!offered) throw UpdateError(fmt::format("the update manifest's version `{}` is not a version", version_text));
  auto current = parse_version(current_version);
  if (!current) throw UpdateError(fmt::format("the program's version `{}` is not a version", current_version));
  // An equal or older version is no offer and returns nullopt.
  if (compare_versions(*offered, *current) != std::strong_ordering::greater) return std::nullopt;

  UpdateOffer offer;
  offer.current_version = current_version;
  // Stored without its v, and require_signed_version strips a v as well.
  offer.version = std::string(without_v(version_text));
  offer.date = optional_text(doc, "pub_date");
  offer.body = optional_text(doc, "notes");
  // A platforms object takes precedence over top-level url and signature; a missing entry for
  // kTarget is an error, not a fallback to the top level.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) throw UpdateError("the update manifest's `platforms` is not an object");
    auto entry = platforms->find(kTarget);
    if (entry == platforms->end() || !entry->is_object())
      throw UpdateError(fmt::format("the update manifest has no entry for the platform {}", kTarget));
    std::string where = fmt::format("for the platform {}", kTarget);
    offer.url = text_field(*entry, "url", where);
    offer.signature = text_field(*entry, "signature", where);
  } else {
    offer.url = text_field(doc, "url", "at its top");
    offer.signature = text_field(doc, "signature", "at its top");
  }
  offer.raw = std::move(doc);
  return offer;
}

// Accepts any https URL with a host, and plain http only to a loopback host; other schemes,
// unparsable URLs and empty hosts fail.
void require_secure_url(const std::string& url, std::string_view what) {
  auto parts = core::parse_url(url);
  if (!parts) throw UpdateError(fmt::format("the {} address is not a URL", what));
  if (parts->scheme != "https" && parts->scheme != "http")
    throw UpdateError(fmt::format("the {} address uses {}: {}", what, parts->scheme, kOnlyTls));
  if (parts->host.empty()) throw UpdateError(fmt::format("the {} address is not a URL", what));
  if (parts->scheme == "https") return;
  if (!is_loopback(parts->host))
    throw UpdateError(fmt::format("the {} is offered over plain http from {}: {}", what, parts->host, kOnlyTls));
}

std::optional<UpdateOffer> check(const std::string& endpoint, const std::string& current_version,
                                 const std::string& ca_file) {
  // The manifest says what is offered and where from: in clear, anyone on the way could choose.
  // A redirect is followed only to an address that would have been accepted as the endpoint.
  require_secure_url(endpoint, "update manifest");
  core::HttpRequest req;
  req.url = endpoint;
  req.redirects = core::RedirectPolicy::Checked;
  req.check_redirect = [](const core::RedirectStep& step) { check_update_redirect(step, "update manifest"); };
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = kManifestTimeout;
  req.connect_timeout = kManifestConnectTimeout;
  // Caps the manifest body at kMaxManifest along with the timeouts, so a slow or oversized answer
  // fails instead of being read.
  req.max_body = kMaxManifest;
  req.ca_file = ca_file;
  core::HttpResponse res;
  try {
    core::HttpClient client;
    res = client.send(req);
  } catch (const core::HttpError& e) {
    throw UpdateError(fmt::format("could not fetch the update manifest: {}", e.what()));
  }
  // 204 means the server offers nothing.
  if (res.status == 204) return std::nullopt;
  if (!core::is_success(res.status))
    throw UpdateError(fmt::format("could not fetch the update manifest: {}", core::http_status_text(res.status)));
  return read_manifest(res.body, current_version);
}

std::uint64_t download(const std::string& url, const DownloadSink& sink, const DownloadEvents& events,
                       CancelToken& cancel, std::uint64_t max_size, const std::string& ca_file) {
  return fetch(url, sink, events, cancel, max_size, ca_file);
}

// Performs the same checks as verify_update_file, on bytes held in memory.
void verify_update(std::span<const std::uint8_t> bytes, const std::string& signature, const std::string& public_key,
                   const std::string& version) {
  std::string trusted;
  try {
    trusted = minisign::verify(bytes, signature, minisign::parse_public_key(public_key));
  } catch (const minisign::SignatureError& e) {
    throw UpdateError(fmt::format("the update's signature is not valid: {}", e.what()));
  }
  require_signed_version(trusted, version);
}

void verify_update_file(int fd, const std::string& signature, const std::string& public_key,
                        const std::string& version) {
  std::string trusted;
  try {
    trusted = minisign::verify_file(fd, signature, minisign::parse_public_key(public_key));
  } catch (const minisign::SignatureError& e) {
    throw UpdateError(fmt::format("the update's signature is not valid: {}", e.what()));
  }
  require_signed_version(trusted, version);
}

void register_updater_commands(core::CommandTable& t, const UpdaterEnv& env) {
  auto res = env.resources;
  // Runs in Remote mode because it waits on the network.
  t.add("plugin:updater|check", core::Mode::Remote, [env, res](const core::Args&, core::CommandContext&) -> json {
    std::optional<UpdateOffer> offer;
    try {
      if (env.endpoint.empty()) throw UpdateError("no update endpoint is configured");
      offer = check(env.endpoint, env.current_version, env.ca_file);
    } catch (const UpdateError& e) {
      // The page keeps a failed check to its console; the log says it too.
      TLOG_WARN(core::log::kMain, "[updater] check failed: {}", e.what());
      throw core::CommandError(e.what());
    }
    if (!offer) return nullptr;
    // rid is set first so the ordered JSON keeps it first. The other fields are read from offer
    // before it is moved into the resource, and then the real id is written.
    ordered_json handle = {{"rid", 0},
                           {"available", true},
                           {"currentVersion", offer->current_version},
                           {"version", offer->version},
                           {"date", offer->date ? json(*offer->date) : json(nullptr)},
                           {"body", offer->body ? json(*offer->body) : json(nullptr)},
                           {"rawJson", offer->raw}};
    handle["rid"] = res->add(std::make_shared<UpdateResource>(std::move(*offer)));
    return handle;
  });
  t.add("plugin:updater|download", core::Mode::Remote,
        [env, res](const core::Args& a, core::CommandContext& ctx) -> json {
          auto update = res->get_as<UpdateResource>(required_rid(a, "rid"));
          // The offer keeps its own id; the verified file gets a new one, which install later
          // takes as bytesRid.
          return res->add(verified_download(*update, env, channel_of(a), ctx.app));
        });
  t.add("plugin:updater|install", core::Mode::Async, [env, res](const core::Args& a, core::CommandContext&) -> json {
    (void)res->get_as<UpdateResource>(required_rid(a, "rid"));
    // The offer's id must still be valid even though only bytesRid is used; a missing bytesRid
    // gets its own message.
    if (!a.opt_u64("bytesRid")) throw core::CommandError("Update.install called before Update.download");
    std::uint32_t bytes_rid = required_rid(a, "bytesRid");
    install(env, *res->get_as<DownloadedUpdate>(bytes_rid));
    // Closing after install releases the emptied handle.
    res->close(bytes_rid);
    return nullptr;
  });
  t.add("plugin:updater|download_and_install", core::Mode::Remote,
        [env, res](const core::Args& a, core::CommandContext& ctx) -> json {
          auto update = res->get_as<UpdateResource>(required_rid(a, "rid"));
          // The DownloadedUpdate never enters the table and is freed when this call ends.
          install(env, *verified_download(*update, env, channel_of(a), ctx.app));
          return nullptr;
        });
}

}  // namespace tarnu::platform::updater
