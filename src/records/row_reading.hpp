#pragma once
// Column values as the record commands read them. A row is copied out of its statement
// into cells, so the connection can be released before the row is looked at, and every
// reader applies the same rules: text must be stored as valid UTF-8 text, an integer must
// be stored as an integer (and fit the asked width), a boolean is an integer (0 is false).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db_connection.hpp"
#include "core/db_pool.hpp"

namespace tarnu::records {

struct Cell {
  int type = 5;  // SQLITE_NULL; see sqlite3.h for the others
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob content
};
using Row = std::vector<Cell>;

Cell cell_at(const core::db::Statement& stmt, int col);
Row row_of(const core::db::Statement& stmt);

// Every row of `sql` (with `param` bound to its one placeholder, when given), copied out so
// the connection is released on return. A database failure fails the command with
// `error_prefix` followed by the database's text.
std::vector<Row> collect_rows(core::db::Pool& pool, std::string_view sql, const std::optional<std::string>& param,
                              std::string_view error_prefix);

// Outcome of reading one cell: NULL, a value, or a value that cannot be read (with why).
template <class T>
struct Read {
  enum class State { Null, Value, Unreadable } state = State::Null;
  T value{};
  std::string error;
  bool is_null() const { return state == State::Null; }
  bool is_value() const { return state == State::Value; }
  bool is_unreadable() const { return state == State::Unreadable; }
};

// Why a cell gave no value where one was required: NULL, or the reason it is unreadable.
template <class T>
std::string missing_value_error(const Read<T>& r) {
  return r.is_null() ? std::string("unexpected null; try decoding as an `Option`") : r.error;
}

Read<std::string> read_text(const Cell& c);
Read<std::int32_t> read_i32(const Cell& c);
Read<std::int64_t> read_i64(const Cell& c);
Read<bool> read_bool(const Cell& c);

bool is_valid_utf8(std::string_view s);

// The stored window titles: the array when the text is a JSON array of texts, else nullopt.
std::optional<nlohmann::ordered_json> parse_window_titles(const Cell& c);

// The last component of a path by the platform's rules (trailing separators and "."
// components do not count); nullopt for an empty path, a root, or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);
// The text after the last "." of the file name; nullopt when the name has no "." or its only
// "." is its first character, or when there is no file name.
std::optional<std::string> path_extension(std::string_view path);

// Why `text` is no RFC 3339 date-time with an offset (wording of our own parser).
std::string rfc3339_error(std::string_view text);

}  // namespace tarnu::records
