// Generated from clients/js/index.js by clients/js/tools/make_classic_script.mjs:
// edit those and run the tool. A classic script, so that the page also works
// opened from the file system; it defines the global SimpleServerClient.
const SimpleServerClient = (() => {
'use strict';

// Client of the simple_server signalling protocol for browsers and Node.js:
// the protocol as an API, with reconnection. No runtime dependencies, and no
// import statements: tools/make_classic_script.mjs turns this file into the
// classic script the demo page loads.
//
// Where the client stands is one value, #phase:
//   closed        no connection; connect() leaves it
//   connecting    the first connection: socket opening, HELLO sent
//   reconnecting  the connection was lost: waiting out the backoff, or a new
//                 socket registering and rejoining the room it was in
//   idle          registered, in no session and no room
//   calling       SESSION sent, waiting for SESSION_OK or ERROR
//   joining       ROOM sent, waiting for ROOM_OK or ERROR
//   session       every message either way is the partner's data
//   room          every message is the server's; ROOM_PEER_MSG and
//                 ROOM_PEER_LIST are the only commands
// The public `state` folds the last five into "open". Only the end of the
// connection leaves a session or a room.

const HELLO = 'HELLO';
const SESSION = 'SESSION';
const SESSION_OK = 'SESSION_OK';
const ROOM = 'ROOM';
const ROOM_OK = 'ROOM_OK';
const ROOM_PEER_JOINED = 'ROOM_PEER_JOINED';
const ROOM_PEER_LEFT = 'ROOM_PEER_LEFT';
const ROOM_PEER_MSG = 'ROOM_PEER_MSG';
const ROOM_PEER_LIST = 'ROOM_PEER_LIST';
const ERROR = 'ERROR';

// The server cuts commands at exactly these characters: an id holding one
// can never be registered or named, and leading ones of a room message's
// text are dropped.
const SERVER_WHITESPACE = /[\t\n\v\f\r\x1c-\x20\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

const EVENTS = new Set(['message', 'peer-joined', 'peer-left', 'room-message', 'session-ended',
    'reconnecting', 'reconnected', 'closed', 'error']);

// Ends worth another try: the server went away, restarts, fails, or is
// fenced off from its cluster for a while; a network error shows as 1006.
const RECONNECT_CODES = new Set([1001, 1005, 1006, 1011, 1012, 1013, 1014]);
// HTTP refusals of the upgrade that pass with time: limits and a draining server.
const RECONNECT_STATUSES = new Set([429, 500, 502, 503, 504]);
// Refusals of the upgrade that a plain GET of the same URL meets again.
const REFUSAL_STATUSES = new Set([401, 403, 429, 503]);

// Without a token the server keeps a vanished connection's id until it
// notices the loss (about a minute); until then HELLO is refused with 1002.
const ID_HELD_CLOSE = { code: 1002, reason: 'invalid peer uid' };
const ID_HELD_RETRY_MS = 70_000;

const OPEN = 1;
const CLOSED_BY_CLIENT = 'closed by the client';

class SignallingError extends Error {
    /**
     * code: a close code, an HTTP status, "ERROR" for an error reply of the
     * server, "STATE" for a call made in the wrong state, "ARGUMENT" for bad
     * input, "PROTOCOL" for a message the protocol does not allow.
     */
    constructor(code, reason, message) {
        super(message ?? `${reason} (${code})`);
        this.name = 'SignallingError';
        this.code = code;
        this.reason = reason;
    }
}

function quote(text) {
    return JSON.stringify(text);
}

function argumentError(message) {
    return new SignallingError('ARGUMENT', message, message);
}

function checkId(value, what) {
    if (typeof value !== 'string' || value === '' || SERVER_WHITESPACE.test(value)) {
        throw argumentError(`${what} must be a non-empty text without whitespace, not ${typeof value === 'string' ? quote(value) : typeof value}`);
    }
}

function isId(text) {
    return text !== '' && !SERVER_WHITESPACE.test(text);
}

/** The ids of "KEYWORD id id ...", where an empty list leaves "KEYWORD "; null for any other form. */
function parseIdList(text, keyword) {
    if (!text.startsWith(`${keyword} `)) return null;
    const rest = text.slice(keyword.length + 1);
    if (rest === '') return [];
    const ids = rest.split(' ');
    return ids.every(isId) ? ids : null;
}

function describeEnd(code, reason) {
    if (typeof code === 'number' && code >= 100 && code < 600) return `HTTP ${code}${reason ? ` ${reason}` : ''}`;
    return `close ${code}${reason ? ` ${quote(reason)}` : ''}`;
}

function isReconnectable(code) {
    return RECONNECT_CODES.has(code) || RECONNECT_STATUSES.has(code);
}

/** A handler's exception surfaces as an uncaught one, as EventTarget does, without breaking the client. */
function reportLater(error) {
    if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
    else setTimeout(() => { throw error; });
}

function binaryOf(data) {
    if (ArrayBuffer.isView(data)) return data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
    return data;
}

function httpStatusIn(event) {
    // The ws package names the status of a refused upgrade in its error.
    const text = `${event?.message ?? ''} ${event?.error?.message ?? ''}`;
    const match = /Unexpected server response: (\d{3})/u.exec(text);
    return match ? Number(match[1]) : null;
}

class SignallingClient {
    #url;
    #id;
    #token;
    #WebSocket;
    #reconnect;
    #initialMs;
    #maxMs;

    #phase = 'closed';
    #socket = null; // { ws, opened, registered, error } of the live socket
    #epoch = 0; // counts connect() and close(), so late results of an older connection are dropped
    #connecting = null; // { resolve, reject } of connect()
    #pending = null; // { command, arg, resolve, reject, rejoin } of SESSION or ROOM
    #listRequests = []; // members() waiting, in the order of their ROOM_PEER_LIST
    #room = null;
    #members = new Set();
    #attempt = 0;
    #retryTimer = null;
    #idHeldSince = null;
    #handlers = new Map();

    constructor(url, options = {}) {
        if (options === null || typeof options !== 'object') throw argumentError('options must be an object with at least an id');
        checkId(options.id, 'the peer id (options.id)');
        let parsed;
        try {
            parsed = new URL(String(url));
        } catch {
            throw argumentError(`${quote(String(url))} is not a URL: use ws://host:port, or wss://host:port for TLS`);
        }
        if (parsed.protocol !== 'ws:' && parsed.protocol !== 'wss:') {
            throw argumentError(`${quote(parsed.href)} is not a WebSocket URL: use ws://host:port, or wss://host:port for TLS`);
        }
        if (options.token !== undefined && options.token !== null && (typeof options.token !== 'string' || options.token === '')) {
            throw argumentError('options.token must be a non-empty text when given');
        }
        const WebSocketClass = options.WebSocket ?? globalThis.WebSocket;
        if (typeof WebSocketClass !== 'function') {
            throw argumentError('no WebSocket here: pass a constructor as options.WebSocket (on Node.js 20, the ws package)');
        }
        const { initialMs = 500, maxMs = 30_000 } = options.backoff ?? {};
        if (!(Number.isFinite(initialMs) && initialMs >= 0 && Number.isFinite(maxMs) && maxMs >= initialMs)) {
            throw argumentError('options.backoff needs 0 <= initialMs <= maxMs, in milliseconds');
        }
        this.#url = parsed;
        this.#id = options.id;
        this.#token = options.token ?? null;
        this.#WebSocket = WebSocketClass;
        this.#reconnect = options.reconnect ?? true;
        this.#initialMs = initialMs;
        this.#maxMs = maxMs;
    }

    get id() {
        return this.#id;
    }

    /** The room this client is in or is rejoining, else null. */
    get room() {
        return this.#room;
    }

    get state() {
        switch (this.#phase) {
            case 'closed':
            case 'connecting':
            case 'reconnecting':
                return this.#phase;
            default:
                return 'open';
        }
    }

    /** Connects and registers; resolves once the server answered HELLO. */
    connect() {
        if (this.#phase !== 'closed') return Promise.reject(this.#stateError('connect()', 'it is already connected or connecting'));
        this.#epoch += 1;
        this.#phase = 'connecting';
        this.#attempt = 0;
        this.#idHeldSince = null;
        return new Promise((resolve, reject) => {
            this.#connecting = { resolve, reject };
            this.#openSocket();
        });
    }

    /** Opens a session with a peer: SESSION; resolves on SESSION_OK. */
    call(peerId) {
        return this.#command(SESSION, peerId, 'the id of the peer to call');
    }

    /** Joins a room: ROOM; resolves with the ids of the members already there. */
    join(roomId) {
        return this.#command(ROOM, roomId, 'the room id');
    }

    /** Sends data to the session partner, verbatim. */
    send(data) {
        if (this.#phase !== 'session') {
            throw this.#stateError('send()', this.#phase === 'room' ? 'it is in a room (use sendTo())' : 'it is in no session');
        }
        const text = typeof data === 'string';
        if (!text && !(data instanceof ArrayBuffer) && !(data instanceof Uint8Array)) {
            throw argumentError('send() takes a string, an ArrayBuffer or a Uint8Array');
        }
        this.#write(data);
    }

    /** Sends a text to one member of this client's room: ROOM_PEER_MSG. */
    sendTo(peerId, text) {
        checkId(peerId, 'the id of the member to send to');
        if (typeof text !== 'string' || text === '' || SERVER_WHITESPACE.test(text[0])) {
            // The server cuts the text off the command at whitespace: leading
            // whitespace would be lost, and a text of nothing else ends the connection.
            throw argumentError('a room message must be a non-empty text that does not begin with whitespace');
        }
        if (this.#phase !== 'room') throw this.#stateError('sendTo()', 'it is in no room');
        this.#write(`${ROOM_PEER_MSG} ${peerId} ${text}`);
    }

    /** Asks the server for the other members of this client's room: ROOM_PEER_LIST. */
    members() {
        if (this.#phase !== 'room') return Promise.reject(this.#stateError('members()', 'it is in no room'));
        return new Promise((resolve, reject) => {
            this.#write(ROOM_PEER_LIST);
            this.#listRequests.push({ resolve, reject });
        });
    }

    /** The server's TURN credentials as RTCIceServer entries; [] where it offers none. */
    async turnCredentials() {
        const url = new URL(this.#url.href);
        url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
        url.pathname = '/turn-credentials';
        url.search = '';
        if (this.#token !== null) url.searchParams.set('token', this.#token);
        let response;
        try {
            response = await fetch(url.href);
        } catch {
            // A server without TURN answers this path without CORS headers,
            // which a browser reports like a network failure.
            return [];
        }
        if (response.status === 401 || response.status === 403) {
            const reason = (await response.text().catch(() => '')).trim();
            throw new SignallingError(response.status, reason, `the server refused TURN credentials: ${describeEnd(response.status, reason)}`);
        }
        if (!response.ok) return [];
        let body;
        try {
            body = await response.json();
        } catch (error) {
            throw new SignallingError('PROTOCOL', error.message, `the TURN credentials of ${url.origin} are not JSON: ${error.message}`);
        }
        const servers = body?.iceServers;
        const valid = Array.isArray(servers) && servers.every((server) => server !== null && typeof server === 'object'
            && (typeof server.urls === 'string' || (Array.isArray(server.urls) && server.urls.every((u) => typeof u === 'string'))));
        if (!valid) {
            throw new SignallingError('PROTOCOL', 'no iceServers list', `the TURN credentials of ${url.origin} hold no valid iceServers list`);
        }
        return servers;
    }

    /** Closes with 1000; no reconnect follows. */
    close() {
        if (this.#phase === 'closed') return;
        const socket = this.#socket;
        this.#socket = null;
        if (socket?.ws) {
            this.#detach(socket);
            socket.ws.close(1000);
        }
        this.#finish(1000, CLOSED_BY_CLIENT, null);
    }

    on(event, handler) {
        this.#checkEvent(event, handler);
        if (!this.#handlers.has(event)) this.#handlers.set(event, new Set());
        this.#handlers.get(event).add(handler);
        return this;
    }

    off(event, handler) {
        this.#checkEvent(event, handler);
        this.#handlers.get(event)?.delete(handler);
        return this;
    }

    #checkEvent(event, handler) {
        if (!EVENTS.has(event)) throw argumentError(`there is no event ${quote(String(event))}; the events are ${[...EVENTS].join(', ')}`);
        if (typeof handler !== 'function') throw argumentError(`the handler of ${event} must be a function`);
    }

    #emit(event, ...args) {
        for (const handler of [...(this.#handlers.get(event) ?? [])]) {
            try {
                handler(...args);
            } catch (error) {
                reportLater(error);
            }
        }
    }

    #stateError(what, why) {
        const where = this.#phase === 'closed' ? 'it is not connected' : why;
        return new SignallingError('STATE', `${what} while ${this.state}`, `${what} cannot be used now: ${where}`);
    }

    #command(keyword, target, what) {
        try {
            checkId(target, what);
        } catch (error) {
            return Promise.reject(error);
        }
        const call = `${keyword === SESSION ? 'call' : 'join'}(${quote(target)})`;
        if (this.#phase !== 'idle') {
            const why = {
                calling: 'a call is still waiting for its answer',
                joining: 'a join is still waiting for its answer',
                session: 'it is in a session, which only the end of the connection leaves',
                room: `it is in room ${quote(this.#room)}, which only the end of the connection leaves`,
            }[this.#phase] ?? 'it is not connected';
            return Promise.reject(this.#stateError(call, why));
        }
        return new Promise((resolve, reject) => {
            this.#write(`${keyword} ${target}`);
            this.#pending = { command: keyword, arg: target, resolve, reject, rejoin: false };
            this.#phase = keyword === SESSION ? 'calling' : 'joining';
        });
    }

    #write(data) {
        const ws = this.#socket?.ws;
        // A socket that is closing would drop the data without a word.
        if (!ws || ws.readyState !== OPEN) throw new SignallingError('STATE', 'not open', 'cannot send: the connection is closing');
        ws.send(data);
    }

    #socketUrl() {
        const url = new URL(this.#url.href);
        if (this.#token !== null) url.searchParams.set('token', this.#token);
        return url.href;
    }

    #openSocket() {
        let ws;
        try {
            ws = new this.#WebSocket(this.#socketUrl());
        } catch (error) {
            const socket = { ws: null, opened: false, registered: false, error };
            this.#socket = socket;
            queueMicrotask(() => {
                if (this.#socket === socket) this.#onSocketEnd(socket, 1006, error.message).catch(reportLater);
            });
            return;
        }
        const socket = { ws, opened: false, registered: false, error: null };
        this.#socket = socket;
        ws.binaryType = 'arraybuffer';
        ws.onopen = () => {
            if (this.#socket !== socket) return;
            socket.opened = true;
            ws.send(`${HELLO} ${this.#id}`);
        };
        ws.onmessage = (event) => {
            if (this.#socket === socket) this.#onMessage(socket, event.data);
        };
        ws.onerror = (event) => {
            socket.error = event;
            // A connection that fails before it opens always ends with 1006,
            // and some WebSockets (Node.js 20's own) never fire close after it.
            if (!socket.opened && this.#socket === socket) this.#onSocketEnd(socket, 1006, '').catch(reportLater);
        };
        ws.onclose = (event) => {
            if (this.#socket === socket) this.#onSocketEnd(socket, event.code, event.reason ?? '').catch(reportLater);
        };
    }

    #detach(socket) {
        if (!socket.ws) return;
        socket.ws.onopen = socket.ws.onmessage = socket.ws.onclose = null;
        // The ws package throws an error event that has no listener.
        socket.ws.onerror = () => {};
    }

    #onMessage(socket, raw) {
        const data = typeof raw === 'string' ? raw : binaryOf(raw);
        switch (this.#phase) {
            case 'connecting':
            case 'reconnecting':
                if (socket.registered) this.#onReply(data);
                else this.#onGreeting(data);
                return;
            case 'idle':
                // The callee of a session is told nothing: a message while no
                // command waits is the caller's data.
                this.#phase = 'session';
                this.#emit('message', data);
                return;
            case 'calling':
            case 'joining':
                this.#onReply(data);
                return;
            case 'session':
                this.#emit('message', data);
                return;
            case 'room':
                this.#onRoomMessage(data);
                return;
        }
    }

    #onGreeting(data) {
        if (data !== HELLO) {
            const shown = typeof data === 'string' ? quote(data) : `${data.byteLength} binary bytes`;
            this.#failProtocol(`the server answered HELLO with ${shown}`);
            return;
        }
        this.#socket.registered = true;
        if (this.#phase === 'connecting') {
            this.#phase = 'idle';
            const { resolve } = this.#connecting;
            this.#connecting = null;
            resolve();
        } else if (this.#room !== null) {
            try {
                this.#write(`${ROOM} ${this.#room}`);
            } catch {
                return; // closing already: its close event brings the next try
            }
            this.#pending = { command: ROOM, arg: this.#room, resolve() {}, reject() {}, rejoin: true };
        } else {
            this.#reconnected('idle');
        }
    }

    #onReply(data) {
        const pending = this.#pending;
        this.#pending = null;
        const command = `${pending.command} ${pending.arg}`;
        if (typeof data === 'string' && data.startsWith(`${ERROR} `)) {
            const detail = data.slice(ERROR.length + 1);
            const error = new SignallingError(ERROR, detail, `the server refused ${quote(command)}: ${detail}`);
            if (pending.rejoin) this.#rejoinFailed(error);
            else {
                this.#phase = 'idle';
                pending.reject(error);
            }
            return;
        }
        if (pending.command === SESSION && data === SESSION_OK) {
            this.#phase = 'session';
            pending.resolve();
            return;
        }
        const ids = pending.command === ROOM && typeof data === 'string' ? parseIdList(data, ROOM_OK) : null;
        if (ids !== null) {
            this.#room = pending.arg;
            if (pending.rejoin) {
                this.#phase = 'room';
                this.#reconcile(ids);
                this.#reconnected('room');
            } else {
                this.#members = new Set(ids);
                this.#phase = 'room';
                pending.resolve(ids);
            }
            return;
        }
        // Any other message is a partner's: another peer made this one its
        // callee before the server read the command, which then went to that
        // peer as data.
        const error = new SignallingError('STATE', 'in a session',
            `${quote(command)} was not answered: another peer opened a session with this one first, and the command went to that peer as data`);
        if (pending.rejoin) this.#rejoinFailed(error);
        else pending.reject(error);
        this.#phase = 'session';
        this.#emit('message', data);
    }

    #rejoinFailed(error) {
        const left = [...this.#members];
        this.#room = null;
        this.#members = new Set();
        this.#phase = 'idle';
        this.#emit('error', error);
        for (const id of left) this.#emit('peer-left', id);
        this.#reconnected('idle');
    }

    #reconnected(phase) {
        this.#phase = phase;
        this.#attempt = 0;
        this.#idHeldSince = null;
        this.#emit('reconnected');
    }

    #onRoomMessage(data) {
        if (typeof data !== 'string') {
            this.#emit('error', new SignallingError('PROTOCOL', 'binary message',
                `the server sent a binary message (${data.byteLength} bytes) in room ${quote(this.#room)}, where it sends only text`));
            return;
        }
        const space = data.indexOf(' ');
        const keyword = space < 0 ? data : data.slice(0, space);
        const rest = space < 0 ? null : data.slice(space + 1);
        switch (keyword) {
            case ROOM_PEER_JOINED:
                if (rest === null || !isId(rest)) break;
                if (!this.#members.has(rest)) {
                    this.#members.add(rest);
                    this.#emit('peer-joined', rest);
                }
                return;
            case ROOM_PEER_LEFT:
                if (rest === null || !isId(rest)) break;
                if (this.#members.delete(rest)) this.#emit('peer-left', rest);
                return;
            case ROOM_PEER_MSG: {
                // The sender's id holds no whitespace, so the first space ends it.
                const cut = rest === null ? -1 : rest.indexOf(' ');
                if (cut < 0 || !isId(rest.slice(0, cut))) break;
                this.#emit('room-message', rest.slice(0, cut), rest.slice(cut + 1));
                return;
            }
            case ROOM_PEER_LIST: {
                const ids = parseIdList(data, ROOM_PEER_LIST);
                const request = this.#listRequests.shift();
                if (ids === null) {
                    const error = new SignallingError('PROTOCOL', data, `the server's member list ${quote(data)} is not a list of ids`);
                    if (request) request.reject(error);
                    else this.#emit('error', error);
                    return;
                }
                this.#reconcile(ids);
                request?.resolve(ids);
                return;
            }
            case ERROR:
                if (rest === null) break;
                // In a room only a room message can be refused, and it has no
                // answer of its own to wait for.
                this.#emit('error', new SignallingError(ERROR, rest, `the server refused a message in room ${quote(this.#room)}: ${rest}`));
                return;
        }
        this.#emit('error', new SignallingError('PROTOCOL', data, `the server sent ${quote(data)} in room ${quote(this.#room)}, which is no message of the protocol`));
    }

    /** Takes a fresh member list, telling of every difference from the one held. */
    #reconcile(ids) {
        const before = this.#members;
        this.#members = new Set(ids);
        for (const id of before) if (!this.#members.has(id)) this.#emit('peer-left', id);
        for (const id of this.#members) if (!before.has(id)) this.#emit('peer-joined', id);
    }

    #failProtocol(why) {
        const socket = this.#socket;
        this.#socket = null;
        this.#detach(socket);
        socket.ws.close(1000);
        this.#finish(1002, why, new SignallingError('PROTOCOL', why, `connection to ${this.#url.origin} ended: ${why}`));
    }

    async #onSocketEnd(socket, code, reason) {
        this.#socket = null;
        this.#detach(socket);
        // Browsers and Node.js's own WebSocket hide the HTTP answer that
        // refused an upgrade: a plain GET of the same URL meets it again.
        if (!socket.opened && code === 1006) {
            const epoch = this.#epoch;
            const refusal = await this.#refusalOf(socket);
            if (epoch !== this.#epoch) return;
            if (refusal) ({ code, reason } = refusal);
        }
        this.#onEnd(code, reason);
    }

    async #refusalOf(socket) {
        let status = httpStatusIn(socket.error);
        let reason = '';
        if (typeof fetch !== 'function') return status === null ? null : { code: status, reason };
        try {
            const signal = typeof AbortSignal.timeout === 'function' ? AbortSignal.timeout(5_000) : undefined;
            const response = await fetch(this.#socketUrl().replace(/^ws/u, 'http'), { signal });
            const text = (await response.text()).trim();
            if (response.status === status || (status === null && REFUSAL_STATUSES.has(response.status))) {
                status = response.status;
                reason = text;
            }
        } catch {
            // Not reachable, or hidden from a page by CORS: the status is unknown.
        }
        return status === null ? null : { code: status, reason };
    }

    #onEnd(code, reason) {
        const error = (what) => new SignallingError(code, reason, `${what}: ${describeEnd(code, reason)}`);
        switch (this.#phase) {
            case 'closed':
                return;
            case 'connecting':
                this.#finish(code, reason, error(`cannot connect to ${this.#url.origin} as ${quote(this.#id)}`));
                return;
            case 'reconnecting':
                this.#pending = null;
                if (this.#mayRetry(code, reason)) this.#retry(code, reason);
                else this.#finish(code, reason, error(`reconnecting to ${this.#url.origin} as ${quote(this.#id)} failed`));
                return;
        }
        const lost = error('the connection ended');
        const wasSession = this.#phase === 'session';
        const pending = this.#pending;
        const requests = this.#listRequests;
        this.#pending = null;
        this.#listRequests = [];
        if (this.#phase !== 'room') this.#room = null;
        const reconnect = this.#reconnect && isReconnectable(code);
        this.#phase = reconnect ? 'reconnecting' : 'closed';
        const epoch = this.#epoch;
        pending?.reject(lost);
        for (const request of requests) request.reject(lost);
        if (wasSession) this.#emit('session-ended');
        // A handler may have closed the client, or closed and connected it again.
        if (epoch !== this.#epoch || this.#phase !== (reconnect ? 'reconnecting' : 'closed')) return;
        if (reconnect) this.#retry(code, reason);
        else this.#finish(code, reason, null);
    }

    #mayRetry(code, reason) {
        if (isReconnectable(code)) return true;
        if (code !== ID_HELD_CLOSE.code || reason !== ID_HELD_CLOSE.reason) return false;
        this.#idHeldSince ??= Date.now();
        return Date.now() - this.#idHeldSince < ID_HELD_RETRY_MS;
    }

    #retry(code, reason) {
        this.#attempt += 1;
        // Full jitter: clients that lost the same server spread out.
        const ceiling = Math.min(this.#maxMs, this.#initialMs * 2 ** (this.#attempt - 1));
        const delayMs = Math.round(Math.random() * ceiling);
        this.#retryTimer = setTimeout(() => {
            this.#retryTimer = null;
            if (this.#phase === 'reconnecting') this.#openSocket();
        }, delayMs);
        this.#emit('reconnecting', { attempt: this.#attempt, delayMs, code, reason });
    }

    /** The final end: no reconnect follows. */
    #finish(code, reason, error) {
        this.#epoch += 1;
        clearTimeout(this.#retryTimer);
        this.#retryTimer = null;
        const connecting = this.#connecting;
        const pending = this.#pending;
        const requests = this.#listRequests;
        this.#connecting = null;
        this.#pending = null;
        this.#listRequests = [];
        this.#room = null;
        this.#members = new Set();
        this.#phase = 'closed';
        const ended = error ?? new SignallingError(code, reason, `the connection ended: ${describeEnd(code, reason)}`);
        connecting?.reject(ended);
        if (pending && !pending.rejoin) pending.reject(ended);
        for (const request of requests) request.reject(ended);
        if (error && !connecting && error.code !== code) this.#emit('error', error);
        this.#emit('closed', { code, reason });
    }
}

return { SignallingClient, SignallingError };
})();
