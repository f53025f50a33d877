-- The sample's boot program: the server has started when it runs.
function init()
    print("[sample] The server is up.")
end
