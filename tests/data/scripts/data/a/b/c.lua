local function leaf()
    return 1
end
local value = leaf()
value = value + 1
return value
