-- Closures, metatables, coroutines, errors, the string and table libraries.

local function counter(start)
  local n = start
  return function(step) n = n + (step or 1) return n end
end
local c = counter(10)
print(c(), c(5), c())

local function varargs(...)
  local packed = { ... }
  return select("#", ...), #packed, ...
end
print(varargs(1, nil, 3))

local Vector = {}
Vector.__index = Vector
function Vector.new(x, y) return setmetatable({ x = x, y = y }, Vector) end
function Vector.__add(a, b) return Vector.new(a.x + b.x, a.y + b.y) end
function Vector.__eq(a, b) return a.x == b.x and a.y == b.y end
function Vector.__lt(a, b) return a:length() < b:length() end
function Vector.__tostring(v) return "(" .. v.x .. ", " .. v.y .. ")" end
function Vector.__concat(a, b) return tostring(a) .. tostring(b) end
function Vector:length() return math.sqrt(self.x * self.x + self.y * self.y) end
local a, b = Vector.new(1, 2), Vector.new(3.5, -1)
print(tostring(a + b), a == Vector.new(1, 2), a < b, a .. b, (a + b):length())

local log = {}
local proxy = setmetatable({}, {
  __index = function(_, k) log[#log + 1] = "get " .. k return k .. "!" end,
  __newindex = function(_, k, v) log[#log + 1] = "set " .. k .. "=" .. tostring(v) end,
  __call = function(_, x) return x * 2 end,
})
proxy.a = 1
print(proxy.b, proxy(21), table.concat(log, ", "))

local producer = coroutine.create(function(limit)
  for i = 1, limit do coroutine.yield(i, i * i) end
  return "done"
end)
while true do
  local ok, i, sq = coroutine.resume(producer, 4)
  print(ok, i, sq, coroutine.status(producer))
  if coroutine.status(producer) == "dead" then break end
end
print(coroutine.resume(producer))

local ok, err = pcall(error, { code = 7 })
print(ok, type(err), err.code)
print(pcall(error, "plain", 0))
print(select(2, pcall(function() local x = nil; return x.field end)))
print(xpcall(function() error("deep") end, function(m) return "handled: " .. m end))

local text = "The quick brown fox jumps over the lazy dog"
print(text:upper(), text:len(), text:find("fox"), text:match("(%a+) dog"))
print((text:gsub("%w+", function(w) return w:reverse() end)))
local words = {}
for w in text:gmatch("%a+") do words[#words + 1] = w end
table.sort(words, function(x, y) return x:lower() < y:lower() end)
print(table.concat(words, " "))
print(string.format("%q", "tab\tquote\"nl\n\0end"), ("x"):rep(5, nil), ("%d"):format(3))
print(string.byte("ABC", 1, 3), string.char(72, 105))

local long = [[
first line
  second [=[ nested ]=] line]]
print(long, #long)

local env = setmetatable({}, { __index = _G })
local chunk = loadstring("y = 5 return y * 2")
setfenv(chunk, env)
print(chunk(), env.y, y)

local dumped = string.dump(function(p, q) local r = p .. q return r:upper() end)
print(#dumped > 0, loadstring(dumped)("ab", "cd"))

local deep = { 1, { 2, { 3, { 4 } } } }
local function flatten(t, out)
  out = out or {}
  for _, v in ipairs(t) do
    if type(v) == "table" then flatten(v, out) else out[#out + 1] = v end
  end
  return out
end
print(table.concat(flatten(deep), "-"), table.maxn({ [1] = 1, [10] = 2 }), #deep)
local removed = { 5, 6, 7 }
table.insert(removed, 1, 4)
print(table.remove(removed), table.remove(removed, 1), unpack(removed))
