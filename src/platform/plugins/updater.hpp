#pragma once
// The updater plugin: the page asks whether the update endpoint offers a newer build, downloads
// it (with progress events and a cancel that aborts the transfer), and installs it over the
// program's own file; the program is replaced only by a download whose minisign signature has
// been checked against the build's public key.
//   updater|check -> {rid, available, currentVersion, version, date, body, rawJson} or null
//   updater|download {rid, onEvent} -> rid of the verified download (its file beside the
//     program; closing it deletes the file)
//   updater|install {rid, bytesRid}      updater|download_and_install {rid, onEvent}
//   resources|close {rid}: closing an update aborts its download
// `onEvent` names the event ("__channel:" and a name of the page's choosing) that carries the
// download's events, in order: {event: "Started", data: {contentLength}} (null when the server
// announces no length), {event: "Progress", data: {chunkLength}} per chunk received, and
// {event: "Finished"}.
//
// Manifest (JSON from the endpoint; 204 means no update): {version, notes?, pub_date?} and
// either "platforms": {"linux-x86_64": {url, signature}} or url and signature at the top. Only a
// version strictly greater (semantic versioning; a leading "v" is allowed) is offered. The
// signature is the Base64 of a whole .minisig file whose signed trusted comment names the offered
// version as a token "version:X" (tokens are separated by blanks or tabs): a signed older build
// offered as a newer one is refused.
//
// Manifest and download are fetched over https only; plain http is accepted from this computer
// alone (localhost, 127.0.0.0/8, ::1: the development backend and tests), and a redirect may
// not lead from https to http, nor to plain http elsewhere. The download is written to a
// temporary file beside the program as it arrives, never past its announced length nor
// kMaxDownload, and the signature is checked over that file, which the install renames into
// place.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/http_client.hpp"
#include "platform/plugins/plugins.hpp"

namespace tarnu::platform::updater {

inline constexpr const char* kTarget = "linux-x86_64";
// The most an update download may be: several times the program's size, far below what would
// fill a disk.
inline constexpr std::uint64_t kMaxDownload = std::uint64_t{512} << 20;
// The largest manifest that is taken: it is read whole, so a larger one is refused, by its
// announced length before any of it is read, or as soon as more than this has arrived.
inline constexpr std::uint64_t kMaxManifest = std::uint64_t{1} << 20;
// The manifest check as a whole, and its connection: the page waits for the check's answer, so
// an unreachable server is given up on rather than left to hold it.
inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr std::chrono::seconds kManifestConnectTimeout{15};
// A download takes as long as it keeps moving: only its connection is bounded, and a server that
// sends nothing for this long ends it.
inline constexpr std::chrono::seconds kDownloadConnectTimeout{30};
inline constexpr std::chrono::seconds kDownloadStallTimeout{60};

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::optional<SemVer> parse_version(std::string_view text);
// Semantic-versioning precedence: a pre-release sorts below its release.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
  nlohmann::json raw;
};

// Reads a manifest for `current_version`: nullopt when it offers nothing newer. Throws
// UpdateError when it is not a manifest, or offers a newer version without an entry for us.
std::optional<UpdateOffer> read_manifest(std::string_view text, const std::string& current_version);

// Throws UpdateError saying why when `url` may not carry an update: a scheme other than https,
// or plain http to a host that is not this computer. `what` names the fetched thing.
void require_secure_url(const std::string& url, std::string_view what);

// Fetches the manifest from `endpoint`. Throws UpdateError.
// `ca_file`: extra trust anchors (tests); empty: the system's store only.
std::optional<UpdateOffer> check(const std::string& endpoint, const std::string& current_version,
                                 const std::string& ca_file = {});

// Aborts a running download from another thread, at once.
using CancelToken = core::HttpCancel;

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Receives the download's bytes as they arrive; may throw to stop it.
using DownloadSink = std::function<void(std::span<const std::uint8_t>)>;

// Downloads `url` into `sink`, following redirects the way require_secure_url allows. Stops with
// UpdateError when the body passes its announced length or `max_size` (also when cancelled:
// "the download was cancelled"). Returns the number of bytes received.
std::uint64_t download(const std::string& url, const DownloadSink& sink, const DownloadEvents& events,
                       CancelToken& cancel, std::uint64_t max_size = kMaxDownload, const std::string& ca_file = {});

// Checks the signature of `bytes` with `public_key` (the build setting's text) and that the
// trusted comment names `version`. Throws UpdateError.
void verify_update(std::span<const std::uint8_t> bytes, const std::string& signature, const std::string& public_key,
                   const std::string& version);
// The same over the whole file open as `fd`, read in pieces.
void verify_update_file(int fd, const std::string& signature, const std::string& public_key,
                        const std::string& version);

struct UpdaterEnv {
  std::string endpoint;
  std::string public_key;
  std::string current_version;
  std::filesystem::path program;  // the file an install replaces
  std::shared_ptr<ResourceTable> resources;
  std::uint64_t max_download = kMaxDownload;
  std::string ca_file{};  // extra trust anchors (tests); empty: the system's store only
};

void register_updater_commands(core::CommandTable& table, const UpdaterEnv& env);

}  // namespace tarnu::platform::updater
