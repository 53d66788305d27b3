// The error-reporting DSN: what parses has its parts in the forms the client relies on, and
// the DSN written back from those parts parses to the same parts.
#include <algorithm>

#include "core/sentry_client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dsn = tarnu::core::sentry::parse_dsn(fuzz_text(data, size));
  if (!dsn) return 0;
  FUZZ_CHECK(dsn->scheme == "http" || dsn->scheme == "https");
  FUZZ_CHECK(!dsn->public_key.empty() && dsn->public_key.find_first_of(":@") == std::string::npos);
  FUZZ_CHECK(!dsn->host.empty() && dsn->host.find('/') == std::string::npos);
  FUZZ_CHECK(!dsn->project_id.empty() &&
             std::all_of(dsn->project_id.begin(), dsn->project_id.end(), [](char c) { return c >= '0' && c <= '9'; }));
  FUZZ_CHECK(dsn->path_prefix.empty() || dsn->path_prefix[0] == '/');
  const std::string url = dsn->envelope_url();
  FUZZ_CHECK(url.starts_with(dsn->scheme + "://" + dsn->host + dsn->path_prefix + "/api/"));
  const std::string again = dsn->scheme + "://" + dsn->public_key + "@" + dsn->host + dsn->path_prefix + "/" +
                            dsn->project_id;
  auto reparsed = tarnu::core::sentry::parse_dsn(again);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->public_key == dsn->public_key && reparsed->host == dsn->host &&
             reparsed->path_prefix == dsn->path_prefix && reparsed->project_id == dsn->project_id);
  return 0;
}
