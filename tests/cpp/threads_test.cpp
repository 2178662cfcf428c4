// SPDX-License-Identifier: MIT
// Threads: eight threads, each with its own Lua state that loads the module, connect at once
// (released together from a barrier, so the client library's first initialisation in this
// process races too) and then run statements side by side, each checking every result. The
// sanitizer reports any crash, bad access or leak; each thread reports what went wrong.
#include <gtest/gtest.h>
#include <mysql.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lua_host.h"

using ostrel_test::FailingAllocator;
using ostrel_test::new_state;
using ostrel_test::run;

namespace {

constexpr int thread_count = 8;

// Releases every waiting thread once `count` of them wait.
class Barrier {
 public:
  explicit Barrier(int count) : waiting_for_(count) {}

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_for_ == 0) {
      released_.notify_all();
      return;
    }
    released_.wait(lock, [this] { return waiting_for_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int waiting_for_;
};

// Runs in one state; WORKER is the thread's number. Each thread writes and reads its own
// temporary table, so a result that reached the wrong state or the wrong session shows.
const char connect_chunk[] = R"lua(
local S = SETTINGS
env = require('ostrelmysql').mysql()
conn = assert(env:connect(S.database, S.user, S.password, S.host, tonumber(S.port)))
)lua";

const char work_chunk[] = R"lua(
local function check(got, want, what)
  if got ~= want then
    error(string.format('worker %d: %s: got %s, want %s', WORKER, what, tostring(got), tostring(want)), 2)
  end
end
check(conn:execute('CREATE TEMPORARY TABLE threads_t (id INT PRIMARY KEY, worker INT, label VARCHAR(40))'), 0, 'create')
for round = 1, 50 do
  local label = conn:escape(string.format("worker %d's row %d", WORKER, round))
  check(conn:execute(string.format("INSERT INTO threads_t VALUES (%d, %d, '%s')", round, WORKER, label)),
        1, 'insert')
  local cur = assert(conn:execute('SELECT COUNT(*), MIN(worker), MAX(worker), SUM(id) FROM threads_t'))
  local count, low, high, sum = cur:fetch()
  cur:close()
  check(count, tostring(round), 'rows')
  check(low, tostring(WORKER), 'lowest worker')
  check(high, tostring(WORKER), 'highest worker')
  check(sum, tostring(round * (round + 1) / 2), 'sum of ids')
end
local cur = assert(conn:execute('SELECT id, label FROM threads_t ORDER BY id'))
check(cur:numrows(), 50, 'numrows')
local row, n = cur:fetch({}, 'a'), 0
while row do
  n = n + 1
  check(row.id, tostring(n), 'id')
  check(row.label, string.format("worker %d's row %d", WORKER, n), 'label')
  row = cur:fetch(row, 'a')
end
check(n, 50, 'rows read')
check(cur:getcolnames()[2], 'label', 'column name')
cur:close()
check(conn:execute('UPDATE threads_t SET worker = worker + 100'), 50, 'affected rows')
check(conn:close(), true, 'close')
check(env:close(), true, 'close')
)lua";

TEST(Threads, EightStatesConnectAtOnceAndQueryConcurrently) {
  Barrier start(thread_count);
  std::vector<std::string> failures(thread_count);
  std::vector<std::thread> threads;
  for (int worker = 0; worker < thread_count; ++worker) {
    threads.emplace_back([worker, &start, &failures] {
      FailingAllocator fa;
      lua_State *L = new_state(&fa);
      if (L == nullptr) {
        failures[worker] = "no Lua state";
        start.arrive_and_wait();
        return;
      }
      lua_pushinteger(L, worker);
      lua_setglobal(L, "WORKER");
      std::string error;
      start.arrive_and_wait();
      if (run(L, connect_chunk, &error) != 0 || run(L, work_chunk, &error) != 0)
        failures[worker] = error;
      lua_close(L);
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int worker = 0; worker < thread_count; ++worker)
    EXPECT_EQ(failures[worker], "") << "worker " << worker;
}

// The client library's first initialisation, raced by bare mysql_init calls of eight threads
// (this test runs in a process of its own, so these are the process's first calls).
TEST(Threads, FirstClientHandlesMadeAtOnce) {
  Barrier start(thread_count);
  std::vector<int> made(thread_count, 0);  // not vector<bool>: its bits share words
  std::vector<std::thread> threads;
  for (int worker = 0; worker < thread_count; ++worker) {
    threads.emplace_back([worker, &start, &made] {
      start.arrive_and_wait();
      MYSQL *client = mysql_init(nullptr);
      made[worker] = client != nullptr ? 1 : 0;
      mysql_close(client);
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int worker = 0; worker < thread_count; ++worker) EXPECT_EQ(made[worker], 1) << "worker " << worker;
}

}  // namespace
