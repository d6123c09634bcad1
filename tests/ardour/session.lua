-- Builds or reads back an Ardour session holding one mono or stereo track with the plug-in on it, in
-- Ardour's Lua session interpreter (Dummy backend, no GUI). Arguments come from the
-- environment, since the interpreter passes none to a script:
--   TARNWICK_ACTION   create | read
--   TARNWICK_SESSION  session folder (its last component is the session name)
--   TARNWICK_FORMAT   LV2 | VST3
--   TARNWICK_SET      create: "name=value;name=value" in the host's own terms (real units for
--                     the LV2's properties, normalised 0..1 for the VST3's parameters)
--   TARNWICK_HOST_BYPASS  create: "1" deactivates the plug-in with the host's own switch
--   TARNWICK_TRACK_INPUTS create: the track's input channels, 2 (default) or 1 for a mono track
--                     (Ardour's defaults: strict I/O, a panner to the stereo master)
-- "read" prints one "value NAME VALUE" line per control of the plug-in, as Ardour holds them,
-- and one "input INDEX NAME|GROUP|SIDECHAIN" line per audio input as Ardour describes it.

local action = os.getenv ("TARNWICK_ACTION")
local dir = os.getenv ("TARNWICK_SESSION")
local format = os.getenv ("TARNWICK_FORMAT")
local name = dir:match ("([^/]+)/*$")
local type = format == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3

AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:set_sample_rate (48000)
assert (AudioEngine:start (false) == 0, "the Dummy backend did not start")

-- An LV2 property's control is named "property-" and the property's URI, ending in the ID.
local function controlName (ac)
  return ac:name ():match (":(%w+)$")
end

local function controls (proc)
  local result = {}
  local pi = proc:to_plugininsert ()
  local plug = pi:plugin (0)
  if format == "VST3" then
    for i = 0, plug:parameter_count () - 1 do
      if plug:parameter_is_control (i) and plug:parameter_is_input (i) then
        result[plug:parameter_label (i)] = {
          get = function () return ARDOUR.LuaAPI.get_processor_param (proc, i, true) end,
          set = function (v) assert (ARDOUR.LuaAPI.set_processor_param (proc, i, v)) end }
      end
    end
  else
    local a = pi:to_automatable ()
    for param in a:all_automatable_params ():iter () do
      local ac = a:automation_control (param, false)
      if ac:name ():find ("^property%-") then
        result[controlName (ac)] = {
          get = function () return ac:get_value () end,
          set = function (v) ac:set_value (v, PBD.GroupControlDisposition.NoGroup) end }
      end
    end
  end
  return result
end

if action == "create" then
  local s = create_session (dir, name, 48000)
  assert (s, "could not create the session")
  local inputs = tonumber (os.getenv ("TARNWICK_TRACK_INPUTS") or "2")
  local tracks = s:new_audio_track (inputs, 2, nil, 1, "T", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front ()
  -- Strict I/O, as Ardour's add-track dialog sets it by default (the session API leaves it off):
  -- the plug-in's outputs follow the track's inputs, so a mono track stays mono up to its panner.
  assert (track:set_strict_io (true), "could not set strict I/O")
  -- Without the GUI nothing connects the track to the master bus.
  for c = 0, 1 do
    track:output ():audio (c):connect (s:master_out ():input ():audio (c):name ())
  end
  local proc = ARDOUR.LuaAPI.new_plugin (s, "Rode Tarnwick", type, "")
  assert (not proc:isnil (), "Ardour does not know the " .. format)
  assert (track:add_processor_by_index (proc, 0, nil, true) == 0, "could not insert the plug-in")
  local ctl = controls (proc)
  for key, value in string.gmatch (os.getenv ("TARNWICK_SET") or "", "([^=;]+)=([^;]+)") do
    assert (ctl[key], "no control " .. key)
    ctl[key].set (tonumber (value))
  end
  if os.getenv ("TARNWICK_HOST_BYPASS") == "1" then
    proc:deactivate ()
  end
  -- Let a few cycles run so the plug-in has taken every value before its state is saved.
  ARDOUR.LuaAPI.usleep (200000)
  s:save_state ("", false, false, false, false, false)
  close_session ()
elseif action == "read" then
  assert (load_session (dir, name), "could not load the session")
  ARDOUR.LuaAPI.usleep (200000)
  local proc = Session:route_by_name ("T"):nth_plugin (0)
  assert (not proc:isnil (), "the plug-in is gone")
  for key, c in pairs (controls (proc)) do
    print (string.format ("value %s %.6f", key, c.get ()))
  end
  -- How Ardour sees the audio inputs: name, group, and whether it takes the port as a sidechain.
  local plug = proc:to_plugininsert ():plugin (0)
  for i = 0, proc:to_plugininsert ():natural_input_streams ():n_audio () - 1 do
    local d = plug:describe_io_port (ARDOUR.DataType ("audio"), true, i)
    print (string.format ("input %d %s|%s|%s", i, d.name, d.group_name, tostring (d.is_sidechain)))
  end
  close_session ()
end
