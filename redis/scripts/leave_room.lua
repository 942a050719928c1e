-- A peer leaves its room, the first step of its removal (release follows).
-- ARGV: prefix, owner, id. Each node still holding members gets
-- "LEFT <room> <seq> <id>" once. Returns the room's new sequence number, or
-- 0 when the peer is not this owner's or not in a room. The record stays,
-- idle, for release to delete.
local owner, id = ARGV[2], ARGV[3]
local peer_key = P .. 'peer:' .. id
if redis.call('HGET', peer_key, 'owner') ~= owner then
    return 0
end
local status = redis.call('HGET', peer_key, 'status')
if not status or status == 'session' then
    return 0
end
redis.call('HDEL', peer_key, 'status')
return leave_room(id, status)
