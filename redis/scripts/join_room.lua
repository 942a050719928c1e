-- An idle peer joins a room (created by the first join). ARGV: prefix, owner,
-- id, room.
-- Returns {"ok", seq, member, its owner, member, its owner, ...}: the members
-- before the joiner and the room's sequence number after the join. Each node
-- holding one of those members gets "JOINED <room> <seq> <id> <owner>" once.
-- Members whose node is dead leave first, with their "LEFT" notices, so the
-- list names live members only. Or {"busy"} (the joiner is not idle),
-- {"gone"} (its record is not this owner's), {"fenced"} (lease gone).
local owner, id, room = ARGV[2], ARGV[3], ARGV[4]
if not owner_alive(owner) then
    return {'fenced'}
end
local peer_key = P .. 'peer:' .. id
if redis.call('HGET', peer_key, 'owner') ~= owner then
    return {'gone'}
end
if redis.call('HEXISTS', peer_key, 'status') == 1 then
    return {'busy'}
end

local room_key = P .. 'room:' .. room
local result = {'ok', 0}
local flat = redis.call('HGETALL', room_key)
for i = 1, #flat, 2 do
    local member, member_owner = flat[i], flat[i + 1]
    if owner_alive(member_owner) then
        result[#result + 1] = member
        result[#result + 1] = member_owner
    else
        remove_member(member, member_owner, room)
    end
end

redis.call('HSET', room_key, id, owner)
redis.call('HSET', peer_key, 'status', room)
local seq = redis.call('INCR', P .. 'seq:' .. room)
result[2] = seq
local told = {}
for i = 4, #result, 2 do
    local member_owner = result[i]
    if not told[member_owner] then
        told[member_owner] = true
        publish(member_owner, 'JOINED ' .. room .. ' ' .. seq .. ' ' .. id .. ' ' .. owner)
    end
end
return result
