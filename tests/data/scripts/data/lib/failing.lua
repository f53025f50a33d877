local M = {}

local function inner(t)
    return t.missing.field
end

function M.outer(t)
    local value = inner(t)
    return value
end

return M
