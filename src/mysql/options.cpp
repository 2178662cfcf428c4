// SPDX-License-Identifier: MIT
// The options table of connect: each field read and checked, then handed to the client handle.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "../framework/compat.h"
#include "../framework/framework.h"
#include "driver.h"

namespace ostrel {

namespace {

enum class Kind { text, port, seconds, flag, tls, function, bytes };

struct Field {
  const char *name;
  Kind kind;
};

// Every field connect knows, top level first, then those of `tls`.
constexpr Field connect_fields[] = {
    {"database", Kind::text},        {"user", Kind::text},
    {"password", Kind::text},        {"host", Kind::text},
    {"port", Kind::port},            {"socket", Kind::text},
    {"charset", Kind::text},         {"connect_timeout", Kind::seconds},
    {"read_timeout", Kind::seconds}, {"write_timeout", Kind::seconds},
    {"compress", Kind::flag},        {"allow_cleartext_password", Kind::flag},
    {"tls", Kind::tls},              {"async", Kind::flag},
    {"waiter", Kind::function},      {"cancel", Kind::function},
    {"typed", Kind::flag},           {"found_rows", Kind::flag},
    {"multi_statements", Kind::flag}, {"max_result_bytes", Kind::bytes},
    {"call_timeout", Kind::seconds},
};
constexpr Field tls_fields[] = {
    {"mode", Kind::text},   {"ca", Kind::text},     {"capath", Kind::text}, {"cert", Kind::text},
    {"key", Kind::text},    {"cipher", Kind::text}, {"crl", Kind::text},
};

// Authentication methods that never send the password in clear: the client library refuses a
// server's switch to any other. With allow_cleartext_password (on TLS only) the clear ones too.
constexpr const char safe_authentication[] =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,"
    "auth_gssapi_client,parsec";
constexpr const char cleartext_authentication[] = ",mysql_clear_password,dialog";

// The position of name in fields, or -1.
template <std::size_t N>
int field_index(const Field (&fields)[N], const char *name) {
  for (std::size_t i = 0; i < N; ++i)
    if (std::strcmp(fields[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

// The argument error for a field. Raises, always.
[[noreturn]] void field_error(lua_State *L, const char *format, const char *name,
                              const char *a = nullptr, const char *b = nullptr) {
  lua_pushfstring(L, format, name, a, b);
  argument_error(L, 2, lua_tostring(L, -1));
}

// The value on top as the text of the field called label; the value stays where it is, so its
// string stays alive. Raises: the field's argument error.
const char *field_text(lua_State *L, const char *label) {
  if (lua_type(L, -1) != LUA_TSTRING)
    field_error(L, option_type_message, label, "string", luaL_typename(L, -1));
  std::size_t length = 0;
  const char *text = lua_tolstring(L, -1, &length);
  if (std::strlen(text) != length) field_error(L, option_zero_byte_message, label);
  return text;
}

// The largest timeout the client library holds as given: it multiplies the seconds by 1000
// into an int, so anything above comes out shorter than asked (or negative).
constexpr lua_Number largest_timeout = 2147483;

// The value on top as a number of seconds, rounded up to whole seconds (what the client
// library takes). Raises: the field's argument error.
unsigned int field_seconds(lua_State *L, const char *label) {
  if (lua_type(L, -1) != LUA_TNUMBER)
    field_error(L, option_type_message, label, "number", luaL_typename(L, -1));
  const lua_Number seconds = lua_tonumber(L, -1);
  if (!(seconds > 0)) field_error(L, option_timeout_message, label);
  if (!(seconds <= largest_timeout)) field_error(L, option_timeout_limit_message, label);
  return static_cast<unsigned int>(std::ceil(seconds));
}

// The value on top as a number of seconds, fractions allowed, in milliseconds rounded up (a
// deadline is never shorter than asked). Raises: the field's argument error.
std::uint32_t field_milliseconds(lua_State *L, const char *label) {
  if (lua_type(L, -1) != LUA_TNUMBER)
    field_error(L, option_type_message, label, "number", luaL_typename(L, -1));
  const lua_Number seconds = lua_tonumber(L, -1);
  if (!(seconds > 0)) field_error(L, option_timeout_message, label);
  if (!(seconds <= largest_timeout)) field_error(L, option_timeout_limit_message, label);
  return static_cast<std::uint32_t>(std::ceil(seconds * 1000));
}

// The value on top as a whole number of bytes above 0 (at most 2^53, which every host's numbers
// hold exactly). Raises: the field's argument error.
std::uint64_t field_bytes(lua_State *L, const char *label) {
  if (lua_type(L, -1) != LUA_TNUMBER)
    field_error(L, option_type_message, label, "number", luaL_typename(L, -1));
  const lua_Number bytes = lua_tonumber(L, -1);
  if (!(bytes >= 1 && bytes <= 9007199254740992.0) || bytes != std::floor(bytes))
    field_error(L, option_bytes_message, label);
  return static_cast<std::uint64_t>(bytes);
}

bool field_flag(lua_State *L, const char *label) {
  if (lua_type(L, -1) != LUA_TBOOLEAN)
    field_error(L, option_type_message, label, "boolean", luaL_typename(L, -1));
  return lua_toboolean(L, -1) != 0;
}

// Keeps a copy of the value on top at slot 3, below every other value of the reading, so that
// its string lives as long as the call whatever a finalizer does to the table; counts it in
// anchored. Does not raise (the caller made the room).
inline void anchor_value(lua_State *L, int &anchored) {
  lua_pushvalue(L, -1);
  lua_insert(L, 3);
  ++anchored;
}

// The value on top as a port. Raises: the field's argument error.
unsigned int field_port(lua_State *L) {
  if (lua_type(L, -1) != LUA_TNUMBER)
    field_error(L, option_type_message, "port", "number", luaL_typename(L, -1));
  const lua_Number port = lua_tonumber(L, -1);
  if (!(port >= 0 && port <= 65535) || port != static_cast<lua_Number>(static_cast<int>(port)))
    argument_error(L, 2, option_port_message);
  return static_cast<unsigned int>(port);
}

// Reads the tls table at index tls into options. Raises: a field's argument error.
void read_tls(lua_State *L, int tls, ConnectOptions &options, int &anchored) {
  const char *values[7] = {};
  lua_pushnil(L);
  while (lua_next(L, tls) != 0) {  // ... key value
    if (lua_type(L, -2) != LUA_TSTRING) argument_error(L, 2, option_name_message);
    const int index = field_index(tls_fields, lua_tostring(L, -2));
    lua_pushfstring(L, "tls.%s", lua_tostring(L, -2));  // ... key value label
    if (index < 0) field_error(L, unknown_option_message, lua_tostring(L, -1));
    lua_insert(L, -2);  // ... key label value
    values[index] = field_text(L, lua_tostring(L, -2));
    anchor_value(L, anchored);
    ++tls;
    lua_pop(L, 2);  // ... key
  }
  const char *mode = values[0];
  if (mode == nullptr) argument_error(L, 2, tls_mode_missing_message);
  if (std::strcmp(mode, "required") == 0)
    options.tls_mode = tls_required;
  else if (std::strcmp(mode, "verify_ca") == 0)
    options.tls_mode = tls_verify_ca;
  else if (std::strcmp(mode, "verify_identity") == 0)
    options.tls_mode = tls_verify_identity;
  else
    argument_error(L, 2, tls_mode_message);
  options.tls_ca = values[1];
  options.tls_capath = values[2];
  options.tls_cert = values[3];
  options.tls_key = values[4];
  options.tls_cipher = values[5];
  options.tls_crl = values[6];
  if (options.tls_mode != tls_required && options.tls_ca == nullptr &&
      options.tls_capath == nullptr)
    field_error(L, tls_needs_ca_message, mode);
#if !defined(OSTREL_HAVE_SSL_ENFORCE) && !defined(OSTREL_HAVE_SSL_MODE)
  field_error(L, tls_unsupported_message, mode);
#endif
}

}  // namespace

void read_connect_options(lua_State *L, ConnectOptions &options) {
  lua_settop(L, 2);
  // Room for every field and its tls fields anchored, and the reading above them.
  luaL_checkstack(L, 2 * (sizeof connect_fields / sizeof connect_fields[0] +
                          sizeof tls_fields / sizeof tls_fields[0]) + 8, nullptr);
  int anchored = 0;
  int waiter_anchor = -1, cancel_anchor = -1;  // which anchors they are, in the order made
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {  // ... key value
    if (lua_type(L, -2) != LUA_TSTRING) argument_error(L, 2, option_name_message);
    const int index = field_index(connect_fields, lua_tostring(L, -2));
    if (index < 0) field_error(L, unknown_option_message, lua_tostring(L, -2));
    const Field &field = connect_fields[index];
    const char *name = field.name;
    switch (field.kind) {
      case Kind::text: {
        const char *text = field_text(L, name);
        const char **slot[] = {&options.database, &options.user, &options.password,
                               &options.host,     nullptr,       &options.socket,
                               &options.charset};
        *slot[index] = text;
        break;
      }
      case Kind::port:
        options.port = field_port(L);
        break;
      case Kind::seconds: {
        if (std::strcmp(name, "call_timeout") == 0) {
          options.call_timeout_ms = field_milliseconds(L, name);
          break;
        }
        const unsigned int seconds = field_seconds(L, name);
        if (std::strcmp(name, "connect_timeout") == 0)
          options.connect_timeout = seconds;
        else if (std::strcmp(name, "read_timeout") == 0)
          options.read_timeout = seconds;
        else
          options.write_timeout = seconds;
        break;
      }
      case Kind::flag:
        if (std::strcmp(name, "compress") == 0)
          options.compress = field_flag(L, name);
        else if (std::strcmp(name, "async") == 0)
          options.async = field_flag(L, name);
        else if (std::strcmp(name, "typed") == 0)
          options.typed = field_flag(L, name);
        else if (std::strcmp(name, "found_rows") == 0)
          options.found_rows = field_flag(L, name);
        else if (std::strcmp(name, "multi_statements") == 0)
          options.multi_statements = field_flag(L, name);
        else
          options.allow_cleartext_password = field_flag(L, name);
        break;
      case Kind::tls:
        if (lua_type(L, -1) != LUA_TTABLE)
          field_error(L, option_type_message, name, "table", luaL_typename(L, -1));
        read_tls(L, lua_gettop(L), options, anchored);
        break;
      case Kind::bytes:
        options.max_result_bytes = field_bytes(L, name);
        break;
      case Kind::function:
        if (lua_type(L, -1) != LUA_TFUNCTION)
          field_error(L, option_type_message, name, "function", luaL_typename(L, -1));
        (std::strcmp(name, "waiter") == 0 ? waiter_anchor : cancel_anchor) = anchored;
        break;
    }
    anchor_value(L, anchored);
    lua_pop(L, 1);  // ... key
  }
  // The newest anchor is at slot 3, the first one highest.
  if (waiter_anchor >= 0) options.waiter_index = 3 + anchored - 1 - waiter_anchor;
  if (cancel_anchor >= 0) options.cancel_index = 3 + anchored - 1 - cancel_anchor;
  if (options.async) {
#if !defined(OSTREL_HAVE_NONBLOCK)
    argument_error(L, 2, async_unsupported_message);
#endif
    if (options.waiter_index == 0) argument_error(L, 2, async_needs_waiter_message);
    if (options.max_result_bytes != 0) argument_error(L, 2, max_result_async_message);
  } else if (options.waiter_index != 0 || options.cancel_index != 0) {
    field_error(L, async_only_message, options.waiter_index != 0 ? "waiter" : "cancel");
  }
  if (options.allow_cleartext_password) {
    if (options.tls_mode == 0) argument_error(L, 2, cleartext_needs_tls_message);
#if !defined(OSTREL_HAVE_RESTRICTED_AUTH)
    argument_error(L, 2, cleartext_unsupported_message);
#endif
  }
}

unsigned long connect_client_flags(const ConnectOptions &options) noexcept {
  unsigned long flags = 0;
  // Affected-row counts then count the rows a statement matched, changed or not.
  if (options.found_rows) flags |= CLIENT_FOUND_ROWS;
  // Off by default: a text that smuggles a second statement after a ';' stays a syntax error.
  if (options.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
  return flags;
}

void apply_connect_options(MYSQL *client, const ConnectOptions &options) noexcept {
  // A server, or anyone posing as one, could otherwise read the client's files.
  unsigned int local_infile = 0;
  mysql_options(client, MYSQL_OPT_LOCAL_INFILE, &local_infile);
#if defined(OSTREL_HAVE_RESTRICTED_AUTH)
  // Nor may it have the password sent in clear by asking for a clear-text method.
  char methods[sizeof safe_authentication + sizeof cleartext_authentication];
  std::strcpy(methods, safe_authentication);
  if (options.allow_cleartext_password) std::strcat(methods, cleartext_authentication);
  mysql_options(client, MARIADB_OPT_RESTRICTED_AUTH, methods);
#else
  my_bool no = 0;
  mysql_options(client, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &no);
#endif
  if (options.charset != nullptr) mysql_options(client, MYSQL_SET_CHARSET_NAME, options.charset);
  if (options.connect_timeout != 0)
    mysql_options(client, MYSQL_OPT_CONNECT_TIMEOUT, &options.connect_timeout);
  if (options.read_timeout != 0)
    mysql_options(client, MYSQL_OPT_READ_TIMEOUT, &options.read_timeout);
  if (options.write_timeout != 0)
    mysql_options(client, MYSQL_OPT_WRITE_TIMEOUT, &options.write_timeout);
  if (options.call_timeout_ms != 0 && !options.async) {
    // The library waits through its hook only for a socket with a timeout: the most it holds
    // stands in for none, and the hook cuts every wait at the running call's deadline.
    unsigned int most = static_cast<unsigned int>(largest_timeout);
    if (options.connect_timeout == 0) mysql_options(client, MYSQL_OPT_CONNECT_TIMEOUT, &most);
    if (options.read_timeout == 0) mysql_options(client, MYSQL_OPT_READ_TIMEOUT, &most);
    if (options.write_timeout == 0) mysql_options(client, MYSQL_OPT_WRITE_TIMEOUT, &most);
    install_call_deadline(client);
  }
  if (options.compress) mysql_options(client, MYSQL_OPT_COMPRESS, nullptr);
  if (options.tls_mode == 0) return;
  if (options.tls_ca != nullptr) mysql_options(client, MYSQL_OPT_SSL_CA, options.tls_ca);
  if (options.tls_capath != nullptr) mysql_options(client, MYSQL_OPT_SSL_CAPATH, options.tls_capath);
  if (options.tls_cert != nullptr) mysql_options(client, MYSQL_OPT_SSL_CERT, options.tls_cert);
  if (options.tls_key != nullptr) mysql_options(client, MYSQL_OPT_SSL_KEY, options.tls_key);
  if (options.tls_cipher != nullptr) mysql_options(client, MYSQL_OPT_SSL_CIPHER, options.tls_cipher);
  if (options.tls_crl != nullptr) mysql_options(client, MYSQL_OPT_SSL_CRL, options.tls_crl);
#if defined(OSTREL_HAVE_SSL_ENFORCE)
  // Encrypted or no session; with a CA the chain is checked, and the identity check adds the
  // host name.
  my_bool on = 1;
  mysql_options(client, MYSQL_OPT_SSL_ENFORCE, &on);
  my_bool verify_name = options.tls_mode == tls_verify_identity ? 1 : 0;
  mysql_options(client, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_name);
#if defined(OSTREL_HAVE_TLS_PEER_FP)
  // The client library refuses a server that offers no TLS before sending the login (the user
  // name, the database, the hashed reply to the server's scramble) only when the name check or
  // a certificate fingerprint is asked for. An empty fingerprint asks for that refusal and for
  // no fingerprint check: verify_ca refuses as early as verify_identity, and still checks the
  // chain alone. (Should the library lack the memory to keep it, the check of the session's TLS
  // after the connect still refuses, after the login.)
  if (options.tls_mode == tls_verify_ca) mysql_options(client, MARIADB_OPT_TLS_PEER_FP, "");
#endif
#elif defined(OSTREL_HAVE_SSL_MODE)
  unsigned int mode = options.tls_mode == tls_required    ? SSL_MODE_REQUIRED
                      : options.tls_mode == tls_verify_ca ? SSL_MODE_VERIFY_CA
                                                          : SSL_MODE_VERIFY_IDENTITY;
  mysql_options(client, MYSQL_OPT_SSL_MODE, &mode);
#endif
}

}  // namespace ostrel
