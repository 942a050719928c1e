'use strict';
// The page's client of the signalling server. It registers with HELLO, then
// either calls one peer (SESSION) or joins a room (ROOM), and carries every
// WebRTC connection's offer, answer and candidates through the server as JSON
// texts: as whole messages inside a session, as ROOM_PEER_MSG payloads in a
// room.
//
// Query options fill the form: server, id, token, ice (STUN/TURN URLs; empty
// for none), media (off for chat only), room, call.
//
// A token goes in the WebSocket URL's query (browsers cannot set headers on a
// WebSocket). When the server hands out TURN credentials, they are fetched
// before connecting and added to the ICE servers.

const MODE_WORDS = {
    offline: () => 'Not connected.',
    connecting: (c) => `Connecting as ${c.ownId}…`,
    idle: (c) => `Registered as ${c.ownId}. Call a peer or join a room.`,
    calling: (c) => `Calling ${c.partnerId}…`,
    session: (c) => `In a call with ${c.partnerId}.`,
    joining: (c) => `Joining room ${c.roomId}…`,
    room: (c) => `In room ${c.roomId} as ${c.ownId}.`,
};

function defaultServerUrl(location) {
    if (location.protocol === 'https:') return `wss://${location.hostname}:8443`;
    if (location.protocol === 'http:') return `ws://${location.hostname}:8443`;
    return 'ws://localhost:8443';
}

/// The server's TURN credentials route for a WebSocket URL, with the token.
function turnCredentialsUrl(wsUrl, token) {
    const url = new URL(wsUrl);
    url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
    url.pathname = '/turn-credentials';
    url.search = '';
    if (token !== '') url.searchParams.set('token', token);
    return url.href;
}

/// The iceServers the server offers, or none when it offers no credentials
/// (the path is then an ordinary request, refused without CORS headers).
async function fetchTurnServers(wsUrl, token) {
    try {
        const response = await fetch(turnCredentialsUrl(wsUrl, token), { cache: 'no-store' });
        if (!response.ok) return [];
        const body = await response.json();
        return Array.isArray(body.iceServers) ? body.iceServers : [];
    } catch {
        return [];
    }
}

function randomPeerId() {
    const bytes = crypto.getRandomValues(new Uint8Array(3));
    return `peer-${[...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}

function describeStream(stream) {
    const kinds = stream.getTracks().map((track) => (track.kind === 'video' ? 'camera' : 'microphone'));
    return kinds.join(' and ');
}

class Client {
    #view;
    #controls;
    #ws = null;
    #mode = 'offline';
    #links = new Map();
    #localStream = null;
    #iceServers = [];
    ownId = '';
    partnerId = null;
    roomId = null;

    constructor(view, controls) {
        this.#view = view;
        this.#controls = controls;
        this.#setMode('offline');
    }

    async connect() {
        if (this.#mode !== 'offline') return;
        const c = this.#controls;
        const url = c.server.value.trim();
        const id = c.peerId.value.trim();
        const token = c.token.value.trim();
        if (id === '' || hasServerWhitespace(id)) {
            this.#view.status('A peer id must not be empty and must not contain blanks.', { tone: 'error' });
            return;
        }
        try {
            this.#iceServers = parseIceServers(c.ice.value);
            new RTCPeerConnection({ iceServers: this.#iceServers }).close();
        } catch (error) {
            this.#view.status(`The ICE server list cannot be used: ${error.message}`, { tone: 'error' });
            return;
        }
        this.ownId = id;
        this.partnerId = null;
        this.roomId = null;
        this.#view.clearPeers();
        this.#setMode('connecting');
        await this.#prepareMedia(c.media.checked);
        if (this.#mode !== 'connecting') return;

        let ws;
        try {
            const wsUrl = new URL(url);
            if (token !== '') wsUrl.searchParams.set('token', token);
            const turnServers = await fetchTurnServers(url, token);
            if (this.#mode !== 'connecting') return;
            if (turnServers.length > 0) {
                this.#iceServers = [...this.#iceServers, ...turnServers];
                this.#view.status('The server gave TURN credentials; calls may be relayed.');
            }
            ws = new WebSocket(wsUrl.href);
        } catch {
            this.#view.status(`"${url}" is not a WebSocket address: use ws://host:port, or wss://host:port for TLS.`, { tone: 'error' });
            this.#setMode('offline');
            return;
        }
        this.#ws = ws;
        let opened = false;
        ws.onopen = () => {
            opened = true;
            this.#view.status(`Connected to ${url}; registering as ${id}.`);
            ws.send(`HELLO ${id}`);
        };
        ws.onmessage = ({ data }) => {
            if (ws === this.#ws) this.#onMessage(data);
        };
        // An error is always followed by a close, which says what happened.
        ws.onerror = () => {};
        ws.onclose = ({ code, reason }) => {
            if (ws === this.#ws) this.#onClose({ code, reason, wasOpen: opened, url });
        };
    }

    disconnect() {
        if (this.#mode === 'offline') return;
        const ws = this.#ws;
        this.#ws = null;
        ws?.close(1000);
        this.#view.status('Disconnected.');
        this.#endAll();
    }

    call(calleeId) {
        const id = calleeId.trim();
        if (this.#mode !== 'idle') return;
        if (id === '' || hasServerWhitespace(id)) {
            this.#view.status('Enter the id of the peer to call (no blanks).', { tone: 'error' });
            return;
        }
        if (id === this.ownId) {
            this.#view.status('That is your own id: enter the id of the other peer.', { tone: 'error' });
            return;
        }
        this.partnerId = id;
        this.#setMode('calling');
        this.#ws.send(`SESSION ${id}`);
    }

    joinRoom(roomId) {
        const id = roomId.trim();
        if (this.#mode !== 'idle') return;
        if (id === '') {
            this.#view.status('Enter the name of a room.', { tone: 'error' });
            return;
        }
        this.roomId = id;
        this.#setMode('joining');
        this.#ws.send(`ROOM ${id}`);
    }

    refreshMembers() {
        if (this.#mode === 'room') this.#ws.send('ROOM_PEER_LIST');
    }

    sendChat(text) {
        const line = text.trim();
        if (line === '') return false;
        let sent = 0;
        for (const link of this.#links.values()) {
            if (link.sendChat(line)) sent += 1;
        }
        if (sent === 0) {
            this.#view.status('No chat is open yet.', { tone: 'error' });
            return false;
        }
        this.#view.addChat(this.ownId, line, { own: true });
        return true;
    }

    #setMode(mode) {
        this.#mode = mode;
        this.#view.setState(MODE_WORDS[mode](this));
        const c = this.#controls;
        const offline = mode === 'offline';
        for (const input of [c.server, c.peerId, c.token, c.ice, c.media, c.connect]) input.disabled = !offline;
        c.disconnect.disabled = offline;
        for (const input of [c.callee, c.call, c.room, c.join]) input.disabled = mode !== 'idle';
        c.refresh.disabled = mode !== 'room';
        this.#updateChat();
    }

    #updateChat() {
        const open = [...this.#links.values()].some((link) => link.chatOpen);
        this.#controls.chatInput.disabled = !open;
        this.#controls.chatSend.disabled = !open;
    }

    async #prepareMedia(wanted) {
        if (!wanted) {
            for (const track of this.#localStream?.getTracks() ?? []) track.stop();
            this.#localStream = null;
            this.#view.showLocalVideo(null, '');
            return;
        }
        if (!this.#localStream) {
            if (!navigator.mediaDevices?.getUserMedia) {
                this.#view.status('Camera and microphone are not available to this page (browsers allow them on https://, localhost and files only): chat only.', { tone: 'error' });
                return;
            }
            let lastError = null;
            for (const constraints of [{ video: true, audio: true }, { video: true }, { audio: true }]) {
                try {
                    this.#localStream = await navigator.mediaDevices.getUserMedia(constraints);
                    break;
                } catch (error) {
                    lastError = error;
                    if (error.name === 'NotAllowedError') break;
                }
            }
            if (!this.#localStream) {
                this.#view.status(`No camera or microphone (${lastError.name}: ${lastError.message}): chat only.`, { tone: 'error' });
                return;
            }
            this.#view.status(`Using the ${describeStream(this.#localStream)}.`);
        }
        this.#view.showLocalVideo(this.#localStream, `You (${this.ownId})`);
    }

    #onMessage(data) {
        if (typeof data !== 'string') {
            this.#view.status('Ignored a binary message.', { tone: 'error' });
            return;
        }
        switch (this.#mode) {
            case 'connecting':
                return this.#onGreeting(data);
            case 'idle':
            case 'calling':
                return this.#onIdleText(data);
            case 'session':
                return this.#onSessionText(data);
            case 'joining':
            case 'room':
                return this.#onRoomText(data);
        }
    }

    #onGreeting(text) {
        if (text !== 'HELLO') {
            this.#view.status('Unexpected reply to the greeting.', { tone: 'error', raw: text });
            return;
        }
        this.#view.status(`Registered as ${this.ownId}.`, { tone: 'server', raw: text });
        this.#setMode('idle');
    }

    #onIdleText(text) {
        // The server tells a callee nothing: the caller's first relayed
        // signal is the call.
        const signal = decodeSignal(text);
        if (signal) {
            this.#answerCall(signal);
            return;
        }
        const reply = parseServerText(text);
        if (reply.kind === 'session-ok' && this.#mode === 'calling') {
            this.#view.status(`The server put you in a call with ${this.partnerId}; connecting.`, { tone: 'server', raw: text });
            this.#setMode('session');
            this.#openLink(this.partnerId, { polite: false, start: true });
        } else if (reply.kind === 'error') {
            this.#view.status(describeError(reply.detail), { tone: 'error', raw: text });
            if (this.#mode === 'calling') {
                this.partnerId = null;
                this.#setMode('idle');
            }
        } else {
            this.#view.status('Unexpected message from the server.', { tone: 'error', raw: text });
        }
    }

    #answerCall(signal) {
        const from = typeof signal.from === 'string' && signal.from !== '' && !hasServerWhitespace(signal.from)
            ? signal.from
            : 'caller';
        const crossed = this.#mode === 'calling' && this.partnerId !== from;
        this.#view.status(crossed
            ? `Your call to ${this.partnerId} crossed a call from ${from}; answering ${from}.`
            : `${from} is calling you; answering.`, { tone: 'server' });
        this.partnerId = from;
        this.#setMode('session');
        this.#openLink(from, { polite: true, start: false })?.receive(signal);
        this.#noteSignal(from, signal);
    }

    #onSessionText(text) {
        const signal = decodeSignal(text);
        const link = this.#links.get(this.partnerId);
        if (!signal || !link) {
            this.#view.status(`Ignored a text from ${this.partnerId} that is no call signal.`, { tone: 'error', raw: text });
            return;
        }
        link.receive(signal);
        this.#noteSignal(this.partnerId, signal);
    }

    #onRoomText(text) {
        const reply = parseServerText(text);
        const view = this.#view;
        switch (reply.kind) {
            case 'room-ok':
                if (this.#mode !== 'joining') break;
                this.#setMode('room');
                view.status(reply.members.length > 0
                    ? `Joined room ${this.roomId}. Already here: ${reply.members.join(', ')}; they will connect to you.`
                    : `Joined room ${this.roomId}; nobody else is here yet.`, { tone: 'server', raw: text });
                for (const id of reply.members) view.showPeer(id, { presence: 'waiting', connection: 'new', chat: 'closed' });
                return;
            case 'peer-joined':
                if (this.#mode !== 'room') break;
                view.status(`${reply.peerId} joined the room; connecting to them.`, { tone: 'server', raw: text });
                // Members already here start the connection to a newcomer.
                if (!this.#links.has(reply.peerId)) {
                    this.#openLink(reply.peerId, { polite: this.ownId > reply.peerId, start: true });
                }
                return;
            case 'peer-left':
                view.status(`${reply.peerId} left the room.`, { tone: 'server', raw: text });
                this.#closeLink(reply.peerId);
                view.markPeerGone(reply.peerId);
                return;
            case 'peer-message': {
                const signal = decodeSignal(reply.payload);
                if (!signal) {
                    view.status(`Ignored a message from ${reply.from} that is no call signal.`, { tone: 'error', raw: text });
                    return;
                }
                // Joiners that cross can miss each other in the member
                // lists: the first signal introduces the other peer.
                const link = this.#links.get(reply.from)
                    ?? this.#openLink(reply.from, { polite: this.ownId > reply.from, start: false });
                link?.receive(signal);
                this.#noteSignal(reply.from, signal);
                return;
            }
            case 'peer-list':
                view.status(reply.members.length > 0
                    ? `Members besides you: ${reply.members.join(', ')}.`
                    : 'Nobody else is in the room.', { tone: 'server', raw: text });
                for (const id of reply.members) {
                    if (!this.#links.has(id)) view.showPeer(id, { presence: 'waiting', connection: 'new', chat: 'closed' });
                }
                return;
            case 'error':
                view.status(describeError(reply.detail), { tone: 'error', raw: text });
                if (this.#mode === 'joining') {
                    this.roomId = null;
                    this.#setMode('idle');
                }
                return;
        }
        view.status('Unexpected message from the server.', { tone: 'error', raw: text });
    }

    #noteSignal(peerId, signal) {
        // Candidates come by the dozen and say little: only descriptions are shown.
        if (signal.type === 'offer') this.#view.status(`${peerId} sent a connection offer; answering.`);
        else if (signal.type === 'answer') this.#view.status(`${peerId} answered the connection offer.`);
    }

    #onClose(info) {
        this.#ws = null;
        const sessionEnded = this.#mode === 'session' && info.code !== 1002;
        const words = sessionEnded
            ? `The call with ${this.partnerId} has ended: the server closed the connection, as it does when the other peer leaves.`
            : describeClose(info);
        const raw = info.wasOpen ? `close ${info.code}${info.reason ? ` "${info.reason}"` : ''}` : null;
        this.#view.status(words, { tone: sessionEnded ? 'server' : 'error', raw });
        this.#endAll();
    }

    #endAll() {
        for (const id of [...this.#links.keys()]) {
            this.#closeLink(id);
            this.#view.markPeerGone(id);
        }
        this.partnerId = null;
        this.roomId = null;
        this.#setMode('offline');
    }

    #openLink(peerId, { polite, start }) {
        let link;
        try {
            link = new PeerLink({
                remoteId: peerId,
                polite,
                iceServers: this.#iceServers,
                localStream: this.#localStream,
                sendSignal: (signal) => this.#sendSignal(peerId, signal),
                events: this.#linkEvents,
            });
        } catch (error) {
            this.#view.status(`Cannot create a WebRTC connection to ${peerId}: ${error.message}`, { tone: 'error' });
            return null;
        }
        this.#links.set(peerId, link);
        this.#view.showPeer(peerId, { presence: 'present', connection: link.connectionState, chat: 'closed' });
        if (start) link.start();
        return link;
    }

    #closeLink(peerId) {
        this.#links.get(peerId)?.close();
        this.#links.delete(peerId);
        this.#updateChat();
    }

    #sendSignal(peerId, signal) {
        const ws = this.#ws;
        if (!ws || ws.readyState !== WebSocket.OPEN) return;
        if (this.#mode === 'session') ws.send(JSON.stringify({ ...signal, from: this.ownId }));
        else if (this.#mode === 'room') ws.send(`ROOM_PEER_MSG ${peerId} ${JSON.stringify(signal)}`);
    }

    // Events of links that have been closed or replaced are dropped.
    #linkEvents = {
        state: (link, state) => {
            if (!this.#isCurrent(link)) return;
            this.#view.showPeer(link.remoteId, { connection: state });
            if (state === 'connected') {
                this.#view.status(`WebRTC connection to ${link.remoteId} established.`);
            } else if (state === 'failed') {
                this.#view.status(`The WebRTC connection to ${link.remoteId} failed. Without STUN/TURN servers only peers that can reach each other directly connect.`, { tone: 'error' });
            }
        },
        channel: (link, open) => {
            if (!this.#isCurrent(link)) return;
            this.#view.showPeer(link.remoteId, { chat: open ? 'open' : 'closed' });
            this.#view.status(open ? `Chat with ${link.remoteId} is open.` : `Chat with ${link.remoteId} closed.`);
            this.#updateChat();
        },
        track: (link, stream) => {
            if (this.#isCurrent(link)) this.#view.showRemoteVideo(link.remoteId, stream);
        },
        chat: (link, text) => {
            if (this.#isCurrent(link)) this.#view.addChat(link.remoteId, text);
        },
        problem: (link, words) => {
            if (this.#isCurrent(link)) this.#view.status(`${link.remoteId}: ${words}`, { tone: 'error' });
        },
    };

    #isCurrent(link) {
        return this.#links.get(link.remoteId) === link;
    }
}

function startPage() {
    const byId = (id) => document.getElementById(id);
    const controls = {
        server: byId('server-url'),
        peerId: byId('peer-id'),
        token: byId('token'),
        ice: byId('ice-servers'),
        media: byId('use-media'),
        connect: byId('connect'),
        disconnect: byId('disconnect'),
        callee: byId('callee-id'),
        call: byId('call'),
        room: byId('room-id'),
        join: byId('join'),
        refresh: byId('refresh'),
        chatInput: byId('chat-input'),
        chatSend: byId('chat-send'),
    };
    const query = new URLSearchParams(location.search);
    controls.server.value = query.get('server') ?? defaultServerUrl(location);
    controls.peerId.value = query.get('id') ?? randomPeerId();
    controls.token.value = query.get('token') ?? '';
    controls.ice.value = query.get('ice') ?? '';
    controls.media.checked = !['off', '0', 'false', 'no'].includes(query.get('media'));
    controls.room.value = query.get('room') ?? 'demo';
    controls.callee.value = query.get('call') ?? '';

    const client = new Client(new View(document), controls);
    const onSubmit = (id, action) => byId(id).addEventListener('submit', (event) => {
        event.preventDefault();
        action();
    });
    onSubmit('connect-form', () => client.connect());
    onSubmit('call-form', () => client.call(controls.callee.value));
    onSubmit('room-form', () => client.joinRoom(controls.room.value));
    onSubmit('chat-form', () => {
        if (client.sendChat(controls.chatInput.value)) controls.chatInput.value = '';
    });
    controls.disconnect.addEventListener('click', () => client.disconnect());
    controls.refresh.addEventListener('click', () => client.refreshMembers());
}

startPage();
