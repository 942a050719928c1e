-- Claims a peer id for a connection on the calling node.
-- ARGV: prefix, owner (the caller's), id.
-- Returns 1 when claimed, 0 when the id is held by a live owner (the caller
-- included), -1 when the caller's own lease is gone (it must not claim).
-- A record left by a dead owner is removed first, with its notices, as the
-- reaper would remove it.
local owner, id = ARGV[2], ARGV[3]
if not owner_alive(owner) then
    return -1
end
if live_owner(id) then
    return 0
end
redis.call('HSET', P .. 'peer:' .. id, 'owner', owner)
redis.call('SADD', P .. 'ids:' .. owner, id)
return 1
