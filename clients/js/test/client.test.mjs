// The client library against the real server binary over loopback sockets,
// on Node.js with the ws package as its WebSocket, and on Node.js's own where
// there is one (Node.js 20: run with --experimental-websocket).
//
// Environment: SIMPLE_SERVER_BINARY, the built simple_server (required).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import WebSocket from 'ws';

import { SignallingClient, SignallingError } from '../index.js';
import { startServer } from '../../../tests/browser/support/server_process.mjs';
import { startProxy } from './support/proxy.mjs';
import { makeKeyFile, makeToken } from './support/tokens.mjs';

const BINARY = process.env.SIMPLE_SERVER_BINARY;
if (!BINARY || !fs.existsSync(BINARY)) {
    throw new Error(`set SIMPLE_SERVER_BINARY to the built simple_server (now: ${BINARY ?? 'unset'})`);
}

const WAIT_MS = 20_000;
const TEST = { timeout: 90_000 };
const BACKOFF = { initialMs: 50, maxMs: 400 };

// Every client a test makes, closed after it; every server, stopped at the end.
const clients = new Set();
const started = new Set();
const cleanups = [];

afterEach(() => {
    for (const client of clients) client.close();
    clients.clear();
});

after(async () => {
    for (const server of started) await server.stop();
    for (const cleanup of cleanups) await cleanup();
});

async function serve(options = {}) {
    const server = await startServer(BINARY, options);
    started.add(server);
    return server;
}

/** The WebSocket class handed to clients: the ws package's, keeping every socket made. */
class TrackedWebSocket extends WebSocket {
    static made = [];

    constructor(url) {
        super(url);
        TrackedWebSocket.made.push(this);
    }
}

/** What a client emitted, in order, and a wait for the next event that matches. */
class Events {
    log = [];
    #claimed = new Set();
    #waiters = new Set();

    constructor(client) {
        for (const name of ['message', 'peer-joined', 'peer-left', 'room-message', 'session-ended',
            'reconnecting', 'reconnected', 'closed', 'error']) {
            client.on(name, (...args) => {
                this.log.push([name, ...args]);
                for (const check of this.#waiters) check();
            });
        }
    }

    names() {
        return this.log.map(([name]) => name);
    }

    /** Resolves with the arguments of the first unclaimed `name` event that satisfies `test`. */
    next(name, test = () => true) {
        return new Promise((resolve, reject) => {
            const check = () => {
                const index = this.log.findIndex((entry, i) => !this.#claimed.has(i) && entry[0] === name && test(...entry.slice(1)));
                if (index < 0) return;
                this.#claimed.add(index);
                this.#waiters.delete(check);
                clearTimeout(timer);
                resolve(this.log[index].slice(1));
            };
            const timer = setTimeout(() => {
                this.#waiters.delete(check);
                reject(new Error(`no ${name} event within ${WAIT_MS / 1000} s; events: ${JSON.stringify(this.log)}`));
            }, WAIT_MS);
            this.#waiters.add(check);
            check();
        });
    }
}

const events = new WeakMap();

function client(url, id, options = {}) {
    const c = new SignallingClient(url, { id, WebSocket: TrackedWebSocket, backoff: BACKOFF, ...options });
    clients.add(c);
    events.set(c, new Events(c));
    return c;
}

async function connected(url, id, options = {}) {
    const c = client(url, id, options);
    await c.connect();
    return c;
}

const seen = (c) => events.get(c);

/** Awaits a rejection and checks that it is a SignallingError with the given code and reason or message. */
async function refused(promise, { code, reason, message }) {
    const error = await promise.then(() => assert.fail('expected a SignallingError'), (e) => e);
    checkError(error, { code, reason, message });
    return error;
}

function checkError(error, { code, reason, message }) {
    assert.ok(error instanceof SignallingError, `not a SignallingError: ${error?.stack ?? error}`);
    assert.equal(error.code, code, error.message);
    if (reason !== undefined) assert.equal(error.reason, reason);
    if (message !== undefined) assert.match(error.message, message);
}

/** A function's exception, or a failure when it returns. */
function catching(action) {
    try {
        action();
    } catch (error) {
        return error;
    }
    return assert.fail('expected an exception');
}

function bytes(data) {
    return new Uint8Array(data instanceof ArrayBuffer ? data : data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
}

/** How many lines of the server's standard output match `pattern`. */
function linesMatching(server, pattern) {
    return server.stdout.split('\n').filter((line) => pattern.test(line)).length;
}

/** Waits until `check()` holds; for states that settle through several messages. */
async function eventually(check, what) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
        const result = await check();
        if (result) return result;
        if (Date.now() > deadline) assert.fail(`waited ${WAIT_MS / 1000} s for ${what}`);
        await delay(50);
    }
}

describe('sessions and rooms', () => {
    let server;

    before(async () => {
        server = await serve();
    });

    it('connects and registers', TEST, async () => {
        const c = client(server.url, 'ann');
        assert.deepEqual([c.id, c.state, c.room], ['ann', 'closed', null]);
        const connecting = c.connect();
        assert.equal(c.state, 'connecting');
        await connecting;
        assert.deepEqual([c.state, c.room], ['open', null]);
        await server.waitForLine(/^Registered peer 'ann' at /u);
    });

    it('relays text and binary both ways, verbatim, in order; the partner leaving ends the session', TEST, async () => {
        const alice = await connected(server.url, 'alice');
        const bob = await connected(server.url, 'bob');
        await alice.call('bob');
        // The callee learns of the session from the caller's first message.
        checkError(catching(() => bob.send('too early')), { code: 'STATE' });

        const payloads = [
            '{"type":"offer","sdp":"v=0"}',
            'ERROR peer looks like a reply',
            'SESSION_OK',
            'ROOM_OK alice bob',
            'ROOM_PEER_LIST',
            'two\nlines  and trailing blanks  ',
            '',
            new Uint8Array([0, 1, 2, 255]),
            new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 4),
            new Uint8Array([42, 43]).buffer,
        ];
        for (const [from, to] of [[alice, bob], [bob, alice]]) {
            for (const payload of payloads) from.send(payload);
            for (const payload of payloads) {
                const [data] = await seen(to).next('message');
                if (typeof payload === 'string') assert.equal(data, payload);
                else {
                    assert.ok(data instanceof ArrayBuffer, `binary arrives as an ArrayBuffer, not ${data}`);
                    assert.deepEqual(bytes(data), bytes(payload));
                }
            }
        }

        bob.close();
        assert.deepEqual(await seen(alice).next('closed'), [{ code: 1000, reason: '' }]);
        assert.deepEqual(seen(alice).names().filter((name) => name !== 'message'), ['session-ended', 'closed']);
        assert.equal(alice.state, 'closed');
        checkError(catching(() => alice.send('gone')), { code: 'STATE' });
    });

    it('joins a room, lists members, passes directed messages and tells of arrivals and departures', TEST, async () => {
        const carol = await connected(server.url, 'carol');
        assert.deepEqual(await carol.join('r1'), []);
        assert.equal(carol.room, 'r1');
        const dave = await connected(server.url, 'dave');
        assert.deepEqual(await dave.join('r1'), ['carol']);
        assert.deepEqual(await seen(carol).next('peer-joined'), ['dave']);

        for (const text of ['hello', 'inner  and trailing  blanks  ', 'ROOM_PEER_LEFT carol', '{"type":"candidate"}']) {
            dave.sendTo('carol', text);
            assert.deepEqual(await seen(carol).next('room-message'), ['dave', text]);
        }
        carol.sendTo('carol', 'to myself');
        assert.deepEqual(await seen(carol).next('room-message'), ['carol', 'to myself']);

        const erin = await connected(server.url, 'erin');
        assert.deepEqual((await erin.join('r1')).sort(), ['carol', 'dave']);
        assert.deepEqual((await carol.members()).sort(), ['dave', 'erin']);
        const [first, second] = await Promise.all([dave.members(), dave.members()]);
        assert.deepEqual([first.sort(), second.sort()], [['carol', 'erin'], ['carol', 'erin']]);

        erin.close();
        for (const member of [carol, dave]) assert.deepEqual(await seen(member).next('peer-left'), ['erin']);
        assert.deepEqual(await carol.members(), ['dave']);
        assert.deepEqual(seen(carol).log.filter(([name]) => name.startsWith('peer-')),
            [['peer-joined', 'dave'], ['peer-joined', 'erin'], ['peer-left', 'erin']]);
    });

    it('lets a callee\'s waiting command go to the caller as data, and follows the session', TEST, async () => {
        const frank = await connected(server.url, 'frank');
        const gina = await connected(server.url, 'gina');
        await frank.call('gina');
        // gina does not know yet: her ROOM is relayed to frank.
        const join = gina.join('lobby');
        assert.deepEqual(await seen(frank).next('message'), ['ROOM lobby']);
        frank.send('first words');
        await refused(join, { code: 'STATE', message: /another peer opened a session/u });
        assert.deepEqual(await seen(gina).next('message'), ['first words']);
        gina.send('answer');
        assert.deepEqual(await seen(frank).next('message'), ['answer']);
        assert.equal(gina.room, null);
    });
});

describe('refusals', () => {
    let plain;
    let guarded; // tokens, TURN and a room limit
    let key;
    let turnDir;

    before(async () => {
        key = makeKeyFile();
        turnDir = fs.mkdtempSync(path.join(os.tmpdir(), 'client-js-turn-'));
        fs.writeFileSync(path.join(turnDir, 'turn.key'), 'turn secret shared with the relay');
        cleanups.push(() => key.remove(), () => fs.rmSync(turnDir, { recursive: true, force: true }));
        plain = await serve({ args: ['--max-room-size', '1'] });
        guarded = await serve({
            args: ['--token-secret-file', key.file, '--turn-secret-file', path.join(turnDir, 'turn.key'),
                '--turn-uris', 'turn:127.0.0.1:3478?transport=udp,stun:127.0.0.1:3478'],
        });
    });

    const token = (sub, claims) => makeToken(key.key, sub, claims);

    // Each case: the server, the set-up of the refused client `me`, the
    // refused action, and the error it gets (as a rejection or an "error" event).
    const ERROR_REPLIES = [
        { name: 'call of an unknown peer', act: (me) => me.call('nobody'), reason: "peer 'nobody' not found" },
        {
            name: 'call of a peer in a room',
            async arrange(url) {
                await (await connected(url, 'busy-one')).join('elsewhere');
            },
            act: (me) => me.call('busy-one'),
            reason: "peer 'busy-one' busy",
        },
        { name: 'the room id "session"', act: (me) => me.join('session'), reason: "invalid room id 'session'" },
        {
            name: 'a full room',
            async arrange(url) {
                await (await connected(url, 'first-in')).join('small');
            },
            act: (me) => me.join('small'),
            reason: "room 'small' is full",
        },
        {
            name: 'a room outside the token\'s rooms',
            server: 'guarded',
            act: (me) => me.join('secret'),
            reason: "room 'secret' not allowed",
        },
        {
            name: 'a room message to an unknown peer',
            async arrange(url, me) {
                await me.join('r2');
            },
            act: (me) => me.sendTo('nobody', 'hi'),
            reason: "peer 'nobody' not found",
            asEvent: true,
        },
        {
            name: 'a room message to a peer outside the room',
            async arrange(url, me) {
                await connected(url, 'outsider');
                await me.join('r3');
            },
            act: (me) => me.sendTo('outsider', 'hi'),
            reason: "peer 'outsider' is not in the room",
            asEvent: true,
        },
        {
            name: 'a text that is no room command, written straight to the socket',
            async arrange(url, me) {
                await me.join('r4');
            },
            act: () => TrackedWebSocket.made.at(-1).send('SESSION somebody'),
            reason: 'invalid msg, already in room',
            asEvent: true,
        },
    ];

    for (const { name, server = 'plain', arrange, act, reason, asEvent = false } of ERROR_REPLIES) {
        it(`passes on the error reply to ${name}, and stays as it was`, TEST, async () => {
            const url = server === 'plain' ? plain.url : guarded.url;
            const id = `me-${ERROR_REPLIES.findIndex((c) => c.name === name)}`;
            const me = await connected(url, id, server === 'guarded' ? { token: token(id, { rooms: ['open'] }) } : {});
            await arrange?.(url, me);
            const roomBefore = me.room;
            if (asEvent) {
                act(me);
                const [error] = await seen(me).next('error');
                checkError(error, { code: 'ERROR', reason });
            } else {
                await refused(act(me), { code: 'ERROR', reason, message: new RegExp(reason.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&'), 'u') });
            }
            assert.deepEqual([me.state, me.room], ['open', roomBefore]);
            // Still usable in the same state.
            if (roomBefore === null) assert.deepEqual(await me.join(server === 'plain' ? `after-${id}` : 'open'), []);
            else assert.deepEqual(await me.members(), []);
        });
    }

    const CONNECT_REFUSALS = [
        { name: 'an id in use', server: 'plain', async arrange(url) { await connected(url, 'taken'); }, id: 'taken', code: 1002, reason: 'invalid peer uid' },
        { name: 'no token', id: 'tess', code: 401 },
        { name: 'a token signed with another key', id: 'tess', token: () => makeToken('another key of at least 32 bytes!!', 'tess'), code: 401 },
        { name: 'an expired token', id: 'tess', token: () => token('tess', { exp: Math.floor(Date.now() / 1000) - 3600 }), code: 401, reason: 'token expired' },
        { name: 'a token for another id', id: 'tess', token: () => token('someone-else'), code: 1008, reason: 'peer id not allowed' },
    ];

    for (const { name, server = 'guarded', arrange, id, token: tokenOf, code, reason } of CONNECT_REFUSALS) {
        it(`refuses to connect with ${name}: ${code}, closed, no reconnect`, TEST, async () => {
            const url = server === 'plain' ? plain.url : guarded.url;
            await arrange?.(url);
            const c = client(url, id, tokenOf ? { token: tokenOf() } : {});
            const error = await refused(c.connect(), { code, reason });
            assert.ok(error.reason !== '', `a reason comes with ${code}`);
            assert.equal(c.state, 'closed');
            await delay(3 * BACKOFF.maxMs);
            assert.deepEqual(seen(c).log, [['closed', { code, reason: error.reason }]]);
        });
    }

    it('ends a replaced connection with closed 4000, without reconnecting', TEST, async () => {
        const first = await connected(guarded.url, 'hal', { token: token('hal') });
        const partner = await connected(guarded.url, 'ida', { token: token('ida') });
        await first.call('ida');
        const second = await connected(guarded.url, 'hal', { token: token('hal') });
        assert.deepEqual(await seen(first).next('closed'), [{ code: 4000, reason: 'replaced by a newer connection' }]);
        assert.deepEqual(seen(first).names(), ['session-ended', 'closed']);
        assert.equal((await seen(partner).next('closed'))[0].code, 1000);
        await delay(3 * BACKOFF.maxMs);
        assert.deepEqual(seen(first).names(), ['session-ended', 'closed']);
        assert.equal(second.state, 'open');
    });

    it('fetches TURN credentials with the token, and none where the server offers none', TEST, async () => {
        const servers = await client(guarded.url, 'jo', { token: token('jo') }).turnCredentials();
        assert.ok(servers.length > 0);
        for (const entry of servers) {
            assert.match(entry.username, /^\d+:jo$/u);
            assert.equal(typeof entry.credential, 'string');
        }
        assert.deepEqual(servers.flatMap((entry) => [entry.urls].flat()).sort(),
            ['stun:127.0.0.1:3478', 'turn:127.0.0.1:3478?transport=udp']);
        await refused(client(guarded.url, 'jo').turnCredentials(), { code: 401 });
        assert.deepEqual(await client(plain.url, 'jo').turnCredentials(), []);
    });

    // Each case: what is done to a client in some state, and the code of the SignallingError it gets.
    const MISUSE = [
        { name: 'a peer id with a blank', act: () => new SignallingClient('ws://127.0.0.1:1', { id: 'a b', WebSocket }), code: 'ARGUMENT' },
        { name: 'an empty peer id', act: () => new SignallingClient('ws://127.0.0.1:1', { id: '', WebSocket }), code: 'ARGUMENT' },
        { name: 'an http URL', act: () => new SignallingClient('http://127.0.0.1:1', { id: 'x', WebSocket }), code: 'ARGUMENT' },
        { name: 'an unknown event', state: 'idle', act: (c) => c.on('nonsense', () => {}), code: 'ARGUMENT' },
        { name: 'send() before connect()', state: 'new', act: (c) => c.send('x'), code: 'STATE' },
        { name: 'call() before connect()', state: 'new', act: (c) => c.call('x'), code: 'STATE' },
        { name: 'connect() twice', state: 'idle', act: (c) => c.connect(), code: 'STATE' },
        { name: 'send() outside a session', state: 'idle', act: (c) => c.send('x'), code: 'STATE' },
        { name: 'sendTo() outside a room', state: 'idle', act: (c) => c.sendTo('x', 'y'), code: 'STATE' },
        { name: 'members() outside a room', state: 'idle', act: (c) => c.members(), code: 'STATE' },
        { name: 'call() of an empty id', state: 'idle', act: (c) => c.call(''), code: 'ARGUMENT' },
        { name: 'join() of a room id with a blank', state: 'idle', act: (c) => c.join('two words'), code: 'ARGUMENT' },
        { name: 'send() of a number', state: 'session', act: (c) => c.send(42), code: 'ARGUMENT' },
        { name: 'join() in a session', state: 'session', act: (c) => c.join('r'), code: 'STATE', message: /in a session/u },
        { name: 'call() in a room', state: 'room', act: (c) => c.call('x'), code: 'STATE', message: /in room "r9"/u },
        { name: 'join() in a room', state: 'room', act: (c) => c.join('r'), code: 'STATE' },
        { name: 'send() in a room', state: 'room', act: (c) => c.send('x'), code: 'STATE', message: /sendTo/u },
        { name: 'an empty room message', state: 'room', act: (c) => c.sendTo('x', ''), code: 'ARGUMENT' },
        { name: 'a room message that begins with a blank', state: 'room', act: (c) => c.sendTo('x', ' y'), code: 'ARGUMENT' },
        { name: 'a second call() while one waits', state: 'calling', act: (c) => c.call('x'), code: 'STATE', message: /waiting/u },
    ];

    for (const { name, state, act, code, message } of MISUSE) {
        it(`refuses ${name} with a SignallingError ${code}, and stays usable`, TEST, async () => {
            const index = MISUSE.findIndex((c) => c.name === name);
            const id = `misuse-${index}`;
            const c = state === undefined ? null : client(plain.url, id);
            if (state !== undefined && state !== 'new') await c.connect();
            let waiting = null;
            if (state === 'session') await c.call(id);
            if (state === 'room') await c.join('r9');
            if (state === 'calling') waiting = c.call(id);
            let error;
            try {
                const result = act(c);
                error = result instanceof Promise ? await result.then(() => null, (e) => e) : null;
            } catch (thrown) {
                error = thrown;
            }
            checkError(error, { code, message });
            if (c === null) return;
            if (state === 'new') {
                await c.connect();
                return;
            }
            await waiting;
            // The client goes on as before: the state's own operation works.
            if (state === 'idle') await c.call(id);
            if (state === 'idle' || state === 'session' || state === 'calling') {
                c.send('still here');
                assert.deepEqual(await seen(c).next('message'), ['still here']);
            }
            if (state === 'room') assert.deepEqual(await c.members(), []);
            assert.equal(c.state, 'open');
        });
    }
});

describe('reconnection', () => {
    it('survives a restart of the server: registers again, rejoins its room, ends its session', TEST, async () => {
        const server = await serve();
        const [alice, bob, carol, dave] = await Promise.all(['alice', 'bob', 'carol', 'dave'].map((id) => connected(server.url, id)));
        const joined = new Map([[alice, await alice.join('r')], [bob, await bob.join('r')]]);
        await carol.call('dave');
        carol.send('hello');
        await seen(dave).next('message');

        await server.kill();
        for (const c of [alice, bob, carol, dave]) {
            const [info] = await seen(c).next('reconnecting');
            assert.equal(info.code, 1006);
            assert.equal(info.attempt, 1);
            assert.ok(info.delayMs >= 0 && info.delayMs <= BACKOFF.initialMs, `the first delay ${info.delayMs} ms is within ${BACKOFF.initialMs} ms`);
            assert.equal(c.state, 'reconnecting');
            checkError(catching(() => c.send('lost')), { code: 'STATE' });
        }
        for (const c of [carol, dave]) assert.deepEqual(seen(c).names().filter((n) => n !== 'message').slice(0, 2), ['session-ended', 'reconnecting']);
        assert.equal(alice.room, 'r');

        const again = await serve({ port: server.port });
        for (const c of [alice, bob, carol, dave]) await seen(c).next('reconnected');
        await again.waitForLine(/^'alice' command 'ROOM r'$/u);
        await again.waitForLine(/^'bob' command 'ROOM r'$/u);
        for (const [self, other] of [[alice, 'bob'], [bob, 'alice']]) {
            assert.equal(self.room, 'r');
            assert.deepEqual(await self.members(), [other]);
            // Whatever order the two came back in, the events add up to the list.
            const present = seen(self).log.filter(([name]) => name === 'peer-joined' || name === 'peer-left')
                .reduce((set, [name, id]) => (name === 'peer-joined' ? set.add(id) : (set.delete(id), set)), new Set(joined.get(self)));
            assert.deepEqual([...present], [other]);
        }
        for (const c of [carol, dave]) assert.deepEqual([c.state, c.room], ['open', null]);
        await carol.call('dave');
        carol.send('hello again');
        assert.deepEqual(await seen(dave).next('message', (text) => text === 'hello again'), ['hello again']);
    });

    it('after a network drop, rejoins: the members are told, and it tells of the changes while it was away', TEST, async () => {
        const server = await serve();
        const proxy = await startProxy(server.port);
        cleanups.push(() => proxy.close());
        const [frank, hank] = await Promise.all(['frank', 'hank'].map((id) => connected(server.url, id)));
        await frank.join('q');
        await hank.join('q');
        const erin = await connected(proxy.url, 'erin');
        assert.deepEqual((await erin.join('q')).sort(), ['frank', 'hank']);

        proxy.refuse(true);
        proxy.drop();
        for (const member of [frank, hank]) assert.deepEqual(await seen(member).next('peer-left'), ['erin']);
        await seen(erin).next('reconnecting', ({ attempt }) => attempt > 1);
        assert.deepEqual([erin.state, erin.room], ['reconnecting', 'q']);
        // While erin is away frank leaves and gail comes; hank stays.
        frank.close();
        await seen(hank).next('peer-left');
        const gail = await connected(server.url, 'gail');
        assert.deepEqual(await gail.join('q'), ['hank']);

        proxy.refuse(false);
        await seen(erin).next('reconnected');
        assert.deepEqual(seen(erin).names().filter((name) => name !== 'reconnecting'), ['peer-left', 'peer-joined', 'reconnected']);
        assert.deepEqual(seen(erin).log.filter(([name]) => name.startsWith('peer-')), [['peer-left', 'frank'], ['peer-joined', 'gail']]);
        for (const member of [hank, gail]) assert.deepEqual(await seen(member).next('peer-joined', (id) => id === 'erin'), ['erin']);
        erin.sendTo('hank', 'back');
        assert.deepEqual(await seen(hank).next('room-message'), ['erin', 'back']);
    });

    for (const withToken of [false, true]) {
        it(withToken
            ? 'with a token, takes its id back from the stale connection at once'
            : 'without a token, retries while the stale connection still holds its id', TEST, async () => {
            const key = makeKeyFile();
            cleanups.push(() => key.remove());
            const server = await serve({ args: withToken ? ['--token-secret-file', key.file] : [] });
            const proxy = await startProxy(server.port);
            cleanups.push(() => proxy.close());
            const options = withToken ? { token: makeToken(key.key, 'gus') } : {};
            const gus = await connected(proxy.url, 'gus', options);
            await gus.join('hall');

            proxy.strand();
            if (withToken) {
                await seen(gus).next('reconnected');
                await eventually(() => linesMatching(server, /^'gus' command 'ROOM hall'$/u) === 2, 'the room joined again');
            } else {
                const [info] = await seen(gus).next('reconnecting', ({ code }) => code === 1002);
                assert.equal(info.reason, 'invalid peer uid');
                assert.equal(gus.state, 'reconnecting');
                proxy.release();
                await seen(gus).next('reconnected');
            }
            assert.deepEqual([gus.state, gus.room], ['open', 'hall']);
            assert.equal(seen(gus).log.some(([name, info]) => name === 'reconnecting' && info.code === 1002), !withToken);
        });
    }

    // close() at each point of a connection's life, and reconnect: false.
    const ENDINGS = [
        { name: 'close() while open', act: async (c) => c.close(), closed: { code: 1000, reason: 'closed by the client' }, serverSees: true },
        {
            name: 'close() while reconnecting',
            async act(c, server) {
                await server.kill();
                await seen(c).next('reconnecting');
                c.close();
            },
            closed: { code: 1000, reason: 'closed by the client' },
            reconnects: true,
        },
        {
            name: 'a lost connection with reconnect: false',
            options: { reconnect: false },
            act: (c, server) => server.kill(),
            closed: { code: 1006, reason: '' },
        },
    ];

    for (const { name, options = {}, act, closed, reconnects = false, serverSees = false } of ENDINGS) {
        it(`ends for good after ${name}`, TEST, async () => {
            const server = await serve();
            const c = await connected(server.url, 'kim', options);
            await c.join('r');
            const madeBefore = TrackedWebSocket.made.length;
            await act(c, server);
            assert.deepEqual(await seen(c).next('closed'), [closed]);
            assert.deepEqual([c.state, c.room], ['closed', null]);
            const sockets = TrackedWebSocket.made.length;
            await delay(3 * BACKOFF.maxMs);
            assert.equal(TrackedWebSocket.made.length, sockets, 'no socket is opened after the end');
            assert.equal(seen(c).names().includes('reconnecting'), reconnects);
            assert.equal(seen(c).names().at(-1), 'closed');
            if (!reconnects) assert.equal(TrackedWebSocket.made.length, madeBefore);
            if (serverSees) await server.waitForLine(/^Disconnected from peer 'kim' at /u);
        });
    }
});

// The same client on the runtime's own WebSocket, as in browsers and on
// Node.js 22 (Node.js 20 has it with --experimental-websocket): there a
// refused upgrade hides its status, and a failed connection may fire no close.
const OWN_WEBSOCKET = globalThis.WebSocket;

describe('on the runtime\'s own WebSocket', {
    skip: typeof OWN_WEBSOCKET !== 'function' && 'this Node.js has no WebSocket of its own (on Node.js 20: --experimental-websocket)',
}, () => {
    let server;
    let proxy;
    let key;
    const own = (id, options = {}) => ({ WebSocket: OWN_WEBSOCKET, token: makeToken(key.key, id), ...options });

    before(async () => {
        key = makeKeyFile();
        cleanups.push(() => key.remove());
        server = await serve({ args: ['--token-secret-file', key.file] });
        proxy = await startProxy(server.port);
        cleanups.push(() => proxy.close());
    });

    it('relays text and binary, and ends with the partner', TEST, async () => {
        const amy = await connected(server.url, 'amy', own('amy'));
        const ben = await connected(server.url, 'ben', own('ben'));
        await amy.call('ben');
        amy.send('text');
        amy.send(new Uint8Array([1, 2, 3]));
        assert.deepEqual(await seen(ben).next('message'), ['text']);
        const [data] = await seen(ben).next('message');
        assert.deepEqual(bytes(data), new Uint8Array([1, 2, 3]));
        ben.close();
        assert.deepEqual(await seen(amy).next('closed'), [{ code: 1000, reason: '' }]);
        assert.deepEqual(seen(amy).names(), ['session-ended', 'closed']);
    });

    it('refuses a bad token with 401 and its reason', TEST, async () => {
        const c = client(server.url, 'cal', own('cal', { token: 'not.a.token' }));
        await refused(c.connect(), { code: 401, reason: 'token malformed' });
        assert.deepEqual(seen(c).names(), ['closed']);
    });

    it('reconnects after a network drop and rejoins its room', TEST, async () => {
        const dot = await connected(proxy.url, 'dot', own('dot'));
        await dot.join('own');
        proxy.refuse(true);
        proxy.drop();
        await seen(dot).next('reconnecting', ({ attempt }) => attempt > 1);
        proxy.refuse(false);
        await seen(dot).next('reconnected');
        assert.deepEqual([dot.state, dot.room], ['open', 'own']);
        await eventually(() => linesMatching(server, /^'dot' command 'ROOM own'$/u) === 2, 'the room joined again');
    });
});
