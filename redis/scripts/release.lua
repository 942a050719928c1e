-- Releases a peer id its owner claimed: the removal of a peer. ARGV: prefix,
-- owner, id. A room it is still in is left ("LEFT" to the nodes of the
-- others); a session partner's record goes with it ("PARTNER_GONE" to the
-- partner's node). Returns 1, or 0 when the record is not the owner's (any
-- more): a node only ever deletes its own peers. No lease check: giving back
-- is always safe.
local owner, id = ARGV[2], ARGV[3]
if redis.call('HGET', P .. 'peer:' .. id, 'owner') ~= owner then
    return 0
end
remove_peer(id, owner)
return 1
