-- The sample's boot program: the server runs frames until it is told to
-- quit (Ctrl-C, SIGTERM, "quit" on the console or Application:quit()).
local frames = 0

function init()
    print("[sample] The server is up.")
    Application:cap_framerate(30)
end

function update(time, delta)
    frames = frames + 1
    if frames % 150 == 0 then
        print("[sample] " .. frames .. " frames, game time " .. string.format("%.1f", Application:time()))
    end
end

function render()
end

function destroy()
    print("[sample] The server stops after " .. frames .. " frames.")
end
