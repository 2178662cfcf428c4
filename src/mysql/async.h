// SPDX-License-Identifier: MIT
// What a connection record holds for an asynchronous connection: the operation in flight (the
// busy mark), where it stands, what it has read so far, and the waiter's side of the socket.
// Trivial like the record itself; the references and the descriptor are released by close.
#pragma once

#include <cstdint>

#include <mysql.h>

namespace ostrel {

struct ResultHolder;
struct ResultList;
struct DeferredClose;

struct AsyncState {
  std::int16_t enabled;    // opened with async = true
  std::int16_t operation;  // the operation in flight (0: none): the busy mark
  std::int16_t phase;      // which of the operation's client calls runs
  std::int16_t outcome;    // how the operation ended, once it has
  std::int16_t handed;     // the waiter has seen fd, so cancel must run before it is closed
  std::int16_t own_fd;     // fd is a duplicate of the client's socket, ours to close
  std::int16_t session;    // the connect succeeded: the client has a socket of its own
  std::int16_t tls_required;
  std::int16_t out_params;  // stmt:results: the result set being stored holds OUT parameters
  // fd was checked against the socket of the session (socket, session_id): while the client
  // reports that socket and that session, fd is taken as a copy of it without looking again.
  std::int16_t fd_checked;
  std::int32_t waiter_ref;
  std::int32_t cancel_ref;
  std::int32_t anchor_ref;  // what the operation keeps alive: its text, its strings, its cursor
  std::int32_t anchor_slot;  // a registry slot for the next anchor (see spare_anchor), or LUA_NOREF
  std::int16_t spare_anchor;     // anchor_slot holds an emptied text anchor (else false)
  std::int16_t text_anchor;      // the anchor is a text step's (three slots), to be kept emptied
  int fd;                   // the descriptor the waiter is given, or -1
  int socket;               // the client's socket that fd was checked against (fd_checked)
  unsigned long session_id;  // the server's id of the session of that check
  int status;               // what the pending client call waits for (MYSQL_WAIT_*), or 0
  int int_result;
  my_bool bool_result;
  unsigned int column_count;
  std::uint64_t affected;
  std::uint32_t later_results;  // the results after the first that the operation has read
  std::int16_t drain_over;      // a drain's time ran out while rows were still coming
  std::int64_t drain_deadline_ns;  // a drain's end, on the monotonic clock
  std::int64_t call_deadline_ns;   // with call_timeout: the operation's end (0: none)
  std::int16_t wait_cut;           // the wait handed out ends at that deadline
  MYSQL *connect_result;
  MYSQL_RES *result;     // what a pending store call delivers
  ResultHolder *holder;  // the statement's result holder, while anchor_ref keeps it
  ResultList *results;   // conn:results: the list its results go into, while anchor_ref keeps it
  MYSQL_ROW row;         // what a pending row fetch of a stream delivers
  MYSQL_STMT *stmt;      // the statement handle of a prepare or a statement's execute
  // The statement (a prepare, an execute) or streamed cursor (a fetch) the operation works for;
  // null once it was closed while the operation was in flight.
  const void *owner;
  std::uint32_t serial;  // the statement's execution the operation runs
  // Statements closed while an operation was in flight: their handles are closed once the
  // client can take a command again (malloc'd nodes, freed with the connection at the latest).
  DeferredClose *deferred;
};

}  // namespace ostrel
