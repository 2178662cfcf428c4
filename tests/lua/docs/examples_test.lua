-- Every Lua block of README.md and docs/*.md, run against the test server, so that an example
-- in the documents cannot go wrong unnoticed. A page's blocks run one at a time, each as a chunk
-- of its own after the page's setup block; the comment line just above a block's opening fence
-- says how it runs:
--   <!-- setup -->               the page's setup: runs alone, then before every other block
--   <!-- continued -->           runs together with the block before it, as one chunk
--   <!-- lua5.4 -->              runs only under Lua 5.4 and later (pending under the others)
--   <!-- not runnable: why -->   never runs: listed as pending, with the reason
-- A block that requires a module not installed here (cqueues, luv) is pending too. A chunk
-- fails on an error; what it prints is shown with the failure. The relative links of the
-- documents must lead to files and headings that exist. The settings come from the
-- OSTREL_TEST_* variables the setup blocks read. With OSTREL_DOCS_SHOW=1 every block's output
-- goes to the standard error, to compare with the `-->` comments of the documents.
local fixtures = require "support.fixtures"

local runs_lua54 = tonumber(_VERSION:match("%d+%.%d+")) >= 5.4

-- A mistake in a document's markup: raised as the message alone.
local function check(condition, message)
  if not condition then error(message, 0) end
  return condition
end

-- The documents, README.md first: every docs/*.md there is.
local function documents()
  local files = { "README.md" }
  local list = assert(io.popen("ls docs/*.md"))
  for name in list:lines() do files[#files + 1] = name end
  list:close()
  assert(#files > 1, "no docs/*.md found (the test runs from the source tree)")
  return files
end

-- The Lua blocks of a Markdown text: { text, line, marker } in order, line being the line of
-- the opening fence and marker the comment line just above it (or nil).
local function lua_blocks(text)
  local blocks, current, fence_open = {}, nil, false
  local previous
  local number = 0
  for line in (text .. "\n"):gmatch("(.-)\r?\n") do
    number = number + 1
    if current then
      if line:match("^```%s*$") then
        blocks[#blocks + 1] = current
        current = nil
      else
        current.lines[#current.lines + 1] = line
      end
    elseif fence_open then
      if line:match("^```%s*$") then fence_open = false end
    elseif line:match("^```lua%s*$") then
      current = { lines = {}, line = number, marker = previous and previous:match("^<!%-%-%s*(.-)%s*%-%->$") }
    elseif line:match("^```") then
      fence_open = true
    end
    if line:match("%S") then previous = line end
  end
  check(current == nil and not fence_open, "a code block is not closed")
  for _, block in ipairs(blocks) do
    block.text = table.concat(block.lines, "\n") .. "\n"
    block.lines = nil
  end
  return blocks
end

-- The tests of a page: { name, chunk, skip } in order, where skip is the reason a block does
-- not run, and chunk the setup's text followed by the block's (and those continuing it).
local function page_tests(file, blocks)
  local setup
  for _, block in ipairs(blocks) do
    if block.marker == "setup" then
      check(setup == nil, file .. ": two setup blocks")
      setup = block
    end
  end
  local tests = {}
  for _, block in ipairs(blocks) do
    local marker = block.marker or ""
    local reason = marker:match("^not runnable:%s*(.+)$")
    check(marker == "" or reason or marker == "setup" or marker == "continued" or marker == "lua5.4",
           ("%s, line %d: unknown marker <!-- %s -->"):format(file, block.line, marker))
    if marker == "continued" then
      local last = check(tests[#tests], ("%s, line %d: nothing to continue"):format(file, block.line))
      last.text = last.text .. block.text
      last.name = last.name .. ", " .. block.line
      last.skip = last.skip or reason
    else
      if marker == "lua5.4" and not runs_lua54 then reason = "needs Lua 5.4 or later" end
      tests[#tests + 1] = { name = ("the block at line %d"):format(block.line),
                            text = block.text, skip = reason, is_setup = marker == "setup" }
    end
  end
  for _, test in ipairs(tests) do
    if setup and not test.is_setup then test.text = setup.text .. test.text end
    for name in test.text:gmatch("require%s*%(?%s*[\"']([%w_.]+)[\"']") do
      if name ~= "ostrelmysql" and not test.skip and not pcall(require, name) then
        test.skip = "needs the Lua module " .. name .. ", not installed here"
      end
    end
  end
  return tests
end

-- Runs a chunk in an environment of its own (its globals go with it), its print collected.
-- Raises the chunk's error with what it printed.
local function run(name, text)
  local printed = {}
  local env = setmetatable({}, { __index = _G })
  env.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    printed[#printed + 1] = table.concat(parts, "\t")
  end
  local chunk, err
  if setfenv then
    chunk, err = loadstring(text, "=" .. name)
    if chunk then setfenv(chunk, env) end
  else
    chunk, err = load(text, "=" .. name, "t", env)
  end
  assert(chunk, err)
  local ok, failure = pcall(chunk)
  if not ok then
    error(("%s\nit printed:\n%s"):format(tostring(failure), table.concat(printed, "\n")), 0)
  end
  return printed
end

local function read(file)
  local handle = io.open(file, "rb")
  if not handle then return nil end
  local text = handle:read("*a")
  handle:close()
  return text
end

-- The text outside fenced code blocks.
local function prose(text)
  local kept, fenced = {}, false
  for line in (text .. "\n"):gmatch("(.-)\r?\n") do
    if line:match("^```") then
      fenced = not fenced
    elseif not fenced then
      kept[#kept + 1] = line
    end
  end
  return table.concat(kept, "\n")
end

-- The anchors of a page's headings, as the forges make them: lower case, punctuation dropped
-- but for hyphens and underscores, spaces as hyphens.
local function anchors(text)
  local set = {}
  for heading in prose(text):gmatch("%f[^\n%z]#+ ([^\n]+)") do
    set[(heading:lower():gsub("[^%w%-_ ]", ""):gsub(" ", "-"))] = true
  end
  return set
end

-- The relative links of a page ([text](target)) whose file or heading is missing.
local function broken_links(file, text)
  local dir = file:match("^(.*)/") or "."
  local broken = {}
  for target in prose(text):gmatch("%]%(([^)%s]+)%)") do
    if not target:match("^%a+:") then
      local path, anchor = target:match("^([^#]*)#?(.*)$")
      local page = path == "" and file or (dir .. "/" .. path):gsub("^%./", "")
      page = page:gsub("[^/]+/%.%./", "")
      local linked = path == "" and text or read(page)
      if linked == nil or (anchor ~= "" and page:match("%.md$") and not anchors(linked)[anchor]) then
        broken[#broken + 1] = target
      end
    end
  end
  return broken
end

describe("the documents' links", function()
  for _, file in ipairs(documents()) do
    it("lead to files and headings that exist, in " .. file, function()
      assert.same({}, broken_links(file, read(file)))
    end)
  end
end)

for _, file in ipairs(documents()) do
  local handle = assert(io.open(file, "rb"))
  local text = handle:read("*a")
  handle:close()
  local tests = page_tests(file, lua_blocks(text))
  if #tests > 0 then
    describe(file, function()
      fixtures.guard(before_each, after_each)
      for _, test in ipairs(tests) do
        if test.skip then
          pending(test.name .. ": not run: " .. test.skip)
        else
          it(test.name, function()
            local printed = run(test.name, test.text)
            if os.getenv("OSTREL_DOCS_SHOW") == "1" then
              io.stderr:write("== ", file, ", ", test.name, "\n", table.concat(printed, "\n"), "\n")
            end
            collectgarbage()   -- the chunk's connections and cursors, left to the collector
            collectgarbage()
          end)
        end
      end
    end)
  end
end

-- The runner itself, on a page made up for it.
describe("the runner of the documents' examples", function()
  it("groups a page's blocks by their markers", function()
    local page = table.concat({
      "text", "<!-- setup -->", "```lua", "local x = 1", "```",
      "```sh", "```lua inside a shell block is not Lua", "```",
      "```lua", "x = x + 1", "```",
      "<!-- continued -->", "", "```lua", "x = x * 2", "```",
      "<!-- not runnable: needs a cluster -->", "```lua", "error('not run')", "```",
      "<!-- lua5.4 -->", "```lua", "local y <close> = nil", "```",
    }, "\n")
    local tests = page_tests("page.md", lua_blocks(page))
    assert.equal(4, #tests)
    assert.equal("local x = 1\n", tests[1].text)
    assert.equal("local x = 1\nx = x + 1\nx = x * 2\n", tests[2].text)
    assert.equal("the block at line 9, 14", tests[2].name)
    assert.equal("needs a cluster", tests[3].skip)
    if runs_lua54 then
      assert.is_nil(tests[4].skip)
    else
      assert.equal("needs Lua 5.4 or later", tests[4].skip)
    end
  end)

  it("refuses an unknown marker and a block left open", function()
    assert.has_error(function() page_tests("p.md", lua_blocks("<!-- setpu -->\n```lua\nx()\n```")) end,
                     "p.md, line 2: unknown marker <!-- setpu -->")
    assert.has_error(function() lua_blocks("```lua\nx()\n") end, "a code block is not closed")
  end)

  it("finds links whose file or heading is missing", function()
    local page = table.concat({
      "# Top", "## The examples", "[a](#the-examples) [b](#top) [c](#nowhere)",
      "[d](../README.md) [e](../LICENSE) [f](missing.md) [g](api.md#envconnect-options)",
      "[h](api.md#no-such-entry) [i](https://example.org/x#y)",
      "```", "[j](#inside-a-code-block)", "```",
    }, "\n")
    assert.same({ "#nowhere", "missing.md", "api.md#no-such-entry" },
                broken_links("docs/page.md", page))
  end)

  it("reports a failing block with what it printed", function()
    local ok, err = pcall(run, "b", "print('before', 1) error('broken', 0)")
    assert.is_false(ok)
    assert.equal("broken\nit printed:\nbefore\t1", err)
    assert.same({ "a" }, run("c", "print('a') leaked_global = true"))
    assert.is_nil(rawget(_G, "leaked_global"))
  end)
end)
