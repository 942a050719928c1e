-- The owners that may still hold entries but whose node's lease is gone or
-- names a later incarnation: work for the reaper. ARGV: prefix.
local dead = {}
for _, owner in ipairs(redis.call('SMEMBERS', P .. 'owners')) do
    if not owner_alive(owner) then
        dead[#dead + 1] = owner
    end
end
return dead
