// Turns results.csv (rows: server,workload,case,metric,value,unit) into
// results.md and the data files that plot.gp draws. Repeated runs of one
// measurement are reported by their median.
//
// Usage: node report.js RESULTS_DIR
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = process.argv[2];
const servers = ['ours', 'node_relay', 'peerjs'];
const names = { ours: 'ours (C++)', ours_rate: 'ours, --max-message-rate', ours_metrics: 'ours, --metrics-path (scraped every second)', node_relay: 'Node.js relay', peerjs: 'PeerJS server', beast_relay: 'minimal Beast relay' };
// The minimal relay on Beast is measured in the round trip only, as a reference.
const rttServers = [...servers, 'beast_relay'];
const tls = ' tls=ecdsa';

const samples = new Map();
for (const line of fs.readFileSync(path.join(dir, 'results.csv'), 'utf8').trim().split('\n').slice(1)) {
  const [server, workload, kase, metric, value] = line.split(',');
  const key = [server, workload, kase, metric].join('|');
  if (!samples.has(key)) samples.set(key, []);
  samples.get(key).push(Number(value));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

function get(server, workload, kase, metric) {
  const values = samples.get([server, workload, kase, metric].join('|'));
  return values ? median(values) : undefined;
}

function runs(server, workload, kase, metric) {
  return samples.get([server, workload, kase, metric].join('|')) || [];
}

function fmt(value, digits = 0) {
  if (value === undefined || Number.isNaN(value)) return 'n/a';
  return value.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

function ratio(a, b) {
  return a === undefined || b === undefined || b === 0 ? undefined : a / b;
}

function version(dirName, pkg) {
  try {
    return require(path.join(__dirname, dirName, 'node_modules', pkg, 'package.json')).version;
  } catch {
    return 'not installed';
  }
}

const cpuModel = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/) || [])[1] || 'unknown';
const out = [];
const line = (s = '') => out.push(s);

line('# Benchmark results');
line();
line(`Run: ${new Date().toISOString()}, commit ${process.env.BENCH_COMMIT || 'unknown'}.`);
line(`Machine: ${cpuModel}, ${os.cpus().length} cores, ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB memory, ` +
     `Linux ${os.release()}. Node.js ${process.version}, ws ${version('node_relay', 'ws')}, ` +
     `peer ${version('peerjs', 'peer')}.`);
line(`Load average (1, 5, 15 min) before the run: ${process.env.BENCH_LOAD_BEFORE || '?'}, ` +
     `after: ${process.env.BENCH_LOAD_AFTER || '?'}.`);
const priority = process.env.BENCH_PRIORITY_USED === 'high'
  ? 'each in a session of its own whose scheduling group has niceness -20' : 'under ordinary scheduling';
line(`Servers pinned to core 0, load generator to core 1, ${priority}. ` +
     '"Foreign load" is CPU time used by other processes on the two cores during the measurement, in % of ' +
     'one core: where it is high, the figures are disturbed.');
line();

// Throughput.
// Plain and TLS (wss, ECDSA P-256 pair) side by side.
const throughputCases = ['pairs=1 size=200', 'pairs=1 size=4096', `pairs=1 size=4096${tls}`, 'pairs=64 size=200',
  `pairs=64 size=200${tls}`, 'pairs=64 size=4096'];
line('## Relay throughput (window of 64 messages in flight per pair; median of the runs)');
line();
line('Cases marked `tls=ecdsa` run over wss with the same ECDSA P-256 pair for every server; the others over plain ' +
     'WebSocket.');
line();
line('| case | ' + servers.map((s) => `${names[s]} msg/s`).join(' | ') +
     ' | ours / Node.js | ours / PeerJS | ' + servers.map((s) => `${names[s]} MB/s`).join(' | ') + ' |');
line('|---|' + '---:|'.repeat(2 * servers.length + 2));
for (const kase of throughputCases) {
  const rate = Object.fromEntries(servers.map((s) => [s, get(s, 'throughput', kase, 'messages_per_s')]));
  const mb = servers.map((s) => fmt(get(s, 'throughput', kase, 'mb_per_s'), 1));
  line(`| ${kase} | ${servers.map((s) => fmt(rate[s])).join(' | ')} | ` +
       `${fmt(ratio(rate.ours, rate.node_relay), 2)}x | ${fmt(ratio(rate.ours, rate.peerjs), 2)}x | ${mb.join(' | ')} |`);
}
line();
line('Server CPU / generator CPU / foreign load during each throughput run (%):');
line();
line('| case | ' + servers.map((s) => names[s]).join(' | ') + ' |');
line('|---|' + '---|'.repeat(servers.length));
for (const kase of throughputCases) {
  const cells = servers.map((s) => ['server_cpu', 'generator_cpu', 'foreign_load']
    .map((m) => fmt(get(s, 'throughput', kase, m))).join(' / '));
  line(`| ${kase} | ${cells.join(' | ')} |`);
}
line();
line('Server CPU per 100,000 relayed messages (s):');
line();
line('| case | ' + servers.map((s) => names[s]).join(' | ') + ' | ours / Node.js |');
line('|---|' + '---:|'.repeat(servers.length + 1));
const cpuPer100k = (s, kase) => get(s, 'throughput', kase, 'server_cpu_per_100k');
for (const kase of throughputCases) {
  line(`| ${kase} | ${servers.map((s) => fmt(cpuPer100k(s, kase), 3)).join(' | ')} | ` +
       `${fmt(ratio(cpuPer100k('ours', kase), cpuPer100k('node_relay', kase)), 2)}x |`);
}
line();

// Round trip.
const rttCase = 'pairs=200 rate=5000 size=200';
line('## Round trip at 5,000 round trips/s over 200 pairs (200-byte messages; median of the runs)');
line();
line('Plain WebSocket. The minimal Beast relay (`beast_relay/`: the same protocol, no logging, one write per message) ' +
     'shows what the transport alone costs.');
line();
line('| server | p50 µs | p99 µs | p99.9 µs | max µs | lost | server CPU % | foreign load % | runs whose server core stopped |');
line('|---|---:|---:|---:|---:|---:|---:|---:|---:|');
// A stop of the machine's core under the server (seen by the generator's
// watch on that core) puts a tail of that length on any server's latency.
const stopped = (s) => runs(s, 'round_trip', rttCase, 'server_core_stops').map((n) => n > 0);
for (const s of rttServers) {
  const m = (metric, d = 0) => fmt(get(s, 'round_trip', rttCase, metric), d);
  const st = stopped(s);
  line(`| ${names[s]} | ${m('p50')} | ${m('p99')} | ${m('p99.9')} | ${m('max')} | ${m('lost')} | ` +
       `${m('server_cpu')} | ${m('foreign_load')} | ${st.length ? `${st.filter(Boolean).length} of ${st.length}` : 'n/a'} |`);
}
line();
line('p99 µs of each run (foreign load %; longest stop of the server\'s core): ' + rttServers.map((s) => {
  const p = runs(s, 'round_trip', rttCase, 'p99');
  const f = runs(s, 'round_trip', rttCase, 'foreign_load');
  const longest = runs(s, 'round_trip', rttCase, 'longest_server_core_stop');
  const stop = (i) => (longest[i] > 0 ? `; stop ${fmt(longest[i])} ms` : '');
  return `${names[s]} ` + p.map((v, i) => `${fmt(v)} (${fmt(f[i])}${stop(i)})`).join(', ');
}).join('; ') + '.');
line();

// Idle memory.
const memoryCases = [...new Set([...samples.keys()].filter((k) => k.split('|')[1] === 'idle_memory')
  .map((k) => k.split('|')[2]).filter((k) => !k.endsWith(tls)))];
const memoryCase = memoryCases[0] || 'peers=10000';
const memoryTls = memoryCase + tls;
line(`## Resident memory per idle registered peer (${memoryCase.replace('peers=', '')} peers)`);
line();
line('| server | transport | VmRSS before KiB | VmRSS after KiB | bytes per peer | registered |');
line('|---|---|---:|---:|---:|---:|');
for (const s of servers) {
  for (const [kase, transport] of [[memoryCase, 'ws'], [memoryTls, 'wss (ECDSA)']]) {
    const m = (metric) => fmt(get(s, 'idle_memory', kase, metric));
    line(`| ${names[s]} | ${transport} | ${m('rss_before')} | ${m('rss_after')} | ${m('per_peer')} | ${m('registered')} |`);
  }
}
line();

// TLS handshakes.
const pairs = ['ecdsa', 'rsa'];
const pairNames = { ecdsa: 'ECDSA P-256', rsa: 'RSA-2048' };
const handshakeCase = (mode, pair) => `mode=${mode} tls=${pair}`;
line('## TLS handshakes (8 connections being opened at once: TCP, TLS 1.3 handshake, WebSocket upgrade, drop; median of the runs)');
line();
line('Resumed: each connection offers the session of the previous one (TLS 1.3 ticket); "resumed" is the share the ' +
     'server did resume.');
line();
line('| pair | handshake | ' + servers.map((s) => `${names[s]} per s`).join(' | ') + ' | ' +
     servers.map((s) => `${names[s]} CPU ms each`).join(' | ') + ' | resumed (ours / Node.js / PeerJS) % |');
line('|---|---|' + '---:|'.repeat(2 * servers.length + 1));
for (const pair of pairs) {
  for (const mode of ['full', 'resumed']) {
    const kase = handshakeCase(mode, pair);
    const h = (s, metric, d = 0) => fmt(get(s, 'handshake', kase, metric), d);
    line(`| ${pairNames[pair]} | ${mode} | ${servers.map((s) => h(s, 'handshakes_per_s')).join(' | ')} | ` +
         `${servers.map((s) => h(s, 'server_cpu_per_handshake', 3)).join(' | ')} | ` +
         `${servers.map((s) => h(s, 'resumed_share')).join(' / ')} |`);
  }
}
line();

// Room join.
const roomCase = 'members=200';
line('## Room join fan-out (199 members in the room, the 200th joins; 20 rounds)');
line();
line('| server | until all 199 told, median ms | max ms | mean ms | ROOM_OK to the joiner, median ms |');
line('|---|---:|---:|---:|---:|');
for (const s of servers) {
  const m = (metric) => fmt(get(s, 'room_join', roomCase, metric), 2);
  if (get(s, 'room_join', roomCase, 'all_notified_median') === undefined) {
    line(`| ${names[s]} | n/a (no rooms) | n/a | n/a | n/a |`);
  } else {
    line(`| ${names[s]} | ${m('all_notified_median')} | ${m('all_notified_max')} | ${m('all_notified_mean')} | ` +
         `${m('room_ok_median')} |`);
  }
}
line();

// Targets.
const tp = (s) => get(s, 'throughput', 'pairs=64 size=200', 'messages_per_s');
const p99 = (s) => get(s, 'round_trip', rttCase, 'p99');
const perPeer = get('ours', 'idle_memory', memoryCase, 'per_peer');
const verdict = (ok) => (ok === undefined ? 'n/a' : ok ? 'met' : '**not met**');
const check = (value, test) => (value === undefined ? undefined : test(value));
const vsNode = ratio(tp('ours'), tp('node_relay'));
const vsPeer = ratio(tp('ours'), tp('peerjs'));
// The p99 target is judged on the runs in which the server's core did not
// stop; with none such for a server it is not judged.
const unstoppedP99 = (s) => {
  const p = runs(s, 'round_trip', rttCase, 'p99');
  const st = stopped(s);
  const kept = p.filter((_, i) => !st[i]);
  return kept.length ? median(kept) : undefined;
};
const p99Ratio = ratio(unstoppedP99('ours'), unstoppedP99('node_relay'));
line('## Targets');
line();
line('| target | measured | verdict |');
line('|---|---|---|');
line(`| throughput, 64 pairs x 200 B: at least 10x the Node.js relay | ${fmt(vsNode, 2)}x | ${verdict(check(vsNode, (v) => v >= 10))} |`);
line(`| throughput, 64 pairs x 200 B: at least 15x the PeerJS server | ${fmt(vsPeer, 2)}x | ${verdict(check(vsPeer, (v) => v >= 15))} |`);
line(p99Ratio === undefined
  ? `| round-trip p99 at most half the Node.js relay's | not judged: the server's core stopped in every run of ours or of the Node.js relay (medians of all runs: ${fmt(p99('ours'))} µs vs ${fmt(p99('node_relay'))} µs) | n/a |`
  : `| round-trip p99 at most half the Node.js relay's, runs without a stop of the server's core | ${fmt(unstoppedP99('ours'))} µs vs ${fmt(unstoppedP99('node_relay'))} µs (${fmt(p99Ratio, 2)}x) | ${verdict(check(p99Ratio, (v) => v <= 0.5))} |`);
// The opt-in features against the same server without them.
for (const [variant, floor, what] of [['ours_rate', 0.95, 'a message-rate limit (--max-message-rate) costs at most 5%'],
                                      ['ours_metrics', 0.97, 'metrics on (--metrics-path, scraped every second) cost at most 3%']]) {
  const r = ratio(tp(variant), tp('ours'));
  line(`| throughput, 64 pairs x 200 B: ${what} | ${fmt(tp(variant))} vs ${fmt(tp('ours'))} msg/s (${fmt(r, 3)}x) | ${verdict(check(r, (v) => v >= floor))} |`);
}
line(`| at most 4 KiB resident per idle registered peer | ${fmt(perPeer)} bytes | ${verdict(check(perPeer, (v) => v <= 4096))} |`);
// The TLS targets.
const perPeerTls = get('ours', 'idle_memory', memoryTls, 'per_peer');
line(`| wss: at most 20 KiB resident per idle registered peer | ${fmt(perPeerTls)} bytes | ${verdict(check(perPeerTls, (v) => v <= 20480))} |`);
const tpTls = (s) => get(s, 'throughput', `pairs=64 size=200${tls}`, 'messages_per_s');
const tlsVsNode = ratio(tpTls('ours'), tpTls('node_relay'));
const tlsVsPlain = ratio(tpTls('ours'), tp('ours'));
line(`| wss throughput, 64 pairs x 200 B, every message logged: at least 3x the Node.js relay over wss | ${fmt(tlsVsNode, 2)}x | ${verdict(check(tlsVsNode, (v) => v >= 3))} |`);
line(`| wss throughput, 64 pairs x 200 B: at least 0.8x our own plain figure | ${fmt(tlsVsPlain, 2)}x | ${verdict(check(tlsVsPlain, (v) => v >= 0.8))} |`);
const cpuTls = (s) => cpuPer100k(s, `pairs=1 size=4096${tls}`);
const cpuTlsRatio = ratio(cpuTls('ours'), cpuTls('node_relay'));
line(`| wss, 1 pair x 4 KiB: server CPU per message at most half the Node.js relay's | ${fmt(cpuTls('ours'), 3)} s vs ${fmt(cpuTls('node_relay'), 3)} s per 100k (${fmt(cpuTlsRatio, 2)}x) | ${verdict(check(cpuTlsRatio, (v) => v <= 0.5))} |`);
for (const pair of pairs) {
  for (const mode of ['full', 'resumed']) {
    const kase = handshakeCase(mode, pair);
    const rate = (s) => get(s, 'handshake', kase, 'handshakes_per_s');
    const cpu = (s) => get(s, 'handshake', kase, 'server_cpu_per_handshake');
    const rateRatio = ratio(rate('ours'), rate('node_relay'));
    const cpuRatio = ratio(cpu('ours'), cpu('node_relay'));
    const ok = rateRatio === undefined || cpuRatio === undefined ? undefined : rateRatio >= 1 && cpuRatio <= 1;
    line(`| ${pairNames[pair]}, ${mode} handshakes: per second and CPU each never worse than the Node.js server | ` +
         `${fmt(rateRatio, 2)}x the rate, ${fmt(cpu('ours'), 3)} ms vs ${fmt(cpu('node_relay'), 3)} ms CPU (${fmt(cpuRatio, 2)}x) | ${verdict(ok)} |`);
  }
}
const p50 = (s) => get(s, 'round_trip', rttCase, 'p50');
const p50Ratio = ratio(p50('ours'), p50('beast_relay'));
line(p50Ratio === undefined
  ? '| round-trip p50 within 10% of the minimal Beast relay\'s | not judged: no round-trip run of ours or of the Beast relay | n/a |'
  : `| round-trip p50 within 10% of the minimal Beast relay's | ${fmt(p50('ours'))} µs vs ${fmt(p50('beast_relay'))} µs (${fmt(p50Ratio, 2)}x) | ${verdict(check(p50Ratio, (v) => v <= 1.1))} |`);
line('| plain figures no worse than before, 64 x 200 B throughput not lower | not judged: one run cannot compare ' +
     'with an earlier one; compare the plain rows with the previous published run on the same machine | n/a |');
line();
const bestP99 = (s) => { const p = runs(s, 'round_trip', rttCase, 'p99'); return p.length ? Math.min(...p) : undefined; };
line(`The verdicts take the medians (for the p99, of the runs in which the server's core did not stop). The lowest p99 of each server's runs: ours ${fmt(bestP99('ours'))} µs, ` +
     `Node.js relay ${fmt(bestP99('node_relay'))} µs (${fmt(ratio(bestP99('ours'), bestP99('node_relay')), 3)}x), ` +
     `PeerJS server ${fmt(bestP99('peerjs'))} µs.`);
line();

const faults = [...samples.entries()].filter(([k, v]) => k.endsWith('|faults') && v.some((x) => x > 0));
const lost = [...samples.entries()].filter(([k, v]) => k.endsWith('|lost') && v.some((x) => x > 0));
line(faults.length || lost.length
  ? `Faults seen (lost, reordered or mangled messages): ${[...faults, ...lost].map(([k]) => k.split('|').slice(0, 2).join(' ')).join(', ')}.`
  : 'No run lost, reordered or mangled a message.');

fs.writeFileSync(path.join(dir, 'results.md'), out.join('\n') + '\n');

// Data for plot.gp; "?" marks a missing value.
const dat = (v) => (v === undefined || Number.isNaN(v) ? '?' : String(v));
const shortCase = (k) => k.replace(/pairs=(\d+) size=(\d+)/, (_, p, n) => `${p} pair${p === '1' ? '' : 's'}, ${n} B`)
  .replace(tls, ', wss');
fs.writeFileSync(path.join(dir, 'throughput.dat'),
  throughputCases.map((k) => `"${shortCase(k)}" ${servers.map((s) => dat(get(s, 'throughput', k, 'messages_per_s'))).join(' ')}`).join('\n') + '\n');
fs.writeFileSync(path.join(dir, 'round_trip.dat'),
  rttServers.map((s) => `"${names[s]}" ${dat(get(s, 'round_trip', rttCase, 'p50'))} ${dat(get(s, 'round_trip', rttCase, 'p99'))}`).join('\n') + '\n');
fs.writeFileSync(path.join(dir, 'idle_memory.dat'),
  servers.map((s) => `"${names[s]}" ${dat(get(s, 'idle_memory', memoryCase, 'per_peer'))} ` +
    `${dat(get(s, 'idle_memory', memoryTls, 'per_peer'))}`).join('\n') + '\n');
fs.writeFileSync(path.join(dir, 'handshake.dat'),
  servers.map((s) => `"${names[s]}" ` + pairs.flatMap((pair) => ['full', 'resumed']
    .map((mode) => dat(get(s, 'handshake', handshakeCase(mode, pair), 'handshakes_per_s')))).join(' ')).join('\n') + '\n');
fs.writeFileSync(path.join(dir, 'room_join.dat'),
  servers.filter((s) => get(s, 'room_join', roomCase, 'all_notified_median') !== undefined).map((s) => `"${names[s]}" ${dat(get(s, 'room_join', roomCase, 'all_notified_median'))} ${dat(get(s, 'room_join', roomCase, 'all_notified_max'))}`).join('\n') + '\n');
