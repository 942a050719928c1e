-- Frees up to `chunk` ids of a dead owner, as their removal would: rooms
-- left with "LEFT" to the rest, session partners removed with
-- "PARTNER_GONE" to their nodes. ARGV: prefix, owner (the reaper's), dead
-- owner, chunk. Idempotent, and safe to run from several nodes at once: each
-- run pops its own ids. Returns how many ids are left (0: done, and the dead
-- owner is forgotten), -1 when the reaper's own lease is gone, -2 when the
-- "dead" owner is alive after all.
local owner, dead, chunk = ARGV[2], ARGV[3], tonumber(ARGV[4])
if not owner_alive(owner) then
    return -1
end
if owner_alive(dead) then
    return -2
end
local ids_key = P .. 'ids:' .. dead
for _, id in ipairs(redis.call('SPOP', ids_key, chunk)) do
    remove_peer(id, dead)
end
local left = redis.call('SCARD', ids_key)
if left == 0 then
    redis.call('SREM', P .. 'owners', dead)
end
return left
