-- Shared by every script of the cluster directory; the build puts this file
-- in front of each of them.
--
-- Key layout (P is the key prefix, ARGV[1] of every script). A node joins
-- under a new incarnation each time; "owner" names one incarnation of one
-- node as "<incarnation>@<node>" (the incarnation is digits, the node any
-- text).
--   P.."inc:"..node     string  last incarnation handed to the node
--   P.."lease:"..node   string  incarnation holding the lease, with PX expiry;
--                               an owner whose node's lease is gone or names
--                               another incarnation is dead
--   P.."owners"         set     owners that may still hold entries (reaper's list)
--   P.."ids:"..owner    set     peer ids claimed by that owner
--   P.."peer:"..id      hash    owner; status (absent: idle, "session", or a
--                               room id); partner (in a session)
--   P.."room:"..room    hash    member id -> its owner
--   P.."seq:"..room     string  sequence number of the room's membership changes
-- Channels:
--   P.."inbox:"..owner  one node incarnation's inbox; only that node subscribes.
-- Events published into inboxes (ids and room ids hold no whitespace):
--   "JOINED <room> <seq> <id> <owner>"  id joined room (change number seq)
--   "LEFT <room> <seq> <id>"            id left room (change number seq)
--   "SESSION <id> <partner> <owner>"    id (held by the inbox's node) is now in a
--                                       session with partner, held by owner
--   "PARTNER_GONE <id> <partner>"       partner of id (held by the inbox's node)
--                                       was removed; id's record is gone too
-- A room event goes once to each node with members left in the room
-- (including the acting node when it holds some): the node tells its own
-- members. Redis runs scripts one at a time and delivers what they publish
-- in that order, so every node sees the events of one room in seq order.
--
-- Keys are built inside the scripts (they follow from stored values), so the
-- scripts need a single Redis, not Redis Cluster.

local P = ARGV[1]

local function split_owner(owner)
    return string.match(owner, '^(%d+)@(.*)$')
end

local alive_cache = {}

-- Whether the owner's node holds its lease under this incarnation.
local function owner_alive(owner)
    local known = alive_cache[owner]
    if known ~= nil then
        return known
    end
    local inc, node = split_owner(owner)
    local alive = inc ~= nil and redis.call('GET', P .. 'lease:' .. node) == inc
    alive_cache[owner] = alive
    return alive
end

local function publish(owner, event)
    redis.call('PUBLISH', P .. 'inbox:' .. owner, event)
end

-- Takes `id` out of `room`, bumps the room's sequence number and tells the
-- nodes of the members that remain. Returns the new sequence number.
local function leave_room(id, room)
    local room_key = P .. 'room:' .. room
    redis.call('HDEL', room_key, id)
    local seq = redis.call('INCR', P .. 'seq:' .. room)
    local told = {}
    local members = redis.call('HVALS', room_key)
    for _, owner in ipairs(members) do
        if not told[owner] then
            told[owner] = true
            publish(owner, 'LEFT ' .. room .. ' ' .. seq .. ' ' .. id)
        end
    end
    return seq
end

-- Deletes the record of `id` (held by `owner`) and everything that hangs on
-- it, as a removal does: the room is left with LEFT to the rest, a session
-- partner's record goes too, and its node learns PARTNER_GONE to close it.
local function remove_peer(id, owner)
    local peer_key = P .. 'peer:' .. id
    if redis.call('HGET', peer_key, 'owner') ~= owner then
        redis.call('SREM', P .. 'ids:' .. owner, id)  -- someone else's record now: not ours to touch
        return
    end
    local status = redis.call('HGET', peer_key, 'status')
    if status == 'session' then
        local partner = redis.call('HGET', peer_key, 'partner')
        if partner and partner ~= id then
            local partner_key = P .. 'peer:' .. partner
            local partner_owner = redis.call('HGET', partner_key, 'owner')
            if partner_owner and redis.call('HGET', partner_key, 'partner') == id then
                redis.call('DEL', partner_key)
                redis.call('SREM', P .. 'ids:' .. partner_owner, partner)
                if owner_alive(partner_owner) then
                    publish(partner_owner, 'PARTNER_GONE ' .. partner .. ' ' .. id)
                end
            end
        end
    elseif status then
        leave_room(id, status)
    end
    redis.call('DEL', peer_key)
    redis.call('SREM', P .. 'ids:' .. owner, id)
end

-- Takes a member of `room` out: with its whole record when that is still the
-- member's, else (a stale entry) just out of the room.
local function remove_member(id, owner, room)
    if redis.call('HGET', P .. 'peer:' .. id, 'owner') == owner then
        remove_peer(id, owner)
    else
        leave_room(id, room)
    end
end

-- The owner of a live record of `id`, or nil. A record whose owner is dead
-- is removed on the way (with its notices), so the id is free.
local function live_owner(id)
    local owner = redis.call('HGET', P .. 'peer:' .. id, 'owner')
    if not owner then
        return nil
    end
    if owner_alive(owner) then
        return owner
    end
    remove_peer(id, owner)
    return nil
end
