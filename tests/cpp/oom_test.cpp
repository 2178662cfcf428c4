// SPDX-License-Identifier: MIT
// Out of memory: a whole session (connect, a SELECT read in every fetch mode with its column
// metadata, an INSERT, closing everything; then the same with prepared statements, and with
// streams) run with a Lua allocator that fails at the Nth
// growing allocation, for every N until the session completes. Each run must end in success
// or Lua's memory error, never anything else; the sanitizer's leak check (at exit) reports any
// client handle or result left behind, and the server must hold no session of the test user
// once the state is closed.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lua_host.h"

using ostrel_test::FailingAllocator;
using ostrel_test::new_state;
using ostrel_test::run;
using ostrel_test::setting;

namespace {

// Counts the test user's sessions through a plain client session as the monitoring user.
class SessionCounter {
 public:
  SessionCounter() : client_(mysql_init(nullptr)) {}
  ~SessionCounter() { mysql_close(client_); }
  SessionCounter(const SessionCounter &) = delete;
  SessionCounter &operator=(const SessionCounter &) = delete;

  bool connect(std::string *error) {
    const unsigned int port = static_cast<unsigned int>(std::atoi(setting("PORT", "3306").c_str()));
    if (client_ != nullptr &&
        mysql_real_connect(client_, setting("HOST", "127.0.0.1").c_str(),
                           setting("MONITOR_USER").c_str(), setting("MONITOR_PASSWORD").c_str(),
                           setting("DATABASE", "ostrel_test").c_str(), port, nullptr, 0) != nullptr)
      return true;
    *error = client_ != nullptr ? mysql_error(client_) : "mysql_init failed";
    return false;
  }

  // The test user's sessions now, or -1 when the query fails.
  long count() {
    const std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                            setting("USER", "ostrel") + "'";
    if (mysql_real_query(client_, sql.data(), sql.size()) != 0) return -1;
    MYSQL_RES *result = mysql_store_result(client_);
    if (result == nullptr) return -1;
    MYSQL_ROW row = mysql_fetch_row(result);
    long n = row != nullptr && row[0] != nullptr ? std::atol(row[0]) : -1;
    mysql_free_result(result);
    return n;
  }

  // Waits (a few seconds at most) for the server to notice closed sessions; the count then.
  long settle(long baseline) {
    long n = count();
    for (int i = 0; i < 500 && n > baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = count();
    }
    return n;
  }

 private:
  MYSQL *client_;
};

const char session[] = R"lua(
local ostrel = require 'ostrelmysql'
local S = SETTINGS
local env = ostrel.mysql()
local conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
local cur = assert(conn:execute([[
  SELECT 1 AS id, 'one' AS name, NULL AS note
  UNION ALL SELECT 2, 'two', 'second'
  UNION ALL SELECT 3, 'three', NULL
  UNION ALL SELECT 4, 'four', 'fourth']]))
assert(cur:numrows() == 4)
local names, types = cur:getcolnames(), cur:getcoltypes()
assert(names[1] == 'id' and names[2] == 'name' and names[3] == 'note' and #names == 3)
assert(#types == 3 and types[1]:find('^number%('))
local id, name, note = cur:fetch()
assert(id == '1' and name == 'one' and note == nil)
local row = cur:fetch({}, 'n')
assert(row[1] == '2' and row[2] == 'two' and row[3] == 'second')
row = cur:fetch({}, 'a')
assert(row.id == '3' and row.name == 'three' and row.note == nil and row[1] == nil)
row = cur:fetch({}, 'na')
assert(row[1] == '4' and row.name == 'four' and row[3] == 'fourth')
assert(cur:fetch() == nil)
assert(cur:close() == true)
cur = assert(conn:execute("SELECT 'again' AS v"))  -- takes over the closed cursor's holder
assert(cur:fetch() == 'again' and cur:getcolnames()[1] == 'v')
assert(cur:close() == true)  -- and leaves it to the connection, whose close lets it go
assert(conn:execute('CREATE TEMPORARY TABLE oom_notes (id INT AUTO_INCREMENT PRIMARY KEY, t TEXT)') == 0)
assert(conn:execute("INSERT INTO oom_notes (t) VALUES ('" .. conn:escape("it's") .. "')") == 1)
assert(conn:getlastautoid() == 1)
assert(conn:execute('SELEKT') == nil)
local code, state = conn:getlasterror()
assert(code == 1064 and state == '42000')
assert(conn:close() == true)
local other = assert(env:connect({ database = S.database, user = S.user, password = S.password,
                                   host = S.host, port = tonumber(S.port), charset = 'utf8mb4',
                                   read_timeout = 30 }))
assert(other:execute('DO 1') == 0)
assert(other:close() == true)
assert(env:getlasterror() == 0)
assert(env:close() == true)
)lua";

// Connections closed before anything else of the state was released, the second while its
// cursor is still open: the first release of a reference in a state is where it can run out.
const char early_close[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
assert(conn:close() == true)
)lua";

const char close_under_cursor[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
local cur = assert(conn:execute('SELECT 1'))
assert(conn:close() == true)
assert(cur:fetch() == '1')
assert(cur:close() == true)
)lua";

// Statements: parameters of every kind, a result read in every mode with its metadata,
// executemany, a failed execute, a procedure CALL whose further results come after the first,
// cursors read after their statement was executed again and their connection closed, a cursor
// whose rows header a closed one handed back.
const char statement_session[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
local st = assert(conn:prepare(
  'SELECT ? AS id, ? AS name, ? AS note, ? AS yes UNION ALL SELECT 2, REPEAT(?, 100), NULL, 2.5'))
local cur = assert(st:execute(1, 'one', nil, true, 'x'))
assert(cur:numrows() == 2)
assert(cur:getcolnames()[2] == 'name' and cur:getcoltypes()[1]:find('^number%('))
local id, name, note, yes = cur:fetch()
assert(id == '1' and name == 'one' and note == nil and yes == '1.0')
local row = cur:fetch({}, 'na')
assert(row.id == '2' and #row[2] == 100 and row.note == nil)
assert(cur:fetch() == nil)
assert(cur:close() == true)
cur = assert(st:execute(3, 'three', 'n', false, 'z'))  -- takes over the closed cursor's rows
id, name, note, yes = cur:fetch()
assert(id == '3' and name == 'three' and note == 'n' and tonumber(yes) == 0)
assert(cur:fetch({})[2] == ('z'):rep(100))  -- into the long values' buffer the first one left
assert(cur:close() == true)
assert(not pcall(st.execute, st, 1))
assert(st:close() == true)
assert(conn:execute('CREATE TEMPORARY TABLE oom_rows (id INT PRIMARY KEY, t TEXT)') == 0)
local ins = assert(conn:prepare('INSERT INTO oom_rows VALUES (?, ?)'))
assert(ins:executemany({ { 1, 'a' }, { 2, nil, n = 2 }, { 3, 'c' } }) == 3)
assert(ins:execute(1, 'again') == nil)
assert(ins:getlasterror() == 1062)
assert(ins:close() == true)
local call = assert(conn:prepare('CALL oom_proc(?)'))
local first = assert(call:execute(3))
assert(first:numrows() == 3 and first:fetch() == '1')
assert(conn:execute('DO 1') == 0)
assert(call:close() == true)
local lst = assert(conn:prepare('SELECT seq, REPEAT(?, seq * 30) FROM seq_1_to_4'))
local live = assert(lst:execute('y'))
assert(live:fetch() == '1')
local later = assert(lst:execute('z'))
assert(later:getcolnames()[1] == 'seq' and live:getcolnames()[1] == 'seq')
assert(select(2, later:fetch()) == ('z'):rep(30))
local orphan = assert(conn:prepare('SELECT ?'))
assert(conn:close() == true)
local ok, err = pcall(orphan.execute, orphan, 1)
assert(not ok)
if err ~= 'not enough memory' then assert(err:find('its connection was closed', 1, true)) end
assert(orphan:close() == true)
assert(first:fetch({})[1] == '2')
assert(first:close() == true)
assert(select(2, live:fetch()) == ('y'):rep(60) and select(2, later:fetch()) == ('z'):rep(60))
assert(live:numrows() == 4 and later:fetch({})[1] == '3')
assert(live:close() == true and later:close() == true and lst:close() == true)
assert(env:close() == true)
)lua";

// The procedure statement_session calls, made once by the test user.
bool make_procedure(std::string *error) {
  MYSQL *client = mysql_init(nullptr);
  const unsigned int port = static_cast<unsigned int>(std::atoi(setting("PORT", "3306").c_str()));
  bool made = client != nullptr &&
              mysql_real_connect(client, setting("HOST", "127.0.0.1").c_str(),
                                 setting("USER", "ostrel").c_str(), setting("PASSWORD").c_str(),
                                 setting("DATABASE", "ostrel_test").c_str(), port, nullptr, 0) != nullptr;
  for (const char *sql : {"DROP PROCEDURE IF EXISTS oom_proc",
                          "CREATE PROCEDURE oom_proc(IN n INT) BEGIN "
                          "SELECT seq FROM seq_1_to_10 WHERE seq <= n; SELECT 'after'; END",
                          "DROP PROCEDURE IF EXISTS oom_out",
                          "CREATE PROCEDURE oom_out(IN n INT, OUT m INT) BEGIN "
                          "SELECT seq FROM seq_1_to_10 WHERE seq <= n; SET m = n * 2; "
                          "IF n < 0 THEN SIGNAL SQLSTATE '45000'; END IF; END"})
    made = made && mysql_query(client, sql) == 0;
  if (!made) *error = client != nullptr ? mysql_error(client) : "mysql_init failed";
  mysql_close(client);
  return made;
}

// A session of streams: read in every fetch mode with its metadata while the connection refuses
// other statements, a CALL whose later statement fails, one closed early, one whose connection
// is closed under it, and one left open when the state is closed.
const char stream_session[] = R"lua(
local ostrel = require 'ostrelmysql'
local S = SETTINGS
local env = ostrel.mysql()
local conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
assert(conn:execute([[CREATE PROCEDURE IF NOT EXISTS oom_then_fail()
  BEGIN SELECT 'first'; SELECT * FROM oom_no_such_table; END]]) == 0)
local cur = assert(conn:stream([[
  SELECT 1 AS id, 'one' AS name, NULL AS note
  UNION ALL SELECT 2, 'two', 'second'
  UNION ALL SELECT 3, 'three', NULL
  UNION ALL SELECT 4, 'four', 'fourth']]))
local names, types = cur:getcolnames(), cur:getcoltypes()
assert(names[1] == 'id' and names[3] == 'note' and #names == 3)
assert(#types == 3 and types[1]:find('^number%('))
local id, name, note = cur:fetch()
assert(id == '1' and name == 'one' and note == nil and cur:numrows() == 1)
local refused, message = conn:execute('SELECT 1')
assert(refused == nil and message:find('busy with a streamed result', 1, true))
local row = cur:fetch({}, 'n')
assert(row[1] == '2' and row[2] == 'two' and row[3] == 'second')
row = cur:fetch({}, 'a')
assert(row.id == '3' and row.name == 'three' and row.note == nil and row[1] == nil)
row = cur:fetch({}, 'na')
assert(row[1] == '4' and row.name == 'four' and row[3] == 'fourth')
assert(cur:fetch() == nil and cur:getlasterror() == 0)
assert(cur:close() == true)
cur = assert(conn:stream('CALL oom_then_fail()'))
assert(cur:fetch() == 'first')
local none, failure = cur:fetch({}, 'a')
assert(none == nil and failure:find("oom_no_such_table' doesn't exist", 1, true))
assert(cur:getlasterror() == 1146)
assert(cur:close() == true)
cur = assert(conn:stream('SELECT seq FROM seq_1_to_1000'))
assert(cur:fetch() == '1')
assert(cur:close() == true)
assert(conn:stream('DO 1') == 0)
cur = assert(conn:stream('SELECT seq FROM seq_1_to_1000'))
assert(cur:fetch({}, 'a').seq == '1')
assert(conn:close() == true)
assert(tostring(cur) == 'MySQL cursor (closed)')
local other = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
kept = assert(other:stream('SELECT seq FROM seq_1_to_1000'))
assert(kept:fetch() == '1')
assert(env:close() == true)
)lua";

// An asynchronous session, its waiter never suspending: a memory error can now strike between
// the steps of an operation in flight, which the connection's collection must then end.
// A typed session: the kinds of each cursor's columns are made at its first fetch, through
// execute, stream and prepare alike.
const char typed_session[] = R"lua(
local ostrel = require 'ostrelmysql'
local S = SETTINGS
local env = ostrel.mysql()
local conn = assert(env:connect({ database = S.database, user = S.user, password = S.password,
                                  host = S.host, port = tonumber(S.port), typed = true }))
local sql = "SELECT 1 AS i, 2.5e0 AS r, 'x' AS t, NULL AS n UNION ALL SELECT 3, 4.5e0, 'y', NULL"
local cur = assert(conn:execute(sql))
local i, r, t, n = cur:fetch()
assert(i == 1 and r == 2.5 and t == 'x' and n == nil)
local row = cur:fetch({}, 'na')
assert(row[1] == 3 and row.r == 4.5 and row.t == 'y')
assert(cur:close() == true)
cur = assert(conn:stream(sql))
row = cur:fetch({}, 'a')
assert(row.i == 1 and row.r == 2.5)
assert(cur:close() == true)
local st = assert(conn:prepare(sql))
cur = assert(st:execute())
for row in cur:rows() do assert(type(row[1]) == 'number' and type(row[3]) == 'string') end
assert(cur:close() == true)
assert(st:close() == true)
assert(conn:close() == true)
assert(env:close() == true)
)lua";

const char async_session[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect({ database = S.database, user = S.user, password = S.password,
                                  host = S.host, port = tonumber(S.port), async = true,
                                  waiter = function(_, events) return events end,
                                  cancel = function() end }))
local cur = assert(conn:execute("SELECT 1 AS id, 'one' AS name UNION ALL SELECT 2, NULL"))
assert(cur:numrows() == 2 and cur:getcolnames()[2] == 'name')
local row = cur:fetch({}, 'a')
assert(row.id == '1' and row.name == 'one')
assert(cur:close() == true)
assert(conn:execute('CREATE TEMPORARY TABLE oom_async (id INT AUTO_INCREMENT PRIMARY KEY)') == 0)
assert(conn:setautocommit(false) == true)
assert(conn:execute('INSERT INTO oom_async () VALUES ()') == 1)
assert(conn:commit() == true and conn:rollback() == true and conn:ping() == true)
assert(conn:setcharset('utf8mb4') == true)
assert(conn:execute('SELEKT') == nil)
local warnings = assert(conn:getwarnings())
assert(warnings[1].code == 1064 and conn:getinfo().thread_id > 0)
local st = assert(conn:prepare('SELECT ? AS a, ? AS b'))
cur = assert(st:execute(1, 'two'))
row = cur:fetch({}, 'a')
assert(row.a == '1' and row.b == 'two')
assert(cur:close() == true and st:close() == true)
assert(conn:prepare('SELEKT') == nil)
local orphan = assert(conn:prepare('SELECT ?'))
assert(conn:stream('DO 1') == 0)
local got = {}
for i, r in conn:results('CALL oom_proc(2)') do got[i] = r end
assert(got[1]:numrows() == 2 and got[2]:fetch() == 'after' and got[3] == 0)
local call = assert(conn:prepare('CALL oom_out(?, ?)'))
got = {}
for i, r in call:results(2, nil) do got[i] = r end
assert(got[1]:numrows() == 2 and got[2]:isoutparams() and got[2]:fetch() == '4')
assert(call:close() == true)
assert(conn:reset() == true)
cur = assert(conn:stream('SELECT seq, REPEAT(seq, 3) AS r FROM seq_1_to_3'))
assert(cur:fetch() == '1')
for r in cur:rows('a') do assert(#r.r == 3) end
cur = assert(conn:stream('SELECT seq FROM seq_1_to_50'))
assert(cur:fetch() == '1')
assert(cur:close() == true)
st = assert(conn:prepare('SELECT ?'))
cur = assert(conn:stream('SELECT seq FROM seq_1_to_5'))
assert(st:close() == true)
assert(cur:fetch() == '1')
assert(conn:close() == true)
local ok, err = pcall(orphan.execute, orphan, 1)
assert(not ok)
if err ~= 'not enough memory' then assert(err:find('its connection was closed', 1, true)) end
assert(orphan:close() == true)
assert(env:close() == true)
)lua";

// A session's facts, warnings, every result of a multi-statement text (a failing one too), and
// a reset that voids a statement prepared before it.
const char session_facts[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect({ database = S.database, user = S.user, password = S.password,
                                  host = S.host, port = tonumber(S.port), multi_statements = true,
                                  found_rows = true }))
local info = conn:getinfo()
assert(info.affected_rows_found == true and info.thread_id > 0 and #info.server_version > 0)
assert(conn:execute("SET SESSION sql_mode = ''") == 0)
assert(conn:execute('CREATE TEMPORARY TABLE oom_w (n INT)') == 0)
assert(conn:execute("INSERT INTO oom_w VALUES ('x'), ('y')") == 2)
assert(conn:getinfo().info:find('Warnings: 2', 1, true))
local w = assert(conn:getwarnings())
assert(#w == 2 and w[2].code == 1366 and w[1].level == 'Warning')
local st = assert(conn:prepare('SELECT ?'))
local got = {}
for i, r in conn:results('SELECT 1; UPDATE oom_w SET n = 1; SELECT 2 UNION ALL SELECT 3') do
  got[i] = r
end
assert(got[2] == 2 and got[1]:fetch() == '1' and got[3]:numrows() == 2)
local raised = select(2, pcall(function() for _ in conn:results('SELECT 1; SELEKT') do end end))
assert(tostring(raised):find('Ostrel: ', 1, true) or tostring(raised):find('memory', 1, true))
assert(conn:reset() == true)
assert(st:execute(1) == nil)
assert(st:close() == true)
assert(conn:close() == true)
assert(env:close() == true)
)lua";

// Every result of a prepared CALL, the cursor of its OUT parameter included, and one that fails
// after its first result.
const char statement_results_session[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
local call = assert(conn:prepare('CALL oom_out(?, ?)'))
local got = {}
for i, r in call:results(3, nil) do got[i] = r end
assert(got[1]:numrows() == 3 and not got[1]:isoutparams() and got[1]:fetch() == '1')
assert(got[2]:isoutparams() and got[2]:getcolnames()[1] == 'm' and got[2]:fetch() == '6')
assert(type(got[3]) == 'number' and got[4] == nil)
local raised = select(2, pcall(function() for _ in call:results(-1, nil) do end end))
assert(tostring(raised):find('Ostrel: ', 1, true) or tostring(raised):find('memory', 1, true))
assert(call:close() == true)
assert(got[1]:close() == true)
assert(conn:close() == true)
assert(env:close() == true)
)lua";

// A connection with max_result_bytes: results read row by row into a rows block, one past the
// limit, and a CALL's later results dropped row by row.
const char bounded_session[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local conn = assert(env:connect({ database = S.database, user = S.user, password = S.password,
                                  host = S.host, port = tonumber(S.port), max_result_bytes = 200,
                                  multi_statements = true }))
local cur = assert(conn:execute("SELECT 1 AS id, 'one' AS name UNION ALL SELECT 2, NULL"))
assert(cur:numrows() == 2 and cur:getcolnames()[2] == 'name')
local row = cur:fetch({}, 'na')
assert(row[1] == '1' and row.name == 'one')
assert(cur:fetch() == '2')
assert(cur:close() == true)
cur = assert(conn:execute("SELECT 1; SELECT REPEAT('x', 500)"))
assert(cur:fetch() == '1')
assert(cur:close() == true)
local res, err = conn:execute("SELECT REPEAT('x', 500)")
assert(res == nil and err:find('max_result_bytes (200)', 1, true), err)
assert(conn:close() == true)
assert(env:close() == true)
)lua";

// A connection with call_timeout: its calls under the deadline (rows read one by one, a CALL's
// later results dropped row by row, a stream, a statement), and a call that passes it.
const char deadline_session[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local function options(seconds)
  return { database = S.database, user = S.user, password = S.password, host = S.host,
           port = tonumber(S.port), call_timeout = seconds, multi_statements = true }
end
local conn = assert(env:connect(options(60)))
local cur = assert(conn:execute("SELECT 1 AS id, 'one' AS name UNION ALL SELECT 2, NULL"))
assert(cur:numrows() == 2 and cur:getcolnames()[2] == 'name')
assert(cur:fetch() == '1')
assert(cur:close() == true)
cur = assert(conn:execute("SELECT 1; SELECT 2"))
assert(cur:close() == true)
local s = assert(conn:stream("SELECT 1 UNION ALL SELECT 2"))
assert(s:fetch() == '1')
assert(s:close() == true)
local st = assert(conn:prepare("SELECT ?"))
assert(st:execute(5):fetch() == '5')
assert(st:close() == true)
assert(conn:commit() == true)
local quick = assert(env:connect(options(0.05)))
local res, err = quick:execute("SELECT SLEEP(0.3)")
assert(res == nil and err:find('Call timed out after 0.05 s', 1, true), err)
assert(quick:close() == true)
assert(conn:close() == true)
assert(env:close() == true)
)lua";

// A pool: connections acquired, refused when full, released (reset), run and a transaction
// through it, its stats, and a close with one connection still out; then one that keeps its
// connections as they are (reset = false), run twice and acquired.
const char pool_session[] = R"lua(
local S = SETTINGS
local env = require('ostrelmysql').mysql()
local pool = env:pool({ database = S.database, user = S.user, password = S.password,
                        host = S.host, port = tonumber(S.port), size = 2 })
local a = assert(pool:acquire())
local b = assert(pool:acquire())
assert(pool:acquire() == nil)
assert(a:execute('SET @x = 1') == 0)
assert(pool:release(a) == true)
assert(pool:run(function(c) return c:execute('DO 1') end) == 0)
assert(pool:transaction(function(c) return c:execute('DO 1') == 0 end) == true)
local s = pool:stats()
assert(s.open == 2 and s.in_use == 1 and s.nodes[1].state == 'up')
assert(pool:close() == true)
assert(pool:release(b) == true)
assert(tostring(b) == 'MySQL connection (closed)')
local kept = env:pool({ database = S.database, user = S.user, password = S.password,
                        host = S.host, port = tonumber(S.port), size = 1, reset = false })
for _ = 1, 2 do assert(kept:run(function(c) return c:execute('DO 1') end) == 0) end
local c = assert(kept:acquire())
assert(kept:release(c) == true)
assert(kept:close() == true)
assert(env:close() == true)
)lua";

// Runs chunk in a fresh state for every failure point N = 0, 1, 2, ... until it completes;
// fails on any end but success or Lua's memory error, and on a server session left behind.
void sweep(const char *name, const char *chunk) {
  SessionCounter sessions;
  std::string error;
  ASSERT_TRUE(sessions.connect(&error)) << error;
  const long baseline = sessions.count();
  ASSERT_GE(baseline, 0);
  long tried = 0;
  bool completed = false;
  for (long n = 0; !completed && n < 100000; ++n) {
    FailingAllocator fa;
    lua_State *L = new_state(&fa);
    ASSERT_NE(L, nullptr);
    fa.grants_left = n;
    error.clear();
    const int status = run(L, chunk, &error);
    fa.grants_left = -1;
    lua_close(L);
    ++tried;
    if (status == 0) {
      completed = true;
    } else if (status != LUA_ERRMEM) {
      ADD_FAILURE() << "failure point " << n << ": status " << status << ": " << error;
      break;
    }
    const long left = sessions.settle(baseline);
    if (left != baseline) {
      ADD_FAILURE() << "failure point " << n << ": " << left - baseline << " session(s) left";
      break;
    }
  }
  EXPECT_TRUE(completed);
  std::printf("%s: allocation failure points tried: %ld\n", name, tried);
}

TEST(OutOfMemory, EveryFailurePointEndsInAMemoryErrorAndReleasesEverything) {
  sweep("a whole session", session);
  sweep("a connection closed first", early_close);
}

#if defined(OSTREL_HAVE_NONBLOCK)
TEST(OutOfMemory, AnAsynchronousSessionEndsInAMemoryErrorAndReleasesEverything) {
  std::string error;
  ASSERT_TRUE(make_procedure(&error)) << error;
  sweep("an asynchronous session", async_session);
}
#endif

TEST(OutOfMemory, EveryFailurePointOfASessionsFactsAndResultsReleasesEverything) {
  sweep("a session's facts, warnings, results and reset", session_facts);
}

TEST(OutOfMemory, EveryFailurePointOfAStatementsResultsReleasesEverything) {
  std::string error;
  ASSERT_TRUE(make_procedure(&error)) << error;
  sweep("every result of a prepared CALL", statement_results_session);
}

TEST(OutOfMemory, EveryFailurePointOfABoundedResultReleasesEverything) {
  sweep("a session with max_result_bytes", bounded_session);
}

TEST(OutOfMemory, EveryFailurePointOfACallWithADeadlineReleasesEverything) {
  sweep("a session with call_timeout", deadline_session);
}

TEST(OutOfMemory, EveryFailurePointOfAPoolReleasesEverything) {
  sweep("a pool", pool_session);
}

TEST(OutOfMemory, AConnectionClosedUnderItsCursorReleasesItsHandle) {
  sweep("a connection closed under its cursor", close_under_cursor);
}

TEST(OutOfMemory, EveryFailurePointOfATypedSessionEndsInAMemoryErrorAndReleasesEverything) {
  sweep("a typed session", typed_session);
}

TEST(OutOfMemory, EveryFailurePointOfAStreamEndsInAMemoryErrorAndReleasesEverything) {
  sweep("a session of streams", stream_session);
}

// Runs chunk, on a connection made with memory to spare, with the allocator failing at the
// Nth allocation, for every N until it completes: each run ends in success or Lua's memory
// error, and the connection then still runs the next statement and returns its rows (once the
// chunk's cursor `cur`, a global when it has one, is closed).
void sweep_then_use(const char *chunk) {
  long tried = 0;
  for (long n = 0; n < 100000; ++n) {
    FailingAllocator fa;
    lua_State *L = new_state(&fa);
    ASSERT_NE(L, nullptr);
    std::string error;
    ASSERT_EQ(run(L, R"lua(
      local S = SETTINGS
      env = require('ostrelmysql').mysql()
      conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
    )lua", &error), 0) << error;
    fa.grants_left = n;
    const int status = run(L, chunk, &error);
    fa.grants_left = -1;
    ++tried;
    if (status != 0 && status != LUA_ERRMEM) {
      ADD_FAILURE() << "failure point " << n << ": status " << status << ": " << error;
    } else {
      EXPECT_EQ(run(L, R"lua(
        if cur then cur:close() end
        local c, err = conn:execute('SELECT 3')
        assert(c, err)
        assert(c:fetch() == '3')
        c:close()
        conn:close()
      )lua", &error), 0) << "after failure point " << n << ": " << error;
    }
    lua_close(L);
    if (status == 0) break;
  }
  std::printf("allocation failure points tried: %ld\n", tried);
}

// A memory error in the middle of a stream (a fetch left half done included) must not keep the
// connection busy once the cursor is closed: the rest is read, and the next statement runs.
TEST(OutOfMemory, AConnectionStaysUsableAfterAMemoryErrorInAStream) {
  sweep_then_use(R"lua(
    cur = assert(conn:stream('SELECT 1 AS a, 2 AS b UNION ALL SELECT 3, 4 UNION ALL SELECT 5, 6'))
    local row = cur:fetch({}, 'na')
    assert(row.a == '1' and row[2] == '2')
    assert(select('#', cur:fetch()) == 2)
    assert(cur:getcoltypes()[1]:find('^number%('))
    assert(cur:fetch({}, 'a').b == '6')
    assert(cur:close() == true)
    cur = assert(conn:stream('SELECT seq FROM seq_1_to_100'))
    assert(cur:fetch() == '1')
  )lua");
}

TEST(OutOfMemory, EveryFailurePointOfAStatementSessionReleasesEverything) {
  std::string error;
  ASSERT_TRUE(make_procedure(&error)) << error;
  sweep("a session of statements", statement_session);
}

// A memory error inside one call must not spoil the connection: the next statement on it,
// once memory is back, runs and returns its rows.
TEST(OutOfMemory, AConnectionStaysUsableAfterAMemoryErrorInAStatement) {
  sweep_then_use(R"lua(
    local cur = assert(conn:execute('SELECT 1 AS a, 2 AS b UNION ALL SELECT 3, 4'))
    assert(cur:getcoltypes()[1]:find('^number%('))
    local row = cur:fetch({}, 'na')
    assert(row.a == '1' and row[2] == '2')
    assert(select('#', cur:fetch()) == 2)
    cur:close()
    assert(conn:execute("DO '" .. conn:escape("a'b") .. "'") == 0)
    assert(conn:commit() == true)
  )lua");
}

// Also in conn:results, between a CALL's results: none is left unread.
TEST(OutOfMemory, AConnectionStaysUsableAfterAMemoryErrorInResults) {
  std::string error;
  ASSERT_TRUE(make_procedure(&error)) << error;
  sweep_then_use(R"lua(
    local n = 0
    for i, r in conn:results('CALL oom_proc(3)') do
      n = i
      if i == 1 then assert(r:numrows() == 3) elseif i == 2 then assert(r:fetch() == 'after') end
    end
    assert(n == 3)
  )lua");
}

// Also in a prepared statement, a CALL's further results included: none is left unread.
TEST(OutOfMemory, AConnectionStaysUsableAfterAMemoryErrorInAPreparedStatement) {
  std::string error;
  ASSERT_TRUE(make_procedure(&error)) << error;
  sweep_then_use(R"lua(
    local call = assert(conn:prepare('CALL oom_proc(?)'))
    local cur = assert(call:execute(2))
    assert(cur:fetch({}, 'a').seq == '1')
    local st = assert(conn:prepare('SELECT ?, ? UNION ALL SELECT 3, 4'))
    assert(select('#', assert(st:execute(1, 'two')):fetch()) == 2)
    assert(st:executemany({ { 1, 2 }, { 'a', 'b' } }) == 0)
    local out = assert(conn:prepare('CALL oom_out(?, ?)'))
    local n = 0
    for i, r in out:results(2, nil) do
      n = i
      if i == 2 then assert(r:isoutparams() and r:fetch() == '4') end
    end
    assert(n == 3)
  )lua");
}

}  // namespace
