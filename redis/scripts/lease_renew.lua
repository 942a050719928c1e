-- A node renews its lease. ARGV: prefix, owner, lease in ms.
-- Returns 1, or 0 when the lease has expired or names another incarnation:
-- the node must then fence itself, since its ids may already be someone
-- else's; it never takes an expired lease back.
local owner, lease_ms = ARGV[2], ARGV[3]
local inc, node = split_owner(owner)
if inc == nil or redis.call('GET', P .. 'lease:' .. node) ~= inc then
    return 0
end
redis.call('PEXPIRE', P .. 'lease:' .. node, lease_ms)
return 1
