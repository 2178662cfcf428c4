-- SPDX-License-Identifier: MIT
-- The benchmark's charts, for bench/report.lua --charts DIR: one gnuplot script per chart,
-- its data inline (so the script alone redraws it), rendered as SVG beside it when gnuplot is
-- installed (Debian: apt-get install gnuplot-nox). Runs under Lua 5.1 or LuaJIT.
--   ratios-HOST.svg  each workload's module/floor and module/limit wall-time ratio
--   memory.svg       the module's peak memory against the row count, stored and streamed
--   async-HOST.svg   queries/s against coroutines in flight, asynchronous and blocking
local charts = {}

local header = [[
set terminal svg size %d,%d dynamic noenhanced font 'sans,12' background rgb 'white'
set output '%s'
set title "%s"
set grid ytics
]]

local function number(x)
  if x == nil or x ~= x then return "NaN" end
  return string.format("%.4f", x)
end

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  return keys
end

local function ratios_script(host, list)
  local out = { header:format(760, 400, "ratios-" .. host .. ".svg",
    host .. ": the module's wall time over the floor's and over the Lua limit's (medians)") }
  out[#out + 1] = [[
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set ylabel 'ratio (1 = the same time)'
set yrange [0:*]
set key top right
$data << EOD
work "module/floor" "module/limit"
]]
  for _, r in ipairs(list) do
    out[#out + 1] = string.format("%s %s %s\n", r.workload, number(r.floor), number(r.limit))
  end
  out[#out + 1] = [[
EOD
plot $data using 2:xtic(1) title columnheader(2) lc rgb '#4477aa', \
     '' using 3 title columnheader(3) lc rgb '#ee7733', \
     1 with lines dt 2 lc rgb 'black' notitle
]]
  return table.concat(out)
end

local function memory_script(points)
  local series = {}
  for _, p in ipairs(points) do
    local name = p.host .. " " .. p.way
    series[name] = series[name] or {}
    table.insert(series[name], p)
  end
  local out = { header:format(760, 420, "memory.svg",
    "The module's peak memory (RSS) against the rows read, stored and streamed") }
  out[#out + 1] = [[
set logscale xy
set xlabel 'rows in the result'
set ylabel 'peak RSS, MiB'
set format x '%.0s%c'
set key top left
]]
  local plots = {}
  for i, name in ipairs(sorted_keys(series)) do
    local list = series[name]
    table.sort(list, function(a, b) return a.rows < b.rows end)
    out[#out + 1] = string.format("$s%d << EOD\n", i)
    for _, p in ipairs(list) do out[#out + 1] = string.format("%d %s\n", p.rows, number(p.mib)) end
    out[#out + 1] = "EOD\n"
    local dash = name:match("streamed$") and "dt 2" or "dt 1"
    local color = name:match("^luajit") and "#ee7733" or "#4477aa"
    plots[#plots + 1] = string.format("$s%d using 1:2 with linespoints lw 2 pt 7 %s lc rgb '%s' title '%s'",
                                      i, dash, color, name)
  end
  out[#out + 1] = "plot " .. table.concat(plots, ", \\\n     ") .. "\n"
  return table.concat(out)
end

local function async_script(host, lines)
  local forms, order = {}, {}
  for _, a in ipairs(lines) do
    if not forms[a.form] then
      forms[a.form] = {}
      order[#order + 1] = a.form
    end
    table.insert(forms[a.form], a)
  end
  local out = { header:format(760, 420, "async-" .. host .. ".svg",
    host .. ": one-row queries/s against queries in flight, asynchronous and blocking") }
  out[#out + 1] = [[
set logscale x 2
set xlabel 'coroutines in flight (asynchronous) / connections in turn (blocking)'
set ylabel 'queries/s'
set yrange [0:*]
set key center right
]]
  local colors = { "#4477aa", "#ee7733", "#228833", "#aa3377" }
  local plots, xtics = {}, {}
  for i, form in ipairs(order) do
    local list = forms[form]
    table.sort(list, function(a, b) return a.c < b.c end)
    out[#out + 1] = string.format("$f%d << EOD\n", i)
    for _, a in ipairs(list) do
      out[#out + 1] = string.format("%d %s %s\n", a.c, number(a.blocking), number(a.async))
      xtics[a.c] = true
    end
    out[#out + 1] = "EOD\n"
    local color = colors[(i - 1) % #colors + 1]
    plots[#plots + 1] = string.format("$f%d using 1:3 with linespoints lw 2 pt 7 lc rgb '%s' title '%s async'",
                                      i, color, form)
    plots[#plots + 1] = string.format("$f%d using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '%s' title '%s blocking'",
                                      i, color, form)
  end
  local tics = {}
  for _, c in ipairs(sorted_keys(xtics)) do tics[#tics + 1] = tostring(c) end
  out[#out + 1] = "set xtics (" .. table.concat(tics, ", ") .. ")\n"
  out[#out + 1] = string.format("set xrange [%g:%g]\n", tonumber(tics[1]) / 1.5, tonumber(tics[#tics]) * 1.5)
  out[#out + 1] = "plot " .. table.concat(plots, ", \\\n     ") .. "\n"
  return table.concat(out)
end

local function quoted(path) return "'" .. path:gsub("'", "'\\''") .. "'" end

local function succeeded(status) return status == 0 or status == true end

-- Writes the scripts of the charts data holds into dir, renders them when gnuplot is there;
-- returns lines saying what it did.
function charts.write(dir, data)
  local said, scripts = {}, {}
  assert(succeeded(os.execute("mkdir -p " .. quoted(dir))), "bench: cannot make " .. dir)
  for _, host in ipairs(sorted_keys(data.ratios)) do
    scripts["ratios-" .. host] = ratios_script(host, data.ratios[host])
  end
  if #data.memory > 0 then scripts.memory = memory_script(data.memory) end
  local by_host = {}
  for _, a in ipairs(data.async) do
    by_host[a.host] = by_host[a.host] or {}
    table.insert(by_host[a.host], a)
  end
  for _, host in ipairs(sorted_keys(by_host)) do scripts["async-" .. host] = async_script(host, by_host[host]) end

  local names = sorted_keys(scripts)
  for _, name in ipairs(names) do
    local file = assert(io.open(dir .. "/" .. name .. ".gp", "w"))
    file:write(scripts[name])
    file:close()
  end
  if #names == 0 then
    said[#said + 1] = "no data for a chart"
  elseif succeeded(os.execute("command -v gnuplot >/dev/null 2>&1")) then
    for _, name in ipairs(names) do
      local status = os.execute("cd " .. quoted(dir) .. " && gnuplot " .. quoted(name .. ".gp"))
      assert(succeeded(status), "bench: gnuplot failed on " .. dir .. "/" .. name .. ".gp")
      said[#said + 1] = "chart " .. dir .. "/" .. name .. ".svg"
    end
  else
    said[#said + 1] = "gnuplot not found: the charts' scripts are in " .. dir ..
      " (apt-get install gnuplot-nox, then gnuplot NAME.gp there)"
  end
  return said
end

return charts
