// SPDX-License-Identifier: MIT
// A scripted stand-in for the client library, for the cases a real server cannot produce:
// allocation failures inside the client, results it cannot store, counts past 2^32, type codes
// and widths no server sends, error texts of any length, failing transaction calls, and the same
// for prepared statements (mysql_stmt_*: executions take the statements of the script too, and
// fetch into the caller's binds as the client library does, text only). Each test
// writes a Script; the stand-in's mysql_* functions play it and count what is still open.
// Not thread-safe: one test at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Column {
  std::string name;
  unsigned int type;     // the field type code, as the client reports it
  unsigned long length;  // the width
  unsigned int flags = 0;  // the field flags (UNSIGNED_FLAG, ...)
};

using Row = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

// One result after the first of a statement (as a CALL sends them). A prepared statement's
// execution takes them too, each as a count (or its error).
struct FollowingResult {
  std::string error;         // not empty: mysql_next_result fails with this text
  bool has_rows = false;     // a result set of one column
  bool store_fails = false;  // mysql_store_result then returns null with this error text
};

// What one mysql_real_query call does. A query with no statement scripted succeeds and
// returns no result.
struct Statement {
  std::string error;                 // not empty: mysql_real_query fails with this text
  unsigned int error_code = 0;       // a statement's error code (0: 1105, as for the others)
  std::vector<Column> columns;       // empty: a statement without a result set
  std::vector<Row> rows;
  std::optional<std::uint64_t> reported_rows;  // what mysql_num_rows says, if not rows.size()
  std::string store_error;           // not empty: mysql_store_result returns null with it
  std::uint64_t affected_rows = 0;
  std::vector<FollowingResult> following;
};

struct Script {
  bool init_fails = false;     // mysql_init returns null
  std::string connect_error;   // not empty: mysql_real_connect fails with this text
  std::deque<Statement> statements;  // taken one per mysql_real_query, in order
  std::uint64_t insert_id = 0;
  // Not empty: the call fails with this text.
  std::string commit_error, rollback_error, autocommit_error, ping_error, charset_error;
  std::string escape_error;  // mysql_real_escape_string returns (unsigned long)-1
  bool stmt_init_fails = false;  // mysql_stmt_init returns null
  std::string prepare_error;     // not empty: mysql_stmt_prepare fails with this text
};

// The script the stand-in plays now.
Script &script();

// A fresh script; the open counts must be zero (the previous test checked them).
void reset();

// Client handles made by mysql_init and not yet closed; result sets stored and not yet freed;
// statement handles made by mysql_stmt_init and not yet closed.
long open_handles();
long open_results();
long open_statements();

}  // namespace standin
