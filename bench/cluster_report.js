// Turns the rows of the latest run in cluster.csv (rows:
// label,workload,case,metric,value,unit; each run starts with a "run,start"
// row) into cluster.md, with the target verdicts. Repeated runs of one
// measurement are reported by their median.
//
// Usage: node cluster_report.js RESULTS_DIR
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = process.argv[2];
const lines = fs.readFileSync(path.join(dir, 'cluster.csv'), 'utf8').trim().split('\n');
let first = 0;
lines.forEach((line, i) => { if (line.startsWith('run,start,')) first = i; });
const [, , commit, , startedAt] = lines[first].split(',');

const samples = new Map();
for (const line of lines.slice(first + 1)) {
  const [label, workload, , metric, value] = line.split(',');
  const key = [label, workload, metric].join('|');
  if (!samples.has(key)) samples.set(key, []);
  samples.get(key).push(Number(value));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}
function get(label, workload, metric) {
  const values = samples.get([label, workload, metric].join('|'));
  return values ? median(values) : undefined;
}
function all(label, workload, metric) {
  return samples.get([label, workload, metric].join('|')) || [];
}
const num = (v, digits = 0) => (v === undefined ? 'n/a' : v.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }));
const verdict = (ok) => (ok === undefined ? 'n/a' : ok ? 'met' : 'NOT met');

const layouts = {
  cross_node_a: 'Redis and node 1 on core 0; node 2 and the generator on core 1',
  cross_node_b: 'Redis and the generator on core 0; nodes 1 and 2 on core 1',
};
const out = [];
out.push('# Cluster benchmark', '');
out.push(`Run of ${new Date(Number(startedAt) * 1000).toISOString()} at commit ${commit.replace('commit=', '')}, ${os.cpus().length} cores, ` +
  `load average now ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}. Medians of the repetitions; ` +
  'every run in brackets.', '');

out.push('## Cross-node relay (64 pairs x 200 B, window 64, a on node 1, b on node 2, every message logged)', '');
const bareLayouts = {
  redis_pubsub_a: 'Redis and the publishing thread on core 0; the subscribing thread on core 1',
  redis_pubsub_b: 'Redis on core 0; the publishing and the subscribing thread on core 1',
};
out.push('| case | layout | messages/s | runs | CPU: node 1, node 2, Redis, client | CPU per 100k messages, both nodes | foreign load |',
  '|---|---|---:|---|---|---:|---:|');
const pct = (label, metric) => `${num(get(label, 'throughput', metric))} %`;
for (const [label, layout] of Object.entries(layouts)) {
  out.push(`| ${label} | ${layout} | ${num(get(label, 'throughput', 'messages_per_s'))} | ` +
    `${all(label, 'throughput', 'messages_per_s').map((v) => num(v)).join(', ')} | ` +
    `${pct(label, 'node1_cpu')}, ${pct(label, 'node2_cpu')}, ${pct(label, 'redis_cpu')}, ${pct(label, 'generator_cpu')} | ` +
    `${num(get(label, 'throughput', 'server_cpu_per_100k'), 3)} s | ${pct(label, 'foreign_load')} |`);
}
for (const [label, layout] of Object.entries(bareLayouts)) {
  out.push(`| ${label} | ${layout} | ${num(get(label, 'throughput', 'messages_per_s'))} | ` +
    `${all(label, 'throughput', 'messages_per_s').map((v) => num(v)).join(', ')} | ` +
    `-, -, ${pct(label, 'server_cpu')}, ${pct(label, 'generator_cpu')} | - | ${pct(label, 'foreign_load')} |`);
}
// The bare relay's best layout is its ceiling on this machine.
const bare = Math.max(...Object.keys(bareLayouts).map((label) => get(label, 'throughput', 'messages_per_s') || 0)) || undefined;
const best = Object.keys(layouts)
  .map((label) => [label, get(label, 'throughput', 'messages_per_s')])
  .filter(([, v]) => v !== undefined)
  .sort((a, b) => b[1] - a[1])[0];
out.push('');
if (best) {
  const [label, rate] = best;
  out.push(`Best layout: ${label} (${layouts[label]}), ${num(rate)} messages/s.`, '');
  out.push(`- at least half the bare relay (its best layout, ${num(bare)} messages/s): ratio ${bare ? num(rate / bare, 2) : 'n/a'}, ` +
    `${verdict(bare ? rate >= bare / 2 : undefined)}`);
  out.push(`- at least 300,000 messages/s delivered: ${verdict(rate >= 300000)}`);
}
// TLS to Redis: the same relay, layout a, with the nodes on rediss://.
const plainRate = get('cross_node_a', 'throughput', 'messages_per_s');
const tlsRate = get('cross_node_tls_a', 'throughput', 'messages_per_s');
if (tlsRate !== undefined) {
  out.push('', '## Cross-node relay over TLS to Redis (rediss://, layout a)', '');
  out.push('| case | messages/s | runs | CPU: node 1, node 2, Redis, client | CPU per 100k messages, both nodes | foreign load |',
    '|---|---:|---|---|---:|---:|');
  for (const label of ['cross_node_a', 'cross_node_tls_a']) {
    out.push(`| ${label === 'cross_node_a' ? 'redis://' : 'rediss://'} | ${num(get(label, 'throughput', 'messages_per_s'))} | ` +
      `${all(label, 'throughput', 'messages_per_s').map((v) => num(v)).join(', ')} | ` +
      `${pct(label, 'node1_cpu')}, ${pct(label, 'node2_cpu')}, ${pct(label, 'redis_cpu')}, ${pct(label, 'generator_cpu')} | ` +
      `${num(get(label, 'throughput', 'server_cpu_per_100k'), 3)} s | ${pct(label, 'foreign_load')} |`);
  }
  out.push('', `- TLS to Redis costs at most 15% (rediss:// at least 0.85x redis://): ratio ` +
    `${plainRate ? num(tlsRate / plainRate, 2) : 'n/a'}, ${verdict(plainRate ? tlsRate >= 0.85 * plainRate : undefined)}`);
}
const faults = [...samples.entries()].filter(([key]) => key.endsWith('|faults')).reduce((s, [, v]) => s + v.reduce((a, b) => a + b, 0), 0);
out.push('');

out.push('## Same-node relay (64 pairs x 200 B, both peers of every pair on one node)', '');
const single = get('single_node', 'throughput', 'messages_per_s');
const clustered = get('same_node_cluster', 'throughput', 'messages_per_s');
out.push('| case | messages/s | runs | CPU per 100k messages | foreign load |', '|---|---:|---|---:|---:|');
for (const label of ['single_node', 'same_node_cluster']) {
  out.push(`| ${label === 'single_node' ? 'without --cluster' : 'with --cluster'} | ${num(get(label, 'throughput', 'messages_per_s'))} | ` +
    `${all(label, 'throughput', 'messages_per_s').map((v) => num(v)).join(', ')} | ` +
    `${num(get(label, 'throughput', 'server_cpu_per_100k'), 3)} s | ${num(get(label, 'throughput', 'foreign_load'))} % |`);
}
out.push('', 'The node on core 0; the generator (and Redis) on core 1.', '');
out.push(`- with --cluster at least 0.9x without: ratio ${single && clustered ? num(clustered / single, 2) : 'n/a'}, ` +
  `${verdict(single && clustered ? clustered >= 0.9 * single : undefined)}`, '');

out.push('## Join of the 200th member of a room spread over three nodes', '');
const join = get('three_nodes', 'room_join', 'all_notified_median');
out.push(`Until all 199 are told: median ${num(join, 2)} ms, mean ${num(get('three_nodes', 'room_join', 'all_notified_mean'), 2)} ms, ` +
  `max ${num(get('three_nodes', 'room_join', 'all_notified_max'), 2)} ms over 20 rounds (ROOM_OK to the joiner: median ` +
  `${num(get('three_nodes', 'room_join', 'room_ok_median'), 2)} ms). Members round-robin on the three nodes; Redis and node 1 ` +
  'on core 0, nodes 2 and 3 and the generator on core 1.', '');
out.push(`- median at most 5 ms: ${verdict(join === undefined ? undefined : join <= 5)}`, '');

out.push('## Registration on two nodes', '');
out.push(`HELLO until answered, 2,000 peers one after another (concurrency 1), alternating between the nodes, all staying ` +
  `connected: p50 ${num(get('two_nodes', 'registration', 'hello_p50'), 3)} ms, p99 ${num(get('two_nodes', 'registration', 'hello_p99'), 3)} ms, ` +
  `max ${num(get('two_nodes', 'registration', 'hello_max'), 3)} ms. Redis and node 1 on core 0, node 2 and the generator on core 1.`, '');

out.push('## Ghost time after kill -9 of a node', '');
const gone = get('two_nodes', 'ghost', 'all_gone');
out.push('Two nodes; 100 room members on each in one room, 100 sessions between a peer on each node (half opened from ' +
  'each side), 100 idle peers on node 2. The generator kills node 2 with SIGKILL and watches through node 1: ' +
  `every surviving member told ROOM_PEER_LEFT for all 100 dead members after ${num(get('two_nodes', 'ghost', 'members_told'))} ms, ` +
  `every surviving partner closed after ${num(get('two_nodes', 'ghost', 'partners_closed'))} ms, all 300 dead ids registered ` +
  `again on node 1 (tried every 100 ms) after ${num(get('two_nodes', 'ghost', 'ids_free'))} ms.`, '');
out.push(`- last ghost gone after ${num(gone)} ms; under 5 s: ${verdict(gone === undefined ? undefined : gone < 5000)}`, '');

out.push(`Faults (lost, reordered or mangled messages; disturbed survivors) over all workloads: ${faults}.`, '');
fs.writeFileSync(path.join(dir, 'cluster.md'), out.join('\n'));
