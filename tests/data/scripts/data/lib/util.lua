-- Counts how often its body runs: a module loads once per state.
util_runs = (util_runs or 0) + 1
local M = {}
function M.twice(x)
    return 2 * x
end
return M
