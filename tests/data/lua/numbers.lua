-- Numbers are 32-bit floats: conversions, formatting and arithmetic.

local values = { 0.1, 1/3, 2^24, 2^24 + 1, -0.0, 1e38, 1e38 * 10, -1e38 * 10,
                 123456789, 3.14159265358979, 1e-45, 7.5e-39, 65504.25 }
for i, v in ipairs(values) do
  print(i, v, tostring(v), string.format("%g %.3f %5.1e", v, v, v))
end

print(0.1 + 0.2, 0.1 + 0.2 == 0.3, 1e7 + 0.5, 16777216 + 1 == 16777216)
print(7 % 3, -7 % 3, 7 % -3, 5.5 % 2, 2^0.5, 10 / 4, -10 / 4, 1 / 0, -1 / 0)
print(math.floor(2.7), math.ceil(2.2), math.floor(-2.5), math.fmod(7, 3),
      math.sqrt(2), math.sin(1), math.exp(1), math.log(10), math.log10(1000))
print(math.max(1, 5.5, 3), math.min(-1, 2), math.abs(-3.25), math.huge, -math.huge)
print(math.modf(3.75), math.frexp(10), math.ldexp(0.625, 4))

for _, s in ipairs { "0.1", "  42  ", "0x1F", "1e3", "3.", ".5", "1e39", "abc", "12a", "" } do
  print(string.format("%q", s), tonumber(s))
end
print(tonumber("ff", 16), tonumber("777", 8), tonumber("zz", 36), tonumber("102", 2))

print(string.format("%d %5d %-5d| %x %X %o %c", 42, 7, 7, 255, 255, 8, 65))
print(string.format("%s %s %s", 1, 1.5, 1e20))
print(1 .. "", 1.25 .. "|" .. 3e-5, 2^53, 2^63, -2^31)

local t = {}
t[1], t[2], t[3], t[1.5], t[2^24 + 1] = "a", "b", "c", "x", "big"
print(#t, t[1.5], t[16777216], t[2.0])

local sum = 0
for x = 0, 1, 0.1 do sum = sum + x end
print(sum)
local n = 0
for x = 10, 1, -2.5 do n = n + 1 io.write(x, " ") end
print(n)
print(string.rep("=", 3.9), ("abcdef"):sub(2.9, 4.1), select(2.5, "a", "b", "c"))
