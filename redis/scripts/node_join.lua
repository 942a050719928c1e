-- A node joins the cluster under a new incarnation and takes its lease.
-- ARGV: prefix, node, lease in ms. Returns the owner "<incarnation>@<node>".
-- A previous incarnation of the same node is dead from here on (the lease now
-- names the new one); the reaper frees what it held.
local node, lease_ms = ARGV[2], ARGV[3]
local inc = redis.call('INCR', P .. 'inc:' .. node)
redis.call('SET', P .. 'lease:' .. node, inc, 'PX', lease_ms)
local owner = inc .. '@' .. node
redis.call('SADD', P .. 'owners', owner)
return owner
