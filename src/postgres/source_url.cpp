/*
 * Checks and rewrites the PostgreSQL URLs that a snapshot is dumped from, and builds the small
 * pieces of text and command lines that the dump needs. checkSourceURL parses with parseURL, then
 * tests the raw text, the decoded parts and each query pair against its rules.
 * sourceDumpConnection runs those checks again and parses once more. It rebuilds the URL without
 * its password and turns the password into a passfile line, so the secret reaches pg_dump only
 * through that file. The remaining helpers use no shared state and can be called in any order.
 */
#include "base/encoding.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "postgres/replace.hpp"
#include "postgres/url.hpp"

#include <cctype>
#include <map>
#include <optional>

// The parts of URL handling that a snapshot source needs, with the same parsing and encoding
// rules as Go's net/url, so that connection texts come out as users of the Go tools expect.
namespace qv::postgres {
namespace {

// Backslash-escapes the two characters that have meaning inside a colon-separated passfile field,
// so "p:w" becomes "p\:w" and the field cannot split.
std::string passfileEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// A bracketed host yields the text between the brackets, so "[::1]:5432" gives "::1". Any other
// host is cut at its last colon, so "db:5433" gives "db". parseURL refuses an opening bracket
// without a closing one, so `close` is found for parsed hosts.
std::string hostname(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return host.substr(1, close - 1);
  }
  auto c = host.rfind(':');
  return c == std::string::npos ? host : host.substr(0, c);
}

// Only a colon after the closing bracket starts a port: "[::1]" gives "", "[::1]:6543" gives
// "6543", and "db" gives "".
std::string port(const std::string& host) {
  auto close = host.rfind(']');
  auto c = host.rfind(':');
  if (c == std::string::npos || (close != std::string::npos && c < close)) return "";
  return host.substr(c + 1);
}

}  // namespace

// Splits in a fixed order: the fragment at the first '#', then the scheme, then the query at the
// first '?', then the authority. A '?' that follows '#' therefore stays in the fragment.
std::optional<ParsedURL> parseURL(std::string_view text) {
  ParsedURL u;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  auto colon = text.find(':');
  // An empty scheme (":x") or no colon at all leaves the text without a scheme, which is refused.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = text[i];
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority, and everything left is the path: "postgres:app" has path
  // "app".
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last '@' ends the userinfo, so a raw '@' inside a password stays part of it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The first colon separates user from password; any later colons belong to the password.
      auto c = info.find(':');
      auto user = base::percent_decode(info.substr(0, c), false);
      if (!user) return std::nullopt;
      u.user = *user;
      if (c != std::string_view::npos) {
        auto pass = base::percent_decode(info.substr(c + 1), false);
        if (!pass) return std::nullopt;
        u.password = *pass;
      }
    }
    u.host = std::string(authority);
    // A port, when given, is digits only.
    auto close = u.host.rfind(']');
    auto pc = u.host.rfind(':');
    // Only a colon after any closing bracket is tested as a port separator, so colons inside an
    // IPv6 literal are not checked as digits.
    if (pc != std::string::npos && (close == std::string::npos || pc > close)) {
      for (size_t i = pc + 1; i < u.host.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(u.host[i]))) return std::nullopt;
      }
    }
    if (!u.host.empty() && u.host.front() == '[' && close == std::string::npos) return std::nullopt;
  }
  u.rawPath = std::string(rest);
  auto path = base::percent_decode(rest, false);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

namespace {

// The query parameters of a URL in their order of appearance, decoded as Go's ParseQuery does;
// a malformed pair is skipped.
std::vector<std::pair<std::string, std::string>> queryPairs(const ParsedURL& u) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!u.hasQuery) return out;
  size_t start = 0;
  // Running while start is at most the size visits a trailing empty pair too ("a=1&" gives "a=1"
  // and ""). Setting start past the end after the last pair stops the loop.
  while (start <= u.rawQuery.size()) {
    auto amp = u.rawQuery.find('&', start);
    std::string pair =
        u.rawQuery.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? u.rawQuery.size() + 1 : amp + 1;
    // Empty pairs and pairs holding ';' are dropped rather than failing, as the comment above says
    // Go's ParseQuery does.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    auto key = base::percent_decode(pair.substr(0, eq), true);
    auto value = base::percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Counts bytes below 0x20 and DEL as control characters; bytes from 0x80 up, as in UTF-8 names,
// pass.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// libpq's own connection keywords: named in the refusal, as they say what the URL tried. Any
// other key is refused without its name, which could be anything the user pasted.
bool isConnectionKeyword(const std::string& key) {
  static const char* const kKeywords[] = {"host",
                                          "hostaddr",
                                          "port",
                                          "user",
                                          "dbname",
                                          "service",
                                          "passfile",
                                          "options",
                                          "sslrootcert",
                                          "sslcert",
                                          "sslkey",
                                          "sslcrl",
                                          "sslcrldir",
                                          "sslpassword",
                                          "sslcertmode",
                                          "sslsni",
                                          "sslnegotiation",
                                          "sslcompression",
                                          "requirepeer",
                                          "require_auth",
                                          "gssencmode",
                                          "gsslib",
                                          "gssdelegation",
                                          "krbsrvname",
                                          "channel_binding",
                                          "target_session_attrs",
                                          "load_balance_hosts",
                                          "replication",
                                          "client_encoding",
                                          "fallback_application_name",
                                          "keepalives",
                                          "keepalives_idle",
                                          "keepalives_interval",
                                          "keepalives_count",
                                          "tcp_user_timeout",
                                          "ssl_min_protocol_version",
                                          "ssl_max_protocol_version",
                                          "servicefile"};
  for (const char* k : kKeywords) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

Result<> checkSourceURL(std::string_view url) {
  // The raw text is checked before parsing, and the decoded parts again below, because an escape
  // such as %0A in the user only becomes a newline once decoded.
  if (hasControl(url)) return base::fail("control characters are not allowed");
  auto u = parseURL(url);
  if (!u) return base::fail("invalid PostgreSQL URL");
  std::string host = hostname(u->host);
  // Only the copy used for checking is decoded; u->host keeps its escapes and is later written
  // into the connection text as it stands.
  auto decodedHost = base::percent_decode(host, false);
  if (!decodedHost) return base::fail("invalid PostgreSQL URL");
  if (hasControl(u->user) || hasControl(u->password.value_or("")) || hasControl(u->path) ||
      hasControl(*decodedHost)) {
    return base::fail("control characters are not allowed");
  }
  // A directory is a local socket (of the stack's own server, where the container trusts every
  // role), and a list of hosts is tried in turn: the URL must say plainly where it goes.
  if (decodedHost->empty() || decodedHost->front() == '/' || decodedHost->front() == '@' ||
      decodedHost->find_first_of(",/%") != std::string::npos) {
    return base::fail("host must be one host name or IP address");
  }
  // Pairs that the parsing here would skip are refused: libpq reads the query on its own, and
  // must not find a key that was never checked.
  if (u->hasQuery) {
    size_t start = 0;
    while (start <= u->rawQuery.size()) {
      auto amp = u->rawQuery.find('&', start);
      std::string pair =
          u->rawQuery.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      start = amp == std::string::npos ? u->rawQuery.size() + 1 : amp + 1;
      auto eq = pair.find('=');
      // Refuses each pair that queryPairs would silently drop or that names no key. For example,
      // "sslmode" has no '=', "=x" has an empty key, and "a=1&&b=2" contains an empty pair; each
      // is refused.
      if (pair.find(';') != std::string::npos || eq == 0 || eq == std::string::npos ||
          !base::percent_decode(pair, true)) {
        return base::fail("invalid PostgreSQL URL");
      }
    }
  }
  // A password in the query is allowed here; sourceDumpConnection later takes it out of the
  // connection text.
  for (const auto& [key, value] : queryPairs(*u)) {
    if (hasControl(key) || hasControl(value))
      return base::fail("control characters are not allowed");
    if (key == "password" || key == "sslmode" || key == "application_name") continue;
    if (key == "connect_timeout") {
      // connect_timeout must be plain digits: "10" passes, while "", "-1" and "1.5" fail.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return base::fail("connect_timeout must be a number of seconds");
      }
      continue;
    }
    const std::string allowed = "only sslmode, connect_timeout and application_name are allowed";
    if (isConnectionKeyword(key)) {
      return base::fail("query parameter " + base::quote(key) + " is not allowed — " + allowed);
    }
    return base::fail("unknown query parameter — " + allowed);
  }
  return {};
}

Result<SourceConnection> sourceDumpConnection(const std::string& sourceURL,
                                              const std::string& credentialFile) {
  // The check's message is passed on unchanged, so its errors never quote the URL.
  if (auto ok = checkSourceURL(sourceURL); !ok) return base::fail(std::move(ok).error());
  auto u = parseURL(sourceURL);
  if (!u) return base::fail("invalid PostgreSQL URL");

  std::map<std::string, std::vector<std::string>> query;
  // The map collects repeated keys in their order and writes keys out sorted byte-wise when the
  // query is rebuilt.
  for (auto& [key, value] : queryPairs(*u)) query[key].push_back(std::move(value));

  std::string password;
  // A non-empty password in the query takes precedence over one in the userinfo. Only its first
  // value is used, and erase removes every value of that key from the connection text.
  if (auto it = query.find("password"); it != query.end() && !it->second.front().empty()) {
    password = it->second.front();
    query.erase(it);
  } else if (u->password) {
    password = *u->password;
  } else {
    // With no password the URL goes to pg_dump exactly as given, and no passfile line is written.
    return SourceConnection{sourceURL, ""};
  }
  if (u->user.empty()) return base::fail("a username is required when a password is supplied");

  // checkSourceURL refuses a passfile key, so this is the only one, and it points libpq at the
  // credential file.
  query["passfile"] = {credentialFile};
  std::string encoded;
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += base::percent_encode(key, "", true) + "=" + base::percent_encode(v, "", true);
    }
  }
  std::string conn = u->scheme + ":";
  // The userinfo is rebuilt from the user alone, so the password never appears in the connection
  // text. The host is kept as written, with its port and brackets.
  if (u->hasAuthority) conn += "//" + base::percent_encode(u->user, "$&+,;=") + "@" + u->host;
  // The query always holds passfile at this point, so the '?' is never left dangling.
  conn += u->rawPath + "?" + encoded;
  if (u->fragment) conn += "#" + *u->fragment;

  std::string p = port(u->host);
  // The database field is the decoded path without its leading slash: "/app" gives "app".
  std::string db = u->path.empty() || u->path.front() != '/' ? u->path : u->path.substr(1);
  // For example, host db without a port, path /app, user u and password p:w give
  // "db:5432:app:u:p\:w". 5432 fills in for a missing port.
  std::string line = passfileEscape(hostname(u->host)) + ":" +
                     passfileEscape(p.empty() ? "5432" : p) + ":" + passfileEscape(db) + ":" +
                     passfileEscape(u->user) + ":" + passfileEscape(password) + "\n";
  return SourceConnection{conn, line};
}

Result<std::string> randomSnapshotSuffix() {
  // Eight random bytes become sixteen hex digits. A failure of the random source is returned as
  // its own error.
  auto bytes = base::random_bytes(8);
  if (!bytes) return base::fail(std::move(bytes).error());
  return base::hex_encode(*bytes);
}

std::vector<std::string> dumpCommand(const std::vector<std::string>& args) {
  // umask 077 leaves whatever pg_dump creates readable by its owner only. "$@" passes each
  // argument unsplit, "pg_dump" fills $0, and exec runs the tool in the shell's own process.
  std::vector<std::string> cmd = {"sh", "-ec", "umask 077; exec pg_dump \"$@\"", "pg_dump",
                                  "--format=custom"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::string databaseConninfo(std::string_view name) {
  std::string out = "dbname='";
  for (char c : name) {
    // Escapes backslashes and single quotes inside the quotes: the name O'Brien gives
    // dbname='O\'Brien'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace qv::postgres
