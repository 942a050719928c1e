'use strict';
// The page's client of the signalling server, on the client library
// (signalling_client.js, the global SimpleServerClient). It registers, then
// either calls one peer or joins a room, and carries every WebRTC
// connection's offer, answer and candidates through the server as JSON texts:
// as session data in a call, as directed room messages in a room. After a
// network drop the library reconnects and rejoins the room; the page then
// starts its WebRTC connections afresh.
//
// Query options fill the form: server, id, token, ice (STUN/TURN URLs; empty
// for none), media (off for chat only), room, call.
//
// When the server hands out TURN credentials, they are fetched before
// connecting and added to the ICE servers.

const { SignallingClient } = SimpleServerClient;

const MODE_WORDS = {
    offline: () => 'Not connected.',
    connecting: (c) => `Connecting as ${c.ownId}…`,
    reconnecting: (c) => `Connection lost; reconnecting as ${c.ownId}…`,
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

function randomPeerId() {
    const bytes = crypto.getRandomValues(new Uint8Array(3));
    return `peer-${[...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}

function describeStream(stream) {
    const kinds = stream.getTracks().map((track) => (track.kind === 'video' ? 'camera' : 'microphone'));
    return kinds.join(' and ');
}

/** The server's error reply as it travelled, for the status log. */
function rawError(error) {
    return error.code === 'ERROR' ? `ERROR ${error.reason}` : null;
}

class Client {
    #view;
    #controls;
    #signalling = null;
    #url = '';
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
        if (id === '' || /\s/u.test(id)) {
            this.#view.status('A peer id must not be empty and must not contain blanks.', { tone: 'error' });
            return;
        }
        let signalling;
        try {
            signalling = new SignallingClient(url, { id, token: token === '' ? undefined : token });
        } catch (error) {
            this.#view.status(error.message, { tone: 'error' });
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
        this.#url = url;
        this.#view.clearPeers();
        this.#setMode('connecting');
        await this.#prepareMedia(c.media.checked);
        if (this.#mode !== 'connecting') return;

        try {
            const turnServers = await signalling.turnCredentials();
            if (turnServers.length > 0) {
                this.#iceServers = [...this.#iceServers, ...turnServers];
                this.#view.status('The server gave TURN credentials; calls may be relayed.');
            }
        } catch (error) {
            this.#view.status(`No TURN credentials: ${describeClose(error, url)}`, { tone: 'error' });
        }
        if (this.#mode !== 'connecting') return;
        this.#signalling = signalling;
        this.#listen(signalling);
        this.#view.status(`Connecting to ${url} as ${id}.`);
        try {
            await signalling.connect();
        } catch (error) {
            if (this.#signalling !== signalling) return;
            this.#signalling = null;
            this.#view.status(describeClose(error, url, { connecting: true }), { tone: 'error', raw: error.reason || null });
            this.#endAll();
            return;
        }
        if (this.#signalling !== signalling) return;
        this.#view.status(`Registered as ${id}.`, { tone: 'server', raw: 'HELLO' });
        this.#setMode('idle');
    }

    disconnect() {
        if (this.#mode === 'offline') return;
        const signalling = this.#signalling;
        this.#signalling = null;
        signalling?.close();
        this.#view.status('Disconnected.');
        this.#endAll();
    }

    call(calleeId) {
        const id = calleeId.trim();
        if (this.#mode !== 'idle') return;
        if (id === '' || /\s/u.test(id)) {
            this.#view.status('Enter the id of the peer to call (no blanks).', { tone: 'error' });
            return;
        }
        if (id === this.ownId) {
            this.#view.status('That is your own id: enter the id of the other peer.', { tone: 'error' });
            return;
        }
        this.partnerId = id;
        this.#setMode('calling');
        this.#signalling.call(id).then(() => {
            if (this.#mode !== 'calling') return;
            this.#view.status(`The server put you in a call with ${id}; connecting.`, { tone: 'server', raw: 'SESSION_OK' });
            this.#setMode('session');
            this.#openLink(id, { polite: false, start: true });
        }, (error) => {
            // A call that crossed another peer's call to this one has been
            // answered by then, and a lost connection is told of by the events.
            if (this.#mode !== 'calling') return;
            this.#view.status(describeError(error.reason), { tone: 'error', raw: rawError(error) });
            this.partnerId = null;
            this.#setMode('idle');
        });
    }

    joinRoom(roomId) {
        const id = roomId.trim();
        if (this.#mode !== 'idle') return;
        if (id === '' || /\s/u.test(id)) {
            this.#view.status('Enter the name of a room (no blanks).', { tone: 'error' });
            return;
        }
        this.roomId = id;
        this.#setMode('joining');
        this.#signalling.join(id).then((members) => {
            if (this.#mode !== 'joining') return;
            this.#setMode('room');
            const raw = `ROOM_OK ${members.join(' ')}`;
            this.#view.status(members.length > 0
                ? `Joined room ${id}. Already here: ${members.join(', ')}; they will connect to you.`
                : `Joined room ${id}; nobody else is here yet.`, { tone: 'server', raw });
            for (const member of members) this.#view.showPeer(member, { presence: 'waiting', connection: 'new', chat: 'closed' });
        }, (error) => {
            if (this.#mode !== 'joining') return;
            this.#view.status(describeError(error.reason), { tone: 'error', raw: rawError(error) });
            this.roomId = null;
            this.#setMode('idle');
        });
    }

    refreshMembers() {
        if (this.#mode !== 'room') return;
        this.#signalling.members().then((members) => this.#showMembers(members), () => {});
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

    /** The library's events; those of a client this page has let go are dropped. */
    #listen(signalling) {
        const on = (event, handler) => signalling.on(event, (...args) => {
            if (this.#signalling === signalling) handler(...args);
        });
        on('message', (data) => this.#onSessionData(data));
        on('peer-joined', (id) => this.#onPeerJoined(id));
        on('peer-left', (id) => this.#onPeerLeft(id));
        on('room-message', (from, text) => this.#onRoomMessage(from, text));
        on('session-ended', () => {
            this.#view.status(`The call with ${this.partnerId} has ended: the server closed the connection, as it does when the other peer leaves, or the connection was lost.`, { tone: 'server' });
            this.#endLinks();
            this.partnerId = null;
        });
        on('reconnecting', ({ attempt, delayMs, code, reason }) => {
            if (this.#mode !== 'reconnecting') {
                // The other peers see this one leave and come back, and start
                // their connections to it afresh.
                this.#endLinks();
                this.partnerId = null;
                this.#setMode('reconnecting');
            }
            this.#view.status(`${describeClose({ code, reason }, this.#url)} Reconnecting in ${(delayMs / 1000).toFixed(1)} s (attempt ${attempt}).`, { tone: 'error' });
        });
        on('reconnected', () => {
            this.roomId = signalling.room;
            if (this.roomId === null) {
                this.#view.status(`Reconnected; registered as ${this.ownId} again.`, { tone: 'server' });
                this.#setMode('idle');
                return;
            }
            this.#view.status(`Reconnected and back in room ${this.roomId}; the members will connect to you again.`, { tone: 'server' });
            this.#setMode('room');
            signalling.members().then((members) => this.#showMembers(members), () => {});
        });
        on('closed', ({ code, reason }) => {
            this.#signalling = null;
            // The end of a call has been told already.
            if (code !== 1000 || reason !== '' || this.#mode !== 'session') {
                this.#view.status(describeClose({ code, reason }, this.#url), { tone: 'error', raw: `close ${code}${reason ? ` "${reason}"` : ''}` });
            }
            this.#endAll();
        });
        on('error', (error) => {
            this.#view.status(error.code === 'ERROR' ? describeError(error.reason) : error.message, { tone: 'error', raw: rawError(error) });
        });
    }

    #onSessionData(data) {
        if (typeof data !== 'string') {
            this.#view.status('Ignored a binary message.', { tone: 'error' });
            return;
        }
        const signal = decodeSignal(data);
        // The server tells a callee nothing: the caller's first signal is the call.
        if (this.#mode === 'idle' || this.#mode === 'calling') {
            if (signal) this.#answerCall(signal);
            else this.#view.status('Ignored a text from a caller that is no call signal.', { tone: 'error', raw: data });
            return;
        }
        const link = this.#links.get(this.partnerId);
        if (!signal || !link) {
            this.#view.status(`Ignored a text from ${this.partnerId} that is no call signal.`, { tone: 'error', raw: data });
            return;
        }
        link.receive(signal);
        this.#noteSignal(this.partnerId, signal);
    }

    #answerCall(signal) {
        const from = typeof signal.from === 'string' && signal.from !== '' && !/\s/u.test(signal.from)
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

    #onPeerJoined(id) {
        if (this.#mode !== 'room') return;
        this.#view.status(`${id} joined the room; connecting to them.`, { tone: 'server', raw: `ROOM_PEER_JOINED ${id}` });
        // Members already here start the connection to a newcomer.
        if (!this.#links.has(id)) this.#openLink(id, { polite: this.ownId > id, start: true });
    }

    #onPeerLeft(id) {
        this.#view.status(`${id} left the room.`, { tone: 'server', raw: `ROOM_PEER_LEFT ${id}` });
        this.#closeLink(id);
        this.#view.markPeerGone(id);
    }

    #onRoomMessage(from, text) {
        const signal = decodeSignal(text);
        if (!signal) {
            this.#view.status(`Ignored a message from ${from} that is no call signal.`, { tone: 'error', raw: text });
            return;
        }
        // Joiners that cross can miss each other in the member lists, and a
        // member that came back starts afresh: the first signal introduces
        // the other peer.
        const link = this.#links.get(from) ?? this.#openLink(from, { polite: this.ownId > from, start: false });
        link?.receive(signal);
        this.#noteSignal(from, signal);
    }

    #showMembers(members) {
        this.#view.status(members.length > 0
            ? `Members besides you: ${members.join(', ')}.`
            : 'Nobody else is in the room.', { tone: 'server', raw: `ROOM_PEER_LIST ${members.join(' ')}` });
        for (const id of members) {
            if (!this.#links.has(id)) this.#view.showPeer(id, { presence: 'waiting', connection: 'new', chat: 'closed' });
        }
    }

    #noteSignal(peerId, signal) {
        // Candidates come by the dozen and say little: only descriptions are shown.
        if (signal.type === 'offer') this.#view.status(`${peerId} sent a connection offer; answering.`);
        else if (signal.type === 'answer') this.#view.status(`${peerId} answered the connection offer.`);
    }

    #endLinks() {
        for (const id of [...this.#links.keys()]) {
            this.#closeLink(id);
            this.#view.markPeerGone(id);
        }
    }

    #endAll() {
        this.#endLinks();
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
        try {
            if (this.#mode === 'session') this.#signalling.send(JSON.stringify({ ...signal, from: this.ownId }));
            else if (this.#mode === 'room') this.#signalling.sendTo(peerId, JSON.stringify(signal));
        } catch (error) {
            // The connection is ending: its events tell of it.
            this.#view.status(`A signal to ${peerId} was not sent: ${error.message}`, { tone: 'error' });
        }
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
