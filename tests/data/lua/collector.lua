-- The collector: weak tables, finalizers and the standard options.

local finalized = {}
local function tracked(name)
  local p = newproxy(true)
  getmetatable(p).__gc = function() finalized[#finalized + 1] = name end
  return p
end

local keep = tracked("kept")
tracked("dropped one")
tracked("dropped two")
collectgarbage("collect")
table.sort(finalized)
print(#finalized, table.concat(finalized, ", "))

local weak = setmetatable({}, { __mode = "k" })
local key = {}
weak[key] = "value"
weak[{}] = "lost"
collectgarbage()
local n = 0
for k, v in pairs(weak) do n = n + 1 end
print(n, weak[key])

local values = setmetatable({}, { __mode = "v" })
values[1] = {}
values[2] = key
collectgarbage()
print(values[1], values[2] == key)

print(collectgarbage("setpause", 150), collectgarbage("setpause", 200))
print(collectgarbage("setstepmul", 300), collectgarbage("setstepmul", 200))
collectgarbage("stop")
for i = 1, 1000 do local t = { i } end
collectgarbage("restart")
local cycles = 0
for i = 1, 100 do if collectgarbage("step", 100) then cycles = cycles + 1 end end
print(cycles > 0, type(collectgarbage("count")))
print(pcall(collectgarbage, "nonsense"))
keep = nil
collectgarbage()
print(#finalized)
