-- SPDX-License-Identifier: MIT
-- What one wait on a cqueues loop costs, without the module: N round trips of one byte to an
-- echo server (a child process) on one TCP socket, made through LuaJIT's FFI, in two forms:
--   blocking: send, recv (which finds nothing yet), poll, recv, as the client library's
--             blocking read does;
--   cqueues:  send, then the waiter of bench/async.lua in a coroutine of a cqueues loop, then
--             recv, as an asynchronous query does.
-- Prints the rate and the client CPU of each (user and system time from /proc/self/stat, ticks
-- of 10 ms). System calls: `perf stat -e raw_syscalls:sys_enter` or `strace -f -c` over one run
-- of each form (`luajit bench/async_floor.lua N FORM`).
--
--   luajit bench/async_floor.lua [N [FORM]]       (needs LuaJIT and lua-cqueues)
local ffi = require "ffi"
local cqueues = require "cqueues"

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
local forms = arg[2] and { arg[2] } or { "blocking", "cqueues", "blocking", "cqueues" }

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

local function wait(fd, events, timeout)  -- the waiter of bench/async.lua
  local pollable = { pollfd = fd, events = events }
  if cqueues.poll(pollable, timeout) ~= pollable then return "timeout" end
  return events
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
        wait(fd, "r", nil)
        assert(C.recv(fd, buffer, 16, MSG_DONTWAIT) == 1)
      end
    end
    local wall, used = cqueues.monotime() - started, cpu_seconds() - cpu
    print(("%-9s %9.0f round trips/s %8.2f µs CPU each"):format(form, n / wall, used / n * 1e6))
  end
  if form == "blocking" then
    run()
  else
    local loop = cqueues.new()
    loop:wrap(run)
    assert(loop:loop())
  end
  C.close(fd)
  child:close()
end
