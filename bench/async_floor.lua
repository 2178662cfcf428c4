-- SPDX-License-Identifier: MIT
-- What one wait on an event loop costs, without the module: N round trips of one byte to an
-- echo server (a child process) on one TCP socket, made through LuaJIT's FFI, in three forms:
--   blocking: send, recv (which finds nothing yet), poll, recv, as the client library's
--             blocking read does;
--   cqueues:  send, then the cqueues waiter of bench/waiter.lua in a coroutine of a cqueues
--             loop, then recv, as an asynchronous query does;
--   luv:      the same with the luv waiter of bench/waiter.lua on a luv loop.
-- Prints the rate and the client CPU of each (user and system time from /proc/self/stat, ticks
-- of 10 ms). System calls: `perf stat -e raw_syscalls:sys_enter` or `strace -f -c` over one run
-- of each form (`luajit bench/async_floor.lua N FORM`).
--
--   luajit bench/async_floor.lua [N [FORM]]       (needs LuaJIT, lua-cqueues and lua-luv)
local ffi = require "ffi"
local cqueues = require "cqueues"
package.path = arg[0]:match("^(.-)[^/]*$") .. "?.lua;" .. package.path
local waiter = require "waiter"

if arg[1] == "echo" then  -- the child: echoes each byte until the client goes
  local listener = require("cqueues.socket").listen("127.0.0.1", 0)
  local _, _, port = listener:localname()
  io.stdout:write(port, "\n")
  io.stdout:flush()
  local peer = listener:accept()
  peer:setmode("bn", "bn")
  while true do
    local byte = peer:read(1)
    if not byte then break end
    peer:write(byte)
    peer:flush()
  end
  os.exit(0)
end

local n = tonumber(arg[1] or "20000")
local forms = arg[2] and { arg[2] } or { "blocking", "cqueues", "luv", "blocking", "cqueues", "luv" }

ffi.cdef [[
int socket(int, int, int);
struct ostrel_sockaddr_in { unsigned short family; unsigned short port; unsigned int addr; char zero[8]; };
int connect(int, const struct ostrel_sockaddr_in *, unsigned int);
long send(int, const void *, unsigned long, int);
long recv(int, void *, unsigned long, int);
struct ostrel_pollfd { int fd; short events; short revents; };
int poll(struct ostrel_pollfd *, unsigned long, int);
int setsockopt(int, int, int, const void *, unsigned int);
int close(int);
]]
local C = ffi.C
local MSG_DONTWAIT, POLLIN = 0x40, 1

local function cpu_seconds()
  local file = assert(io.open("/proc/self/stat"))
  local text = file:read("*a")
  file:close()
  local utime, stime = text:match("%)%s+%S+" .. ("%s+%S+"):rep(10) .. "%s+(%d+)%s+(%d+)")
  return (tonumber(utime) + tonumber(stime)) / 100
end

local arg0 = arg[0]
for _, form in ipairs(forms) do
  local child = assert(io.popen("luajit " .. arg0 .. " echo"))
  local port = assert(tonumber(child:read("*l")), "the echo server gave no port")
  local fd = C.socket(2, 1, 0)  -- AF_INET, SOCK_STREAM
  local address = ffi.new("struct ostrel_sockaddr_in",
    { 2, bit.bor(bit.rshift(port, 8), bit.lshift(bit.band(port, 255), 8)), 0x0100007f })
  assert(C.connect(fd, address, ffi.sizeof(address)) == 0, "no connection to the echo server")
  C.setsockopt(fd, 6, 1, ffi.new("int[1]", 1), 4)  -- TCP_NODELAY
  local buffer, watched = ffi.new("char[16]"), ffi.new("struct ostrel_pollfd[1]")
  local loop = form ~= "blocking" and waiter[form]()
  local function run()
    local started, cpu = cqueues.monotime(), cpu_seconds()
    for _ = 1, n do
      assert(C.send(fd, "x", 1, MSG_DONTWAIT) == 1)
      if form == "blocking" then
        if C.recv(fd, buffer, 16, MSG_DONTWAIT) < 0 then
          watched[0].fd, watched[0].events = fd, POLLIN
          C.poll(watched, 1, -1)
          assert(C.recv(fd, buffer, 16, MSG_DONTWAIT) == 1)
        end
      else
        loop.wait(fd, "r", nil)
        assert(C.recv(fd, buffer, 16, MSG_DONTWAIT) == 1)
      end
    end
    local wall, used = cqueues.monotime() - started, cpu_seconds() - cpu
    if loop then loop.cancel(fd) end  -- as a connection's close does, inside its coroutine
    print(("%-9s %9.0f round trips/s %8.2f µs CPU each"):format(form, n / wall, used / n * 1e6))
  end
  if form == "blocking" then
    run()
  else
    loop.spawn(run)
    loop.run()
  end
  C.close(fd)
  child:close()
end
