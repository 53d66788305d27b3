#pragma once
// Stored image URLs made absolute with the backend's base URL: text only, no database.
// Functions throw db::DataError with the command's text.
#include <string>
#include <string_view>

namespace tarnu::records {

// The backend URL when set; else the GraphQL URL with every "/graphql" taken out; throws
// "BACKEND_URL not set" when neither gives a base.
std::string backend_base_url(std::string_view backend_url, std::string_view graphql_url);
// The stored URL unchanged when it starts with "http://" or "https://", else base + stored.
std::string absolute_image_url(std::string_view stored, std::string_view backend_url, std::string_view graphql_url);

}  // namespace tarnu::records
