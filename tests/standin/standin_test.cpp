// SPDX-License-Identifier: MIT
// What the module does with client behaviour that no real server produces on demand: each
// test scripts the stand-in, drives the module from Lua, and checks that every client handle
// and result set it made was released (during the chunk where that matters, and after
// lua_close in every test).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client_standin.h"
#include "lua_host.h"

namespace {

using ostrel_test::FailingAllocator;

// Lets a chunk read the count while it is still running, which tells a handle released by close()
// or by a failed call from one released only when lua_close runs the finalizers. Returning 1 tells
// Lua that one value was pushed.
int lua_open_handles(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(standin::open_handles()));
  return 1;
}

int lua_open_results(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(standin::open_results()));
  return 1;
}

int lua_open_statements(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(standin::open_statements()));
  return 1;
}

// Helpers every chunk starts with.
const char prelude[] = R"lua(
local ostrel = require 'ostrelmysql'
local function show(v)
  if type(v) == 'number' then return string.format('%.0f', v) end
  if type(v) == 'string' then return string.format('%q', v) end
  return tostring(v)
end
local function eq(got, want, what)
  if got ~= want then
    error(string.format('%s: got %s, want %s', what or 'value', show(got), show(want)), 2)
  end
end
local function connect()
  local env = ostrel.mysql()
  return assert(env:connect('db', 'user', 'password', '127.0.0.1', 3306)), env
end
)lua";

// Googletest builds a new fixture for each test, so each test starts with its own Lua state and a
// fresh script. Within one test the state lives on from chunk to chunk: globals stay set and the
// module stays loaded. Tests that run several chunks therefore call standin::reset() themselves
// where an earlier script must not leak into the next case.
class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script and the counts are shared by the whole process, so they are reset before the
    // state exists and before anything can open a handle. This relies on the previous test having
    // closed its state.
    standin::reset();
    // The state gets a pointer to the allocator, so the allocator has to outlive it. It does:
    // TearDown closes the state before the fixture's members are destroyed.
    L = ostrel_test::new_state(&allocator);
    ASSERT_NE(L, nullptr);
    // Registered as globals, so they are visible in the chunks of this fixture only. The states
    // that sweep() makes do not have them.
    lua_register(L, "open_handles", lua_open_handles);
    lua_register(L, "open_results", lua_open_results);
    lua_register(L, "open_statements", lua_open_statements);
  }

  void TearDown() override {
    // Must come before the counts are read. Closing the state runs the finalizers of what a chunk
    // left behind or lost through an error; before that, objects merely waiting for the garbage
    // collector would count as left open.
    lua_close(L);
    EXPECT_EQ(standin::open_handles(), 0) << "client handles left open";
    EXPECT_EQ(standin::open_results(), 0) << "result sets left unfreed";
    EXPECT_EQ(standin::open_statements(), 0) << "statement handles left open";
  }

  // Passes text to a chunk as a global instead of pasting it into the source, so it needs no
  // quoting, and the explicit length keeps zero bytes. A second call with the same name replaces
  // the value.
  void set_string(const char *name, const std::string &value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setglobal(L, name);
  }

  // Runs prelude + chunk and expects it to finish without an error.
  void expect_chunk(const std::string &chunk) {
    // The prelude and the chunk are joined into one source text because the prelude's helpers are
    // locals: loaded separately, they would be out of the chunk's scope. A failure is not fatal to
    // the test, so a loop over cases goes on to the next one.
    std::string error;
    EXPECT_EQ(ostrel_test::run(L, prelude + chunk, &error), 0) << error;
  }

  // Declared here, next to the state that uses it, because lua_close still frees memory through
  // it.
  FailingAllocator allocator;
  lua_State *L = nullptr;
};

// 600 bytes, no two neighbours alike, so a cut anywhere shows.
std::string long_client_text() {
  // The letters run in a cycle of 26, so byte 99 is 'u' and byte 100 is 'v', and the last of the
  // 600 is 'b'. A text that is cut one byte early or late, or shifted by one, thus differs from
  // the expected one.
  std::string text;
  for (int i = 0; i < 600; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// With no client handle there is no client text to quote, so the message expected here has no
// "MySQL:" part, unlike that of a refused connect.
TEST_F(Standin, InitReturningNullIsTheOutOfMemoryFailure) {
  standin::script().init_fails = true;
  expect_chunk(R"lua(
    local conn, err = ostrel.mysql():connect('db')
    eq(conn, nil, 'connection')
    eq(err, 'Ostrel: Error connecting: Out of memory.', 'message')
  )lua");
}

TEST_F(Standin, ConnectErrorTextIsCutAfter99Bytes) {
  // One below the limit, the limit, one above it and far above it. TEXT:sub(1, 99) leaves the
  // first two lengths whole, drops one byte of 100 and 501 bytes of 600. The chunk also checks
  // that the refused connect closed its handle at once, without waiting for the garbage collector.
  for (std::size_t length : {98, 99, 100, 600}) {
    SCOPED_TRACE(length);
    standin::script().connect_error = long_client_text().substr(0, length);
    set_string("TEXT", standin::script().connect_error);
    expect_chunk(R"lua(
      local conn, err = ostrel.mysql():connect('db', 'user', 'password', 'host', 1)
      eq(conn, nil, 'connection')
      eq(err, 'Ostrel: Error connecting to database. MySQL: ' .. TEXT:sub(1, 99), 'message')
      eq(open_handles(), 0, 'open handles after the failed connect')
    )lua");
  }
}

TEST_F(Standin, ExecuteErrorTextIsWholeAndTheConnectionGoesOn) {
  standin::Statement rejected;
  // Unlike the connect error, this text must arrive uncut: the chunk compares the total length
  // with the prefix plus 600. No error code is set, so the failure counts as an ordinary statement
  // error and the connection stays usable. The later 'DO 1' finds the script empty, which means
  // success with a count of 0.
  rejected.error = long_client_text();
  standin::script().statements.push_back(rejected);
  set_string("TEXT", rejected.error);
  expect_chunk(R"lua(
    local conn = connect()
    local res, err = conn:execute('SELECT broken')
    eq(res, nil, 'result')
    eq(err, 'Ostrel: Error executing query. MySQL: ' .. TEXT, 'message')
    eq(#err, #'Ostrel: Error executing query. MySQL: ' + 600, 'message length')
    eq(conn:execute('DO 1'), 0, 'the next statement')
    conn:close()
  )lua");
}

TEST_F(Standin, ResultThatCannotBeStoredIsARetrieveFailure) {
  standin::Statement statement;
  // A column makes this a statement with a result set, so the missing result has to be read as a
  // failure and not as a statement that only has a count.
  statement.columns = {{"a", 3, 11}};
  statement.store_error = "Lost connection to server during query";
  standin::script().statements.push_back(statement);
  expect_chunk(R"lua(
    local conn = connect()
    local res, err = conn:execute('SELECT a FROM t')
    eq(res, nil, 'result')
    eq(err, 'Ostrel: Error retrieving result. MySQL: Lost connection to server during query',
       'message')
    eq(open_results(), 0, 'open results')
    conn:close()
  )lua");
}

// A stream whose result the library cannot make fails as execute does; one whose later result
// cannot be read fails at the end of its rows, with nil and the client's text, every time.
TEST_F(Standin, StreamFailuresAreTheExecuteOnesOrTheFetchOne) {
  // The statements are taken in order: the first stream() gets this one and fails at once, the
  // second gets the call below.
  standin::Statement unusable;
  unusable.columns = {{"a", 3, 11}};
  unusable.store_error = "Lost connection to server during query";
  standin::Statement call;
  call.columns = {{"first", 3, 11}};
  call.rows = {{std::string("42")}};
  // No error text, a result set, and storing it fails. The first result is fine, so stream()
  // succeeds and the row '42' is delivered; the failure shows only when fetch goes past that row.
  // The chunk fetches twice there, because the cursor must repeat the failure and not report a
  // plain end the second time.
  call.following = {{"", true, true}};
  standin::script().statements = {unusable, call};
  expect_chunk(R"lua(
    local conn = connect()
    local res, err = conn:stream('SELECT a FROM t')
    eq(res, nil, 'result')
    eq(err, 'Ostrel: Error retrieving result. MySQL: Lost connection to server during query',
       'message')
    eq(open_results(), 0, 'open results')
    local cur = assert(conn:stream('CALL p()'))
    eq(cur:fetch(), '42', 'the row')
    for _ = 1, 2 do
      local none, failure = cur:fetch()
      eq(none, nil, 'the end')
      eq(failure, 'Ostrel: Error fetching row. MySQL: the following result could not be stored',
         'failure')
      eq(cur:getlasterror(), 1105, 'code')
    end
    cur:close()
    eq(open_results(), 0, 'open results after close')
    conn:close()
  )lua");
}

// Affected rows, rows of a result and the insert id, past 32 bits and at 2^53.
TEST_F(Standin, CountsArriveExactly) {
  struct Case {
    std::uint64_t count;
    const char *lua_value;
  };
  // Cut to 32 bits, 2^32 + 5 would arrive as 5. Up to 2^53 a double holds every whole number, so
  // both values can be compared exactly with what Lua computes from the text.
  for (const Case &c : {Case{(std::uint64_t{1} << 32) + 5, "2^32 + 5"},
                        Case{std::uint64_t{1} << 53, "2^53"}}) {
    SCOPED_TRACE(c.lua_value);
    standin::Statement update;
    update.affected_rows = c.count;
    standin::Statement select;
    select.columns = {{"a", 3, 11}};
    // The count is reported although no rows are scripted, so numrows can be tested without
    // building billions of them. The chunk must not fetch from this result.
    select.reported_rows = c.count;
    // Assigning replaces the whole queue, so the second case needs no reset. The order has to
    // match the chunk, which runs the UPDATE first.
    standin::script().statements = {update, select};
    standin::script().insert_id = c.count;
    expect_chunk(std::string("local want = ") + c.lua_value + R"lua(
      local conn = connect()
      eq(conn:execute('UPDATE t SET a = 1'), want, 'affected rows')
      local cur = conn:execute('SELECT a FROM t')
      eq(cur:numrows(), want, 'numrows')
      cur:close()
      eq(conn:getlastautoid(), want, 'getlastautoid')
      conn:close()
    )lua");
  }
}

// Every code from 0 to 255 (and one beyond) is named by the table in docs/values.md.
TEST_F(Standin, EveryTypeCodeHasItsTypeName) {
  // The expected names are written out here a second time, independent of the module, so a change
  // to the module's table fails the test until this switch is changed too.
  auto name_of = [](unsigned int code) -> std::string {
    switch (code) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 13: return "number";
      case 6: return "null";
      case 7: return "timestamp";
      case 10: case 14: return "date";
      case 11: return "time";
      case 12: return "datetime";
      case 247: case 248: return "set";
      case 249: case 250: case 251: case 252: return "binary";
      case 253: case 254: return "string";
      default: return "undefined";
    }
  };
  standin::Statement statement;
  std::string types = "{";
  // 256 is the one beyond: cut to eight bits it would become 0 and be named "number" instead of
  // "undefined".
  for (unsigned int code = 0; code <= 256; ++code) {
    // The code serves as the width too, so a mix-up of neighbouring columns shows in both parts of
    // the description: code 7 must give 'timestamp(7)'. In Lua the entry for code 7 is at index 8,
    // hence the i - 1 in the chunk's message.
    statement.columns.push_back({"c" + std::to_string(code), code, code});
    types += "'" + name_of(code) + "(" + std::to_string(code) + ")', ";
  }
  standin::script().statements.push_back(statement);
  expect_chunk("local types = " + types + "}" + R"lua(
    local conn = connect()
    local cur = conn:execute('SELECT everything')
    local got = cur:getcoltypes()
    eq(#got, #types, 'column count')
    for i = 1, #types do eq(got[i], types[i], 'type of code ' .. (i - 1)) end
    cur:close()
    conn:close()
  )lua");
}

// A typed connection reads numbers only from texts that are numbers whole: anything else a
// library could hand over in a numeric column (no server sends these) stays text, never a
// wrong number. Through execute and through a statement alike.
TEST_F(Standin, TypedColumnsKeepEveryTextThatIsNotANumberWhole) {
  constexpr unsigned int longlong = 8, double_code = 5, long_code = 3, unsigned_flag = 32;
  // These probe what lenient number parsing would accept: blanks around the digits, a plus sign,
  // hexadecimal, exponents, trailing letters. The last two are well formed but out of range: one
  // is above 2^64, the other is one below -2^63.
  const char *integer_texts[] = {"", " 1", "1 ", "+1", "1x", "0x10", "1e3", "1.0", "--1",
                                 "99999999999999999999", "-9223372036854775809"};
  // A minus sign has no place in an unsigned column, and 18446744073709551616 is 2^64, one more
  // than 64 bits can hold.
  const char *unsigned_texts[] = {"-1", "18446744073709551616", "1.5"};
  // C's strtod would take several of these: it skips leading blanks, reads "nan" and "inf", reads
  // "0x1p3" as 8 and turns "1e999" into infinity. None of them may reach Lua as a number.
  const char *real_texts[] = {"", "nan", "inf", "-inf", "1e999", "0x1p3", "1,5", " 2", "3 "};
  standin::Statement statement;
  standin::Row row;
  std::string want = "{";
  // Adds a column, its value and the Lua literal expected for it together, so the three lists stay
  // in step. Without a literal the text itself is expected, in plain single quotes; a text with a
  // quote, a backslash or a line break would need escaping first.
  auto add = [&](unsigned int type, unsigned int flags, const char *text, const char *lua = nullptr) {
    statement.columns.push_back({"c" + std::to_string(statement.columns.size() + 1), type, 20, flags});
    row.push_back(std::string(text));
    want += (lua != nullptr ? std::string(lua) : "'" + std::string(text) + "'") + ", ";
  };
  for (const char *text : integer_texts) add(longlong, 0, text);
  for (const char *text : unsigned_texts) add(longlong, unsigned_flag, text);
  for (const char *text : real_texts) add(double_code, 0, text);
  // Shows that typed mode is really on: if the connection returned text for everything, the other
  // columns would pass too. The expected value is the number -7, and Lua's comparison does not
  // convert, so the string '-7' would fail.
  add(long_code, 0, "-7", "-7");  // and one that is a number
  statement.rows = {row};
  // Each execution takes one statement off the queue, while prepare takes none, so two copies are
  // enough for the two checks.
  standin::script().statements = {statement, statement};  // one for execute, one for the statement
  expect_chunk("local want = " + want + "}" + R"lua(
    local conn = ostrel.mysql():connect({ database = 'db', host = '127.0.0.1', typed = true })
    local function check(cur, how)
      local got = cur:fetch({}, 'n')
      for i = 1, #want do eq(got[i], want[i], how .. ' column ' .. i) end
      cur:close()
    end
    check(conn:execute('SELECT odd texts'), 'execute')
    local st = assert(conn:prepare('SELECT odd texts'))
    check(assert(st:execute()), 'statement')
    st:close()
    conn:close()
  )lua");
}

// MySQL's library refuses the plain escape under NO_BACKSLASH_ESCAPES, with -1 as the length.
TEST_F(Standin, EscapeRefusedByTheLibraryIsAFailure) {
  // The length type is unsigned, so -1 arrives as the largest value it can hold. A test for a
  // negative length would never be true, and using the value as a length would read far outside
  // the buffer; the module has to compare with that exact value.
  standin::script().escape_error = "refused";
  expect_chunk(R"lua(
    local conn = connect()
    local res, err = conn:escape("it's")
    eq(res, nil, 'result')
    eq(err, 'Ostrel: Error escaping string. MySQL: refused', 'message')
    conn:close()
  )lua");
}

TEST_F(Standin, TypeCodesAndWidthsAreDescribedAsReported) {
  struct Case {
    const char *name;
    unsigned int type;
    unsigned long length;
    const char *description;
  };
  // The width 4294967295 is 2^32 - 1 and would print as -1 if it passed through a signed 32-bit
  // integer. Code 300 does not fit in a byte. Types without a name of their own are still
  // described, as "undefined" with their width.
  const Case cases[] = {
      {"varchar", 15, 40, "undefined(40)"},   {"bit", 16, 1, "undefined(1)"},
      {"json", 245, 4294967295, "undefined(4294967295)"},
      {"newdecimal", 246, 12, "undefined(12)"},  {"enum", 247, 5, "set(5)"},
      {"geometry", 255, 4294967295, "undefined(4294967295)"},
      {"future", 300, 7, "undefined(7)"},     {"longblob", 251, 4294967295, "binary(4294967295)"},
      {"blob", 252, 4294967295, "binary(4294967295)"}, {"tinyblob", 249, 255, "binary(255)"},
  };
  standin::Statement statement;
  std::string names = "{", types = "{";
  for (const Case &c : cases) {
    statement.columns.push_back({c.name, c.type, c.length});
    names += std::string("'") + c.name + "', ";
    types += std::string("'") + c.description + "', ";
  }
  // One row with an "x" in each column. The last step of the chunk fetches it by name, which shows
  // that a column of an unknown type still delivers its value.
  statement.rows = {standin::Row(statement.columns.size(), std::string("x"))};
  standin::script().statements.push_back(statement);
  expect_chunk("local names, types = " + names + "}, " + types + "}" + R"lua(
    local conn = connect()
    local cur = conn:execute('SELECT everything')
    local got_names, got_types = cur:getcolnames(), cur:getcoltypes()
    eq(#got_names, #names, 'column count')
    eq(#got_types, #types, 'column count')
    for i = 1, #names do
      eq(got_names[i], names[i], 'name ' .. i)
      eq(got_types[i], types[i], 'type of ' .. names[i])
    end
    local row = cur:fetch({}, 'a')
    eq(row.future, 'x', 'a value fetched by name')
    cur:close()
    conn:close()
  )lua");
}

// Each of these passes a command to the server; a refusal is nil and the client's text.
TEST_F(Standin, FailingStatusCallsReturnNilAndTheClientText) {
  struct Case {
    // A pointer to a member picks the error text of the script that this case sets, so one loop
    // serves all the calls. Both autocommit cases point to the same text.
    std::string standin::Script::*error;
    const char *call;
    const char *prefix;
  };
  const Case cases[] = {
      {&standin::Script::commit_error, "conn:commit()", "Ostrel: Error committing transaction. MySQL: "},
      {&standin::Script::rollback_error, "conn:rollback()",
       "Ostrel: Error rolling back transaction. MySQL: "},
      {&standin::Script::autocommit_error, "conn:setautocommit(true)",
       "Ostrel: Error setting autocommit. MySQL: "},
      {&standin::Script::autocommit_error, "conn:setautocommit(false)",
       "Ostrel: Error setting autocommit. MySQL: "},
      {&standin::Script::ping_error, "conn:ping()", "Ostrel: Error pinging server. MySQL: "},
      {&standin::Script::charset_error, "conn:setcharset('utf8mb4')",
       "Ostrel: Error setting character set. MySQL: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    // Each case runs twice, once refused and once accepted. Without the reset, the script would
    // still carry settings from an earlier run.
    standin::reset();
    // The dot binds tighter than the pointer-to-member operator, so this reads as
    // script().*(c.error) and needs no brackets.
    standin::script().*c.error = "Deadlock found when trying to get lock";
    set_string("PREFIX", c.prefix);
    expect_chunk(std::string("local conn = connect()\nlocal ok, err = ") + c.call + R"lua(
      eq(ok, nil, 'first result')
      eq(err, PREFIX .. 'Deadlock found when trying to get lock', 'message')
      conn:close()
    )lua");
    standin::reset();
    // The same call with nothing scripted has to return true and no second value, which shows that
    // the failure above came from the scripted text and not from the way the call is made.
    expect_chunk(std::string("local conn = connect()\nlocal ok, err = ") + c.call + R"lua(
      eq(ok, true, 'first result')
      eq(err, nil, 'second result')
      conn:close()
    )lua");
  }
}

// A statement that sends several results (a CALL): the first is kept, the rest are read and
// dropped; a failure among them frees what was stored and fails the statement.
TEST_F(Standin, FollowingResultsAreDroppedAndTheirFailuresReported) {
  // A failure in a later result is reported as an error of executing the query, while a first
  // result that cannot be stored is reported as an error of retrieving the result.
  const std::string prefix = "Ostrel: Error executing query. MySQL: ";
  struct Case {
    const char *name;
    bool first_has_rows;
    // An empty entry {} stands for a plain count, {"", true} for a result set, and a text makes
    // moving on to that result fail. In {"", true}, {"Out of sort memory"} the first extra result
    // is therefore read before the failure comes.
    std::vector<standin::FollowingResult> following;
    const char *message;  // null: the statement succeeds
  };
  const Case cases[] = {
      {"error after a stored result", true, {{"Query execution was interrupted"}},
       "Query execution was interrupted"},
      {"error after a count", false, {{"Query execution was interrupted"}},
       "Query execution was interrupted"},
      {"error after a further result set", true, {{"", true}, {"Out of sort memory"}},
       "Out of sort memory"},
      {"further result that cannot be stored", true, {{"", false, true}},
       "the following result could not be stored"},
      {"further results read and dropped", true, {{"", true}, {}, {"", true}}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    standin::reset();
    standin::Statement call;
    // Without columns the first result is only a count, so the failure that follows has no stored
    // result to free. With columns there is one, and the chunk checks that it is gone by the time
    // execute returns.
    if (c.first_has_rows) {
      call.columns = {{"first", 3, 11}};
      call.rows = {{std::string("42")}};
    }
    call.following = c.following;
    standin::script().statements.push_back(call);
    if (c.message != nullptr) {
      set_string("MESSAGE", prefix + c.message);
      expect_chunk(R"lua(
        local conn = connect()
        local res, err = conn:execute('CALL p()')
        eq(res, nil, 'result')
        eq(err, MESSAGE, 'message')
        eq(open_results(), 0, 'open results')
        eq(conn:execute('DO 1'), 0, 'the next statement')
        conn:close()
      )lua");
    } else {
      // The chunk expects one open result right after execute: the later results have already been
      // read and freed, and only the first is kept, for the cursor.
      expect_chunk(R"lua(
        local conn = connect()
        local cur = assert(conn:execute('CALL p()'))
        eq(open_results(), 1, 'open results')
        eq(cur:fetch(), '42', 'the first result')
        eq(cur:fetch(), nil, 'end')
        cur:close()
        eq(open_results(), 0, 'open results after close')
        conn:close()
      )lua");
    }
  }
}

// More columns than a Lua C function may push: a misuse error, and the row is still there.
TEST_F(Standin, TooManyColumnsForValuesRaisesAndKeepsTheRow) {
  standin::Statement wide;
  // Returning 9000 values needs as many stack slots, more than Lua grants a C function, while
  // filling a table needs only a few at a time. That is why fetch({}) still works on the same row.
  // The refusal must come before the row is used up, and past the last row fetch() must give nil
  // and not the column error.
  for (int i = 0; i < 9000; ++i) wide.columns.push_back({"c" + std::to_string(i), 253, 1});
  wide.rows = {standin::Row(wide.columns.size(), std::string("v"))};
  standin::script().statements.push_back(wide);
  expect_chunk(R"lua(
    local conn = connect()
    local cur = conn:execute('SELECT wide')
    local ok, err = pcall(cur.fetch, cur)
    eq(ok, false, 'fetch as values')
    assert(err:find('Ostrel: too many columns', 1, true), err)
    local row = cur:fetch({})
    eq(#row, 9000, 'values in the row that was kept')
    eq(cur:fetch(), nil, 'values after the last row')
    eq(cur:fetch({}), nil, 'end')
    cur:close()
    conn:close()
  )lua");
}

// Runs the chunk, scripted by setup, in a fresh state for every failure point N = 0, 1, 2, ...
// until it completes; fails on any end but success or Lua's memory error, and on a client
// handle or result left once the state is closed.
void sweep(const char *name, void (*setup)(), const char *chunk) {
  long tried = 0;
  bool completed = false;
  // A run with n allocations granted fails at the next one, so raising n by one moves the failure
  // point through the whole chunk. The upper bound only stops a chunk that would never complete;
  // the check after the loop then reports it.
  for (long n = 0; !completed && n < 100000; ++n) {
    // A run uses up the scripted statements, so the script is built again for each failure point.
    // The counts are zero here, since the loop returns as soon as something is left open.
    standin::reset();
    setup();
    FailingAllocator fa;
    // Made before the limit is set, so the failures fall on loading the module, compiling and
    // running the chunk, not on creating the state.
    lua_State *L = ostrel_test::new_state(&fa);
    ASSERT_NE(L, nullptr);
    fa.grants_left = n;
    std::string error;
    const int status = ostrel_test::run(L, std::string(prelude) + chunk, &error);
    // Lifts the limit before the state is closed, so that the finalizers are not disturbed by
    // further failures and the counts show what the failed run itself lost.
    fa.grants_left = -1;
    lua_close(L);
    ++tried;
    completed = status == 0;
    // A failed assert in the chunk is a runtime error and ends up here. So a method that ran out
    // of memory must raise Lua's memory error: if connect returned nil instead, the prelude's
    // assert would turn that into a different status and fail the sweep.
    if (status != 0 && status != LUA_ERRMEM) {
      ADD_FAILURE() << name << ": failure point " << n << ": status " << status << ": " << error;
      return;
    }
    // Read only after lua_close, because a run that was cut short leaves its objects to the
    // finalizers.
    if (standin::open_handles() != 0 || standin::open_results() != 0 ||
        standin::open_statements() != 0) {
      ADD_FAILURE() << name << ": failure point " << n << " (status " << status << "): "
                    << standin::open_handles() << " handle(s), " << standin::open_results()
                    << " result(s) and " << standin::open_statements() << " statement(s) left";
      return;
    }
  }
  EXPECT_TRUE(completed) << name;
  std::printf("%s: allocation failure points tried: %ld\n", name, tried);
}

// Prepared statements: the client library cannot make a statement handle, refuses a prepare
// with a long text, or cannot store a statement's result.
TEST_F(Standin, StatementFailuresReturnNilAndTheWholeClientText) {
  standin::script().stmt_init_fails = true;
  expect_chunk(R"lua(
    local conn = connect()
    local st, err = conn:prepare('SELECT ?')
    eq(st, nil, 'statement')
    eq(err, 'Ostrel: Error preparing statement. MySQL: Out of memory.', 'message')
    conn:close()
  )lua");
  // The three parts share one state, so each begins with a reset, which requires that the chunk
  // before it closed what it had opened.
  standin::reset();
  standin::script().prepare_error = long_client_text();
  set_string("TEXT", standin::script().prepare_error);
  expect_chunk(R"lua(
    local conn = connect()
    local st, err = conn:prepare('SELECT ?')
    eq(st, nil, 'statement')
    eq(err, 'Ostrel: Error preparing statement. MySQL: ' .. TEXT, 'message')
    eq(conn:getlasterror(), 1105, 'the connection answers for prepare')
    conn:close()
  )lua");
  // The refused prepare had already made a statement handle. This checks that it was closed,
  // before the next part starts from a fresh script.
  EXPECT_EQ(standin::open_statements(), 0);
  standin::reset();
  standin::Statement select;
  select.columns = {{"a", 3, 11}};
  select.store_error = "Lost connection to server during query";
  // Prepare takes nothing from the queue, so this statement is played by st:execute. The resulting
  // error code belongs to the statement, and the connection still answers 0; for a failed prepare
  // there is no statement object, so there the connection answers.
  standin::script().statements.push_back(select);
  expect_chunk(R"lua(
    local conn = connect()
    local st = assert(conn:prepare('SELECT a FROM t WHERE b = ?'))
    local res, err = st:execute(1)
    eq(res, nil, 'result')
    eq(err, 'Ostrel: Error retrieving result. MySQL: Lost connection to server during query',
       'message')
    eq(st:getlasterror(), 1105, 'the statement answers for execute')
    eq(conn:getlasterror(), 0, 'the connection for its own calls')
    st:close()
    conn:close()
  )lua");
}

// A statement that meets an answer the client library cannot read (2027) ends the session as
// conn:execute does: every later call that would talk to the server says so.
TEST_F(Standin, AProtocolErrorInAStatementDropsTheSession) {
  standin::Statement malformed;
  malformed.error = "Malformed packet";
  malformed.error_code = 2027;
  standin::script().statements.push_back(malformed);
  expect_chunk(R"lua(
    local dropped = 'Ostrel: Session dropped after a protocol error; close the connection'
    local conn = connect()
    local st = assert(conn:prepare('SELECT ?'))
    local res, err = st:execute(1)
    eq(res, nil, 'result')
    eq(err, 'Ostrel: Error executing statement. MySQL: Malformed packet', 'message')
    eq(st:getlasterror(), 2027, 'code')
    for _, call in ipairs({ function() return st:execute(1) end,
                            function() return st:executemany({ { 1 } }) end,
                            function() return conn:prepare('SELECT 1') end,
                            function() return conn:execute('SELECT 1') end }) do
      local r, e = call()
      eq(r, nil, 'result after the drop')
      eq(e, dropped, 'message after the drop')
    end
    st:close()
    conn:close()
  )lua");
}

// A prepared statement whose answer keeps flagging more results: no call reads past 100000 of
// them after the first; the call fails, the session ends. Exactly 100000 are read whole.
TEST_F(Standin, AStatementsLaterResultsAreNotReadPast100000) {
  // Value-initialized entries have no error and no rows, so each is a plain count. One list is
  // exactly at the limit and the other is one past it, which pins the boundary from both sides.
  const std::vector<standin::FollowingResult> endless(100001);
  const std::vector<standin::FollowingResult> most(100000);
  for (const char *call : {"execute", "executemany", "results"}) {
    SCOPED_TRACE(call);
    standin::reset();
    standin::Statement flagged, edge;
    flagged.following = endless;
    edge.following = most;
    // The order matters: the chunk first expects the run at the limit to succeed, and only the
    // second run may end the session. After that, nothing else on the connection could succeed.
    standin::script().statements.push_back(edge);
    standin::script().statements.push_back(flagged);
    // Selects the method inside the chunk. The results() loop has no place for a nil and a
    // message, so its failure is raised and pcall gives false; the other two return nil and the
    // text, so pcall gives true first.
    set_string("CALL", call);
    expect_chunk(R"lua(
      local endless = 'Ostrel: Session dropped after more than 100000 results of one statement;' ..
                      ' close the connection'
      local abandoned = 'Ostrel: Session dropped with an answer left unread; close the connection'
      local conn = connect()
      local st = assert(conn:prepare('CALL p(?)'))
      local function run()
        if CALL == 'execute' then return st:execute(1) end
        if CALL == 'executemany' then return st:executemany({ { 1 } }) end
        local last
        for _, result in st:results(1) do last = result end
        return last
      end
      eq(run(), 0, 'the last of 100000 later results')
      local ok, res, err = pcall(run)
      if CALL == 'results' then
        eq(ok, false, 'results raises')
        eq(res, endless, 'message')
      else
        eq(res, nil, 'result')
        eq(err, endless, 'message')
      end
      eq(st:getlasterror(), 2027, 'code')
      eq(select(2, conn:execute('SELECT 1')), abandoned, 'the next statement')
      st:close()
      conn:close()
    )lua");
  }
}

// A statement's rows arrive as the cursor of conn:execute gives them: counts past 2^32 and at
// 2^53, type codes no server sends, NULLs, and values longer than the first buffer, which are
// fetched again whole.
TEST_F(Standin, StatementResultsArriveWhole) {
  standin::Statement update;
  update.affected_rows = std::uint64_t{1} << 53;
  standin::Statement select;
  // The note column reports a width of 2^32 - 1, which is no sensible size for a buffer. The
  // 1000-byte value in the first row is there to exceed the first buffer.
  select.columns = {{"id", 3, 11}, {"future", 300, 7}, {"note", 252, 4294967295}};
  const std::string long_value(1000, 'v');
  // The length is given for "a\0b" because the string would otherwise end at the zero byte. The
  // last row has NULL beside an empty string, and the two must stay distinct: nil and ''. It is
  // fetched into a table, since as plain values its leading nil would look like the end.
  select.rows = {{std::string("1"), std::string("x"), long_value},
                 {std::string("2"), std::nullopt, std::string("a\0b", 3)},
                 {std::nullopt, std::string(""), std::nullopt}};
  standin::script().statements = {update, select};
  set_string("LONG", long_value);
  expect_chunk(R"lua(
    local conn = connect()
    local st = assert(conn:prepare('UPDATE t SET a = ?'))
    eq(st:execute('x'), 2^53, 'affected rows')
    st:close()
    st = assert(conn:prepare('SELECT * FROM t'))
    local cur = assert(st:execute())
    eq(cur:numrows(), 3, 'numrows')
    eq(cur:getcoltypes()[2], 'undefined(7)', 'a type code no server sends')
    eq(cur:getcolnames()[3], 'note', 'name')
    local id, future, note = cur:fetch()
    eq(id, '1', 'id') eq(future, 'x', 'future') eq(note, LONG, 'a long value')
    local row = cur:fetch({}, 'na')
    eq(row.future, nil, 'NULL') eq(row[3], 'a\0b', 'zero byte')
    row = cur:fetch({}, 'a')
    eq(row.id, nil, 'NULL') eq(row.future, '', 'empty') eq(row.note, nil, 'NULL')
    eq(cur:fetch(), nil, 'the end')
    st:close()
    eq(open_statements(), 0, 'statements after close')
    eq(cur:fetch(), nil, 'the cursor outlives its statement')
    cur:close()
    conn:close()
  )lua");
}

// Every scripted failure path above, and a normal session, under an allocator that fails at
// the Nth allocation, for every N until the chunk completes: each run ends in success or
// Lua's memory error, and once the state is closed no client handle or result is left.
TEST(StandinOutOfMemory, FailurePathsReleaseEverythingAtEveryFailurePoint) {
  struct Scenario {
    const char *name;
    // A plain function pointer, so the lambdas below cannot capture anything. Each one builds its
    // script from nothing, because sweep() calls it again for each failure point.
    void (*setup)();
    const char *chunk;
  };
  const Scenario scenarios[] = {
      {"connect refused with a long text",
       [] { standin::script().connect_error = long_client_text(); },
       "local conn, err = ostrel.mysql():connect('db')\n"
       "assert(conn == nil and #err == #'Ostrel: Error connecting to database. MySQL: ' + 99)"},
      {"result that cannot be stored",
       [] {
         standin::Statement statement;
         statement.columns = {{"a", 3, 11}};
         statement.store_error = "Lost connection to server during query";
         standin::script().statements.push_back(statement);
       },
       "local conn = connect()\n"
       "assert(conn:execute('SELECT a') == nil)\n"
       "conn:close()"},
      {"following result failing after a stored one",
       [] {
         standin::Statement call;
         call.columns = {{"first", 3, 11}};
         call.rows = {{std::string("42")}};
         // The first extra result is read without trouble and the second fails, so the failure
         // comes while the first result of the call is held and has to be freed.
         call.following = {{"", true}, {"Query execution was interrupted"}};
         standin::script().statements.push_back(call);
       },
       "local conn = connect()\n"
       "assert(conn:execute('CALL p()') == nil)\n"
       "conn:close()"},
      {"a session: rows in every mode, metadata, a refused commit",
       [] {
         standin::Statement select;
         select.columns = {{"id", 3, 11}, {"name", 253, 40}, {"note", 252, 4294967295}};
         // Four rows, one for each way of fetching: as values, by number, by name and by both. The
         // chunk is an ordinary string literal, so its zero byte is written with two backslashes,
         // for Lua to decode.
         select.rows = {{std::string("1"), std::string("one"), std::nullopt},
                        {std::string("2"), std::string("two"), std::string("x\0y", 3)},
                        {std::string("3"), std::string("three"), std::nullopt},
                        {std::string("4"), std::string("four"), std::string("")}};
         select.following = {{"", true}, {}};
         standin::script().statements.push_back(select);
         standin::script().commit_error = "Deadlock found when trying to get lock";
       },
       "local conn = connect()\n"
       "local cur = assert(conn:execute('CALL p()'))\n"
       "assert(cur:getcoltypes()[3] == 'binary(4294967295)' and cur:getcolnames()[2] == 'name')\n"
       "assert(cur:fetch() == '1')\n"
       "assert(cur:fetch({}, 'n')[3] == 'x\\0y')\n"
       "assert(cur:fetch({}, 'a').name == 'three')\n"
       "assert(cur:fetch({}, 'na').note == '')\n"
       "assert(cur:fetch() == nil)\n"
       "assert(conn:commit() == nil)\n"
       "cur:close()\n"
       "conn:close()"},
      {"a stream whose later result cannot be stored",
       [] {
         standin::Statement call;
         call.columns = {{"first", 3, 11}};
         // The second row is a single NULL. Fetched as values it gives exactly one nil, while the
         // failure at the end gives nil and a text, so the chunk counts the values with
         // select('#') to tell the row from the end.
         call.rows = {{std::string("42")}, {std::nullopt}};
         call.following = {{"", true, true}};
         standin::script().statements.push_back(call);
       },
       "local conn = connect()\n"
       "local cur = assert(conn:stream('CALL p()'))\n"
       "assert(cur:fetch({}, 'a').first == '42')\n"
       "assert(select('#', cur:fetch()) == 1 and cur:numrows() == 2)\n"
       "local none, failure = cur:fetch()\n"
       "assert(none == nil and failure:find('could not be stored', 1, true))\n"
       "cur:close()\n"
       "conn:close()"},
      {"too many columns for values",
       [] {
         standin::Statement wide;
         // The pcall in this chunk catches a memory error as well as the column error, so that
         // step passes for both.
         for (int i = 0; i < 9000; ++i) wide.columns.push_back({"c" + std::to_string(i), 253, 1});
         wide.rows = {standin::Row(wide.columns.size(), std::string("v"))};
         standin::script().statements.push_back(wide);
       },
       "local conn = connect()\n"
       "local cur = conn:execute('SELECT wide')\n"
       "assert(not pcall(cur.fetch, cur))\n"
       "assert(#cur:fetch({}) == 9000)\n"
       "cur:close()\n"
       "conn:close()"},
      {"a statement: values fetched again whole, a result it cannot store",
       [] {
         standin::Statement select;
         select.columns = {{"id", 3, 11}, {"note", 252, 4294967295}};
         // The 300-byte note takes the path where a value is fetched again. In the second row the
         // id is NULL, so the chunk counts two values instead of testing the first.
         select.rows = {{std::string("1"), std::string(300, 'n')}, {std::nullopt, std::string("")}};
         standin::Statement broken;
         broken.columns = {{"a", 3, 11}};
         broken.store_error = "Lost connection to server during query";
         // The second execution fails while the cursor of the first is still open, so the cursor's
         // result and the failed execution both have to be released, whichever step runs out of
         // memory.
         standin::script().statements = {select, broken};
       },
       "local conn = connect()\n"
       "local st = assert(conn:prepare('SELECT id, note FROM t WHERE id > ?'))\n"
       "local cur = assert(st:execute(0))\n"
       "assert(cur:fetch({}, 'a').note == ('n'):rep(300))\n"
       "assert(select('#', cur:fetch()) == 2)\n"
       "assert(cur:getcoltypes()[2] == 'binary(4294967295)')\n"
       "assert(st:execute(1) == nil)\n"
       "cur:close()\n"
       "st:close()\n"
       "conn:close()"},
  };
  for (const Scenario &scenario : scenarios) sweep(scenario.name, scenario.setup, scenario.chunk);
}

TEST(StandinOutOfMemory, AConnectionClosedUnderItsCursorReleasesItsHandle) {
  sweep("a connection closed under its cursor",
        [] {
          // The row is fetched after conn:close() has returned true, so the result must stay
          // usable without the connection object. The sweep then checks that the client handle is
          // released in the end, also when the chunk stops between the two closes.
          standin::Statement select;
          select.columns = {{"a", 3, 11}};
          select.rows = {{std::string("1")}};
          standin::script().statements.push_back(select);
        },
        "local conn = connect()\n"
        "local cur = conn:execute('SELECT a')\n"
        "assert(conn:close() == true)\n"
        "assert(cur:fetch() == '1')\n"
        "cur:close()");
}

}  // namespace

namespace {

// The stand-in offers no non-blocking interface (as MySQL's library does not): async = true is
// an argument error that says so, before anything is made, and the rest works as ever.
TEST_F(Standin, AsyncIsRefusedWithoutTheNonBlockingInterface) {
  // The second set of options has no waiter either, yet the message must be about async, so that
  // check comes first. Called through pcall the function has no name, hence the '?', and the
  // options are argument 2 because env is argument 1. The handle count shows that the refusal came
  // before a client handle was left open.
  expect_chunk(R"lua(
    local env = ostrel.mysql()
    for _, options in ipairs({
      { database = 'db', async = true, waiter = print },
      { database = 'db', async = true },
    }) do
      local ok, err = pcall(env.connect, env, options)
      eq(ok, false, 'connect')
      eq(err, "bad argument #2 to '?' (option 'async': the linked client library has no " ..
              "non-blocking interface)", 'message')
    end
    eq(open_handles(), 0, 'handles')
    local conn = assert(env:connect({ database = 'db', async = false }))
    eq(conn:execute('DO 1'), 0, 'execute')
    eq(conn:close(), true, 'close')
  )lua");
}

}  // namespace
