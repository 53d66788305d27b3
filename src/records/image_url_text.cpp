#include "records/image_url_text.hpp"

#include "core/db_settings.hpp"
#include "core/dispatch.hpp"

namespace tarnu::records {

std::string backend_base_url(std::string_view backend_url, std::string_view graphql_url) {
  if (!backend_url.empty()) return std::string(backend_url);
  std::string base(graphql_url);
  for (auto pos = base.find("/graphql"); pos != std::string::npos; pos = base.find("/graphql", pos)) base.erase(pos, 8);
  // A base that comes out empty would turn a relative path into a URL without a host.
  if (base.empty()) throw core::db::DataError("BACKEND_URL not set");
  return base;
}

std::string absolute_image_url(std::string_view stored, std::string_view backend_url, std::string_view graphql_url) {
  if (stored.starts_with("http://") || stored.starts_with("https://")) return std::string(stored);
  return backend_base_url(backend_url, graphql_url) + std::string(stored);
}

}  // namespace tarnu::records
