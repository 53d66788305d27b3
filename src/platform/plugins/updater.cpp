#include "platform/plugins/updater.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "backend/http_client.hpp"
#include "platform/plugins/minisign.hpp"
#include "platform/program_file.hpp"
#include "shell/logging.hpp"

namespace tarnu::platform::updater {

namespace {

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

bool identifier_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::string_view without_v(std::string_view s) { return s.starts_with('v') ? s.substr(1) : s; }

std::string text_field(const nlohmann::json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
    throw UpdateError(fmt::format("the update manifest has no `{}` {}", key, where));
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An offered update the page holds; closing it aborts its download.
struct UpdateResource : Resource {
  UpdateOffer offer;
  CancelToken cancel;
  std::atomic<bool> downloading{false};
  explicit UpdateResource(UpdateOffer o) : offer(std::move(o)) {}
  void on_close() override { cancel.cancel(); }
};

// The downloaded, verified program.
struct DownloadedUpdate : Resource {
  std::vector<std::uint8_t> bytes;
  explicit DownloadedUpdate(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  const DownloadEvents* events = nullptr;
  CancelToken* cancel = nullptr;
  std::vector<std::uint8_t> bytes;
  std::size_t max_size = 0;
  bool started = false;
  long refused_status = 0;
  bool too_large = false;
};

void announce_start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.events->started)
    t.events->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->cancel->cancelled()) return 0;
  if (!t->started) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused_status = status;
      return 0;
    }
    announce_start(*t);
  }
  if (t->bytes.size() + len > t->max_size) {
    t->too_large = true;
    return 0;
  }
  t->bytes.insert(t->bytes.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
  if (t->events->progress) t->events->progress(len);
  return len;
}

std::vector<std::uint8_t> verified_download(UpdateResource& update, const UpdaterEnv& env, const std::string& channel,
                                            const std::shared_ptr<AppHandle>& app) {
  if (update.downloading.exchange(true)) throw CommandError("this update is already being downloaded");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{update.downloading};
  DownloadEvents events;
  events.started = [&](std::optional<std::uint64_t> length) {
    app->emit(channel, {{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  };
  events.progress = [&](std::uint64_t chunk) {
    app->emit(channel, {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  events.finished = [&] { app->emit(channel, {{"event", "Finished"}}); };
  try {
    auto bytes = download(update.offer.url, events, update.cancel);
    verify_update(bytes, update.offer.signature, env.public_key, update.offer.version);
    return bytes;
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  }
}

void install(const UpdaterEnv& env, const DownloadedUpdate& update) {
  static constexpr std::uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
  if (update.bytes.size() < 4 || !std::equal(std::begin(kElf), std::end(kElf), update.bytes.begin()))
    throw CommandError("the update is not a Linux program");
  if (env.program.empty()) throw CommandError("the program's own file is not known");
  try {
    replace_program_file(env.program, update.bytes);
  } catch (const ProgramFileError& e) {
    throw CommandError(e.what());
  }
  TLOG_INFO(log::kMain, "[updater] installed the update over {}", env.program.string());
}

std::uint32_t required_rid(const Args& a, const char* key) {
  auto v = a.opt_u64(key);
  if (!v || *v > 0xffffffffu)
    throw CommandError(invalid_args_text(key, a.command(), fmt::format("command {} missing required key {}", a.command(), key)));
  return static_cast<std::uint32_t>(*v);
}

std::string channel_of(const Args& a) {
  std::string name = a.text("onEvent");
  if (!name.starts_with("__channel:")) throw CommandError("`onEvent` must name a channel (\"__channel:...\")");
  return name;
}

}  // namespace

std::optional<SemVer> parse_version(std::string_view text) {
  text = without_v(text);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::size_t at = 0;;) {
      auto dot = build.find('.', at);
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
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) c = *number(x) <=> *number(y);
    else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

std::optional<UpdateOffer> read_manifest(std::string_view text, const std::string& current_version) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw UpdateError("the update manifest is not a JSON object");
  std::string version_text = text_field(doc, "version", "at its top");
  auto offered = parse_version(version_text);
  if (!offered) throw UpdateError(fmt::format("the update manifest's version `{}` is not a version", version_text));
  auto current = parse_version(current_version);
  if (!current) throw UpdateError(fmt::format("the program's version `{}` is not a version", current_version));
  if (compare_versions(*offered, *current) != std::strong_ordering::greater) return std::nullopt;

  UpdateOffer offer;
  offer.current_version = current_version;
  offer.version = std::string(without_v(version_text));
  offer.date = optional_text(doc, "pub_date");
  offer.body = optional_text(doc, "notes");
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

std::optional<UpdateOffer> check(const std::string& endpoint, const std::string& current_version) {
  backend::HttpRequest req;
  req.url = endpoint;
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = std::chrono::seconds(30);
  req.connect_timeout = std::chrono::seconds(15);
  req.max_body = 1u << 20;
  backend::HttpResponse res;
  try {
    backend::HttpClient client;
    res = client.send(req);
  } catch (const backend::HttpError& e) {
    throw UpdateError(fmt::format("could not fetch the update manifest: {}", e.what()));
  }
  if (res.status == 204) return std::nullopt;
  if (!backend::is_success(res.status))
    throw UpdateError(fmt::format("could not fetch the update manifest: {}", backend::status_text(res.status)));
  return read_manifest(res.body, current_version);
}

void CancelToken::cancel() {
  cancelled_.store(true);
  std::lock_guard lk(m_);
  if (waker_) waker_();
}

void CancelToken::set_waker(std::function<void()> waker) {
  std::lock_guard lk(m_);
  waker_ = std::move(waker);
}

std::vector<std::uint8_t> download(const std::string& url, const DownloadEvents& events, CancelToken& cancel,
                                   std::size_t max_size) {
  global_init();
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!multi || !easy) throw UpdateError("cannot start the download");
  Transfer t;
  t.easy = easy.get();
  t.events = &events;
  t.cancel = &cancel;
  t.max_size = max_size;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A download that began on https never continues over plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops sending for a minute ends the download rather than holding it forever.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnu-desktop-updater");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi.get(), h);

  CURLM* m = multi.get();
  cancel.set_waker([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool complete = false;
  while (!cancel.cancelled()) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        complete = true;
      }
    }
    if (complete || running == 0) break;
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  cancel.set_waker({});
  curl_multi_remove_handle(m, h);

  if (cancel.cancelled()) throw UpdateError("the download was cancelled");
  if (t.refused_status != 0)
    throw UpdateError(fmt::format("the download failed: the server answered {}", backend::status_text(t.refused_status)));
  if (t.too_large) throw UpdateError("the download is larger than an update may be");
  if (!complete) throw UpdateError("the download failed");
  if (result != CURLE_OK) throw UpdateError(fmt::format("the download failed: {}", curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw UpdateError(fmt::format("the download failed: the server answered {}", backend::status_text(status)));
  announce_start(t);  // an empty body still has a start
  if (events.finished) events.finished();
  return std::move(t.bytes);
}

void verify_update(std::span<const std::uint8_t> bytes, const std::string& signature, const std::string& public_key,
                   const std::string& version) {
  std::string trusted;
  try {
    trusted = minisign::verify(bytes, signature, minisign::parse_public_key(public_key));
  } catch (const minisign::SignatureError& e) {
    throw UpdateError(fmt::format("the update's signature is not valid: {}", e.what()));
  }
  for (std::size_t at = 0; at < trusted.size();) {
    auto end = trusted.find_first_of(" \t", at);
    std::string_view token = std::string_view(trusted).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (token.starts_with("version:") && without_v(token.substr(8)) != without_v(version))
      throw UpdateError(fmt::format("the update's signature names version {}, not the offered {}", token.substr(8), version));
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

void register_updater_commands(CommandTable& t, const UpdaterEnv& env) {
  auto res = env.resources;
  t.add("plugin:updater|check", Mode::Async, [env, res](const Args&, CommandContext&) -> json {
    std::optional<UpdateOffer> offer;
    try {
      if (env.endpoint.empty()) throw UpdateError("no update endpoint is configured");
      offer = check(env.endpoint, env.current_version);
    } catch (const UpdateError& e) {
      throw CommandError(e.what());
    }
    if (!offer) return nullptr;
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
  t.add("plugin:updater|download", Mode::Async, [env, res](const Args& a, CommandContext& ctx) -> json {
    auto update = res->get_as<UpdateResource>(required_rid(a, "rid"));
    auto bytes = verified_download(*update, env, channel_of(a), ctx.app);
    return res->add(std::make_shared<DownloadedUpdate>(std::move(bytes)));
  });
  t.add("plugin:updater|install", Mode::Async, [env, res](const Args& a, CommandContext&) -> json {
    (void)res->get_as<UpdateResource>(required_rid(a, "rid"));
    if (!a.opt_u64("bytesRid")) throw CommandError("Update.install called before Update.download");
    std::uint32_t bytes_rid = required_rid(a, "bytesRid");
    install(env, *res->get_as<DownloadedUpdate>(bytes_rid));
    res->close(bytes_rid);
    return nullptr;
  });
  t.add("plugin:updater|download_and_install", Mode::Async, [env, res](const Args& a, CommandContext& ctx) -> json {
    auto update = res->get_as<UpdateResource>(required_rid(a, "rid"));
    install(env, DownloadedUpdate(verified_download(*update, env, channel_of(a), ctx.app)));
    return nullptr;
  });
}

}  // namespace tarnu::platform::updater
