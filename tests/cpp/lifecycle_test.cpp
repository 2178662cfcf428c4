// SPDX-License-Identifier: MIT
// Collection order: an environment, a connection and a cursor dropped or closed in every order
// (and a statement, its cursor and its connection likewise), or left open when the state is
// closed, release every client handle, statement and result (the sanitizer reports any leak or
// double release) and end the server session.
#include <gtest/gtest.h>
#include <mysql.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lua_host.h"

using ostrel_test::FailingAllocator;
using ostrel_test::new_state;
using ostrel_test::run;
using ostrel_test::setting;

namespace {

// A plain client session as the monitoring user, which sees the test user's sessions.
class Monitor {
 public:
  Monitor() : client_(mysql_init(nullptr)) {}
  ~Monitor() { mysql_close(client_); }
  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  bool connect(std::string *error) {
    const std::string host = setting("HOST", "127.0.0.1");
    const std::string user = setting("MONITOR_USER");
    const std::string password = setting("MONITOR_PASSWORD");
    const std::string database = setting("DATABASE", "ostrel_test");
    const unsigned int port = static_cast<unsigned int>(std::atoi(setting("PORT", "3306").c_str()));
    if (mysql_real_connect(client_, host.c_str(), user.c_str(), password.c_str(),
                           database.c_str(), port, nullptr, 0) == nullptr) {
      *error = mysql_error(client_);
      return false;
    }
    return true;
  }

  // The test user's sessions, or -1 when the query fails.
  long sessions() {
    const std::string user = setting("USER", "ostrel");
    std::vector<char> quoted(2 * user.size() + 1);
    mysql_real_escape_string(client_, quoted.data(), user.data(), user.size());
    const std::string sql =
        std::string("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '") +
        quoted.data() + "'";
    if (mysql_real_query(client_, sql.data(), sql.size()) != 0) return -1;
    MYSQL_RES *result = mysql_store_result(client_);
    if (result == nullptr) return -1;
    MYSQL_ROW row = mysql_fetch_row(result);
    long count = row != nullptr && row[0] != nullptr ? std::atol(row[0]) : -1;
    mysql_free_result(result);
    return count;
  }

  // The count once it is at most limit; the server ends a closed session asynchronously, so
  // this waits up to about two seconds, then returns what it last saw.
  long settled_sessions(long limit) {
    long count = sessions();
    for (int i = 0; i < 100 && count > limit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      count = sessions();
    }
    return count;
  }

 private:
  MYSQL *client_;
};

// Makes the three objects as globals; the cursor has its column tables built and one row
// taken, so every reference field of it is in use.
const char setup_chunk[] = R"lua(
  local ostrel = require "ostrelmysql"
  local s = SETTINGS
  env = ostrel.mysql()
  conn = assert(env:connect(s.database, s.user, s.password, s.host, tonumber(s.port)))
  cur = assert(conn:execute("SELECT 1 AS a UNION SELECT 2"))
  assert(cur:getcolnames()[1] == "a")
  assert(cur:fetch({}, "a").a == "1")

  local function is_open(obj)
    return obj ~= nil and not tostring(obj):find("(closed)", 1, true)
  end
  -- Uses whatever is still reachable and open.
  function use_the_rest()
    if is_open(cur) then assert(cur:numrows() == 2) end
    if is_open(conn) then assert(conn:execute("SELECT 1")):close() end
    if is_open(env) then assert(type(env.connect) == "function") end
  end
)lua";

// The same three objects with a streamed cursor whose rows are still coming: while it is open
// the connection refuses statements; closing the connection closes it.
const char stream_setup_chunk[] = R"lua(
  local ostrel = require "ostrelmysql"
  local s = SETTINGS
  env = ostrel.mysql()
  conn = assert(env:connect(s.database, s.user, s.password, s.host, tonumber(s.port)))
  cur = assert(conn:stream("SELECT seq AS a FROM seq_1_to_20000"))
  assert(cur:getcolnames()[1] == "a")
  assert(cur:fetch({}, "a").a == "1")

  local function is_open(obj)
    return obj ~= nil and not tostring(obj):find("(closed)", 1, true)
  end
  function use_the_rest()
    if is_open(cur) then assert(cur:fetch() ~= nil) end
    if is_open(conn) then
      local other, err = conn:execute("SELECT 1")
      if is_open(cur) then
        assert(other == nil and err:find("busy with a streamed result", 1, true), err)
      else
        assert(other, err):close()
      end
    end
    if is_open(env) then assert(type(env.connect) == "function") end
  end
)lua";

enum class Action { drop, close };

struct Scenario {
  const char *name;
  Action action;
  std::array<const char *, 3> order;  // the objects, in the order the action reaches them
  int steps;                          // how many of them it reaches; the rest stay as they are
};

// Names the case in test output instead of its bytes.
void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

std::string step_chunk(Action action, const char *object) {
  std::string chunk = action == Action::drop ? std::string(object) + " = nil\n"
                                             : std::string("assert(") + object + ":close())\n";
  return chunk + "collectgarbage() collectgarbage()\nuse_the_rest()\n";
}

// A streamed cursor is closed with its connection: its own close then answers false.
std::string stream_step_chunk(Action action, const char *object) {
  std::string chunk = action == Action::drop ? std::string(object) + " = nil\n"
                                             : std::string("local closed = ") + object +
                                                   ":close()\nassert(closed or '" + object +
                                                   "' == 'cur')\n";
  return chunk + "collectgarbage() collectgarbage()\nuse_the_rest()\n";
}

// Whether the connection's session should still be on the server after the scenario's steps:
// the connection ends when closed, or when dropped and no open cursor holds it.
bool session_expected(const Scenario &scenario) {
  bool conn_gone = false;
  bool cur_gone = false;
  for (int i = 0; i < scenario.steps; ++i) {
    const std::string object = scenario.order[i];
    if (object == "conn") conn_gone = true;
    if (object == "cur") cur_gone = true;
  }
  if (scenario.action == Action::close) return !conn_gone;
  return !(conn_gone && cur_gone);
}

class Lifecycle : public ::testing::TestWithParam<Scenario> {};
class StreamLifecycle : public ::testing::TestWithParam<Scenario> {};

// Runs the scenario's steps after setup, each step's chunk made by step; checks the session is
// there or gone as expected says, and gone once the state is closed.
void check_scenario(const Scenario &scenario, const char *setup,
                    std::string (*step)(Action, const char *),
                    bool (*expected)(const Scenario &) = session_expected) {
  Monitor monitor;
  std::string error;
  ASSERT_TRUE(monitor.connect(&error)) << error;
  const long baseline = monitor.sessions();
  ASSERT_GE(baseline, 0);

  FailingAllocator fa;
  lua_State *L = new_state(&fa);
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(run(L, setup, &error), 0) << error;
  EXPECT_EQ(monitor.sessions(), baseline + 1);

  for (int i = 0; i < scenario.steps; ++i) {
    ASSERT_EQ(run(L, step(scenario.action, scenario.order[i]), &error), 0)
        << "at " << scenario.order[i] << ": " << error;
  }
  const long live = expected(scenario) ? 1 : 0;
  EXPECT_EQ(monitor.settled_sessions(baseline + live), baseline + live);

  lua_close(L);  // finalises whatever is left, in the collector's order
  EXPECT_EQ(monitor.settled_sessions(baseline), baseline);
}

TEST_P(Lifecycle, ReleasesEverythingAndEndsTheSession) {
  check_scenario(GetParam(), setup_chunk, step_chunk);
}

TEST_P(StreamLifecycle, ReleasesEverythingAndEndsTheSession) {
  check_scenario(GetParam(), stream_setup_chunk, stream_step_chunk);
}

constexpr std::array<const char *, 3> cur_conn_env{"cur", "conn", "env"};
constexpr std::array<const char *, 3> cur_env_conn{"cur", "env", "conn"};
constexpr std::array<const char *, 3> conn_cur_env{"conn", "cur", "env"};
constexpr std::array<const char *, 3> conn_env_cur{"conn", "env", "cur"};
constexpr std::array<const char *, 3> env_cur_conn{"env", "cur", "conn"};
constexpr std::array<const char *, 3> env_conn_cur{"env", "conn", "cur"};

const Scenario scenarios[] = {
    {"AllOpenAtStateClose", Action::drop, cur_conn_env, 0},
    {"DropCurConnEnv", Action::drop, cur_conn_env, 3},
    {"DropCurEnvConn", Action::drop, cur_env_conn, 3},
    {"DropConnCurEnv", Action::drop, conn_cur_env, 3},
    {"DropConnEnvCur", Action::drop, conn_env_cur, 3},
    {"DropEnvCurConn", Action::drop, env_cur_conn, 3},
    {"DropEnvConnCur", Action::drop, env_conn_cur, 3},
    {"DropConnAndEnvKeepCurOpen", Action::drop, conn_env_cur, 2},
    {"DropEnvKeepConnAndCurOpen", Action::drop, env_conn_cur, 1},
    {"CloseCurConnEnv", Action::close, cur_conn_env, 3},
    {"CloseCurEnvConn", Action::close, cur_env_conn, 3},
    {"CloseConnCurEnv", Action::close, conn_cur_env, 3},
    {"CloseConnEnvCur", Action::close, conn_env_cur, 3},
    {"CloseEnvCurConn", Action::close, env_cur_conn, 3},
    {"CloseEnvConnCur", Action::close, env_conn_cur, 3},
    {"CloseConnKeepCurOpen", Action::close, conn_cur_env, 1},
    {"CloseEnvKeepConnAndCurOpen", Action::close, env_conn_cur, 1},
};

INSTANTIATE_TEST_SUITE_P(Orders, Lifecycle, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Orders, StreamLifecycle, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });

// The same for a statement, its cursor and its connection: the statement holds its connection,
// and so does the cursor, which holds nothing of the statement.
const char statement_setup_chunk[] = R"lua(
  local ostrel = require "ostrelmysql"
  local s = SETTINGS
  env = ostrel.mysql()
  conn = assert(env:connect(s.database, s.user, s.password, s.host, tonumber(s.port)))
  st = assert(conn:prepare("SELECT ? AS a UNION SELECT 2"))
  cur = assert(st:execute(1))
  assert(cur:getcolnames()[1] == "a")
  assert(cur:fetch({}, "a").a == "1")

  local function is_open(obj)
    return obj ~= nil and not tostring(obj):find("(closed)", 1, true)
  end
  -- Uses whatever is still reachable and open.
  function use_the_rest()
    if is_open(cur) then assert(cur:numrows() == 2) end
    if is_open(st) then
      local ok, res = pcall(st.execute, st, 5)
      if ok then
        assert(res:fetch() == "5")
        res:close()
      else
        assert(res:find("the statement cannot run: its connection was closed", 1, true), res)
      end
    end
    if is_open(conn) then assert(conn:execute("SELECT 1")):close() end
  end
)lua";

// Whether the connection's session should still be on the server: it ends when closed, or when
// dropped and neither the statement nor the cursor holds it any more.
bool statement_session_expected(const Scenario &scenario) {
  bool conn_gone = false, st_gone = false, cur_gone = false;
  for (int i = 0; i < scenario.steps; ++i) {
    const std::string object = scenario.order[i];
    conn_gone = conn_gone || object == "conn";
    st_gone = st_gone || object == "st";
    cur_gone = cur_gone || object == "cur";
  }
  if (scenario.action == Action::close) return !conn_gone;
  return !(conn_gone && st_gone && cur_gone);
}

class StatementLifecycle : public ::testing::TestWithParam<Scenario> {};

TEST_P(StatementLifecycle, ReleasesEverythingAndEndsTheSession) {
  check_scenario(GetParam(), statement_setup_chunk, step_chunk, statement_session_expected);
}

constexpr std::array<const char *, 3> st_cur_conn{"st", "cur", "conn"};
constexpr std::array<const char *, 3> st_conn_cur{"st", "conn", "cur"};
constexpr std::array<const char *, 3> cur_st_conn{"cur", "st", "conn"};
constexpr std::array<const char *, 3> cur_conn_st{"cur", "conn", "st"};
constexpr std::array<const char *, 3> conn_st_cur{"conn", "st", "cur"};
constexpr std::array<const char *, 3> conn_cur_st{"conn", "cur", "st"};

const Scenario statement_scenarios[] = {
    {"AllOpenAtStateClose", Action::drop, st_cur_conn, 0},
    {"DropStCurConn", Action::drop, st_cur_conn, 3},
    {"DropStConnCur", Action::drop, st_conn_cur, 3},
    {"DropCurStConn", Action::drop, cur_st_conn, 3},
    {"DropCurConnSt", Action::drop, cur_conn_st, 3},
    {"DropConnStCur", Action::drop, conn_st_cur, 3},
    {"DropConnCurSt", Action::drop, conn_cur_st, 3},
    {"DropConnAndStKeepCurOpen", Action::drop, conn_st_cur, 2},
    {"DropConnAndCurKeepStOpen", Action::drop, conn_cur_st, 2},
    {"CloseStCurConn", Action::close, st_cur_conn, 3},
    {"CloseStConnCur", Action::close, st_conn_cur, 3},
    {"CloseCurStConn", Action::close, cur_st_conn, 3},
    {"CloseCurConnSt", Action::close, cur_conn_st, 3},
    {"CloseConnStCur", Action::close, conn_st_cur, 3},
    {"CloseConnCurSt", Action::close, conn_cur_st, 3},
    {"CloseConnKeepStAndCurOpen", Action::close, conn_st_cur, 1},
    {"CloseStKeepConnAndCurOpen", Action::close, st_conn_cur, 1},
};

INSTANTIATE_TEST_SUITE_P(Orders, StatementLifecycle, ::testing::ValuesIn(statement_scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });

// Objects dropped all at once, never collected before the state closes, plus a second cursor
// left open on a closed connection: lua_close finalises them in whatever order it chooses.
TEST(Lifecycle, StateCloseFinalisesEverythingDroppedAndUncollected) {
  Monitor monitor;
  std::string error;
  ASSERT_TRUE(monitor.connect(&error)) << error;
  const long baseline = monitor.sessions();
  ASSERT_GE(baseline, 0);

  FailingAllocator fa;
  lua_State *L = new_state(&fa);
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(run(L, setup_chunk, &error), 0) << error;
  ASSERT_EQ(run(L, R"lua(
    collectgarbage("stop")
    local other = assert(ostrel.mysql():connect(SETTINGS.database, SETTINGS.user,
                                                SETTINGS.password, SETTINGS.host,
                                                tonumber(SETTINGS.port)))
    kept = assert(other:execute("SELECT 'kept'"))
    other:close()
    env, conn, cur = nil, nil, nil
  )lua", &error), 0) << error;
  lua_close(L);
  EXPECT_EQ(monitor.settled_sessions(baseline), baseline);
}

// Streams dropped or kept, on connections dropped or closed, never collected before the state
// closes: each stream's result must go before its handle whatever order lua_close takes.
TEST(StreamLifecycle, StateCloseFinalisesEveryStreamDroppedAndUncollected) {
  Monitor monitor;
  std::string error;
  ASSERT_TRUE(monitor.connect(&error)) << error;
  const long baseline = monitor.sessions();
  ASSERT_GE(baseline, 0);

  FailingAllocator fa;
  lua_State *L = new_state(&fa);
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(run(L, stream_setup_chunk, &error), 0) << error;
  ASSERT_EQ(run(L, R"lua(
    collectgarbage("stop")
    local function connect()
      return assert(env:connect(SETTINGS.database, SETTINGS.user, SETTINGS.password,
                                SETTINGS.host, tonumber(SETTINGS.port)))
    end
    local dropped = connect()
    assert(dropped:stream("SELECT seq FROM seq_1_to_20000"):fetch() == "1")
    local ended = connect()
    kept_ended = assert(ended:stream("SELECT 1"))
    assert(kept_ended:fetch() == "1" and kept_ended:fetch() == nil)
    kept = assert(connect():stream("SELECT seq FROM seq_1_to_20000"))
    assert(kept:fetch() == "1")
    env, conn, cur = nil, nil, nil
  )lua", &error), 0) << error;
  EXPECT_EQ(monitor.sessions(), baseline + 4);
  lua_close(L);
  EXPECT_EQ(monitor.settled_sessions(baseline), baseline);
}

}  // namespace
