#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// A thin client over libpq: one connection, statements with bound text parameters, rows as
// text. libpq itself stays inside connection.cpp.
namespace qv::postgres {

using base::Result;

// Where and as whom to connect. TLS is always off.
struct ConnSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
};

// Rows of a query, every value as text; a null reads as "" and is flagged in `nulls`.
struct Rows {
  std::vector<std::vector<std::string>> values;
  std::vector<std::vector<bool>> nulls;
  size_t size() const { return values.size(); }
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Runs one statement with $1..$n bound as text; the result's rows (empty for commands).
  // A stop request cancels the running statement. Errors read like
  // "ERROR: database \"x\" already exists (SQLSTATE 42P04)".
  Result<Rows> query(std::string_view sql, const std::vector<std::string>& params = {},
                     std::stop_token stop = {});
  // Like query, for a command; returns the number of rows it reports as affected (0 if none).
  Result<std::int64_t> exec(std::string_view sql, const std::vector<std::string>& params = {},
                            std::stop_token stop = {});
  // Closes the connection now; destruction does the same.
  void close();

 private:
  friend Result<Connection> Connect(const ConnSettings&, std::stop_token);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The application name of qv's own connections, as the server lists them.
inline constexpr const char* kApplicationName = "qv";

// Opens a connection; the error is libpq's own text without its trailing newline.
Result<Connection> Connect(const ConnSettings& settings, std::stop_token stop = {});

// "name" with every double quote doubled: a delimited identifier that keeps the name exactly.
std::string quoteIdentifier(std::string_view name);
// 'text' with every single quote doubled.
std::string quoteLiteral(std::string_view text);
// A text[] literal with every element double-quoted, for binding as one parameter.
std::string textArrayLiteral(const std::vector<std::string>& items);

}  // namespace qv::postgres
