-- A node leaves the cluster for good, its own peers removed already (the
-- end of a drain): its lease goes now, so the others need not wait for it to
-- run out, and whatever it still holds (a removal that failed) is the
-- reaper's at once. ARGV: prefix, owner. Returns 1, or 0 when the lease was
-- no longer this incarnation's.
local owner = ARGV[2]
local inc, node = split_owner(owner)
if inc == nil or redis.call('GET', P .. 'lease:' .. node) ~= inc then
    return 0
end
redis.call('DEL', P .. 'lease:' .. node)
if redis.call('SCARD', P .. 'ids:' .. owner) == 0 then
    redis.call('SREM', P .. 'owners', owner)
end
return 1
