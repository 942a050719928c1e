-- Opens a session between two idle peers. ARGV: prefix, owner (the
-- caller's), caller id, callee id.
-- Returns {"ok", callee's owner} and, unless the callee is the caller, sends
-- "SESSION <callee> <caller> <owner>" to the callee's node; or one of
-- {"not_found"} (no live record of the callee), {"busy"} (the callee is in a
-- session or a room), {"caller_busy"}, {"caller_gone"} (the caller's record
-- is not this owner's) or {"fenced"} (the caller's lease is gone).
local owner, caller, callee = ARGV[2], ARGV[3], ARGV[4]
if not owner_alive(owner) then
    return {'fenced'}
end
local caller_key = P .. 'peer:' .. caller
if redis.call('HGET', caller_key, 'owner') ~= owner then
    return {'caller_gone'}
end
if redis.call('HEXISTS', caller_key, 'status') == 1 then
    return {'caller_busy'}
end
local callee_owner = live_owner(callee)
if not callee_owner then
    return {'not_found'}
end
local callee_key = P .. 'peer:' .. callee
if redis.call('HEXISTS', callee_key, 'status') == 1 then
    return {'busy'}
end
redis.call('HSET', caller_key, 'status', 'session', 'partner', callee)
redis.call('HSET', callee_key, 'status', 'session', 'partner', caller)
if callee ~= caller then
    publish(callee_owner, 'SESSION ' .. callee .. ' ' .. caller .. ' ' .. owner)
end
return {'ok', callee_owner}
