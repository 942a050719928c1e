'use strict';
// Everything the page shows: the status log, the peer list, the video tiles
// and the chat. Peers are marked with data-* attributes (data-peer,
// data-presence, data-connection, data-chat) so that a test can wait on them.
class View {
    #doc;
    #el;

    constructor(doc) {
        this.#doc = doc;
        const byId = (id) => doc.getElementById(id);
        this.#el = {
            state: byId('state'),
            status: byId('status-log'),
            peers: byId('peer-list'),
            noPeers: byId('no-peers'),
            videos: byId('videos'),
            localVideo: byId('local-video'),
            localTile: byId('local-tile'),
            localLabel: byId('local-label'),
            chatLog: byId('chat-log'),
        };
    }

    setState(words) {
        this.#el.state.textContent = words;
    }

    /** Adds a line to the status log; raw is the message as it travelled, if any. */
    status(words, { tone = 'info', raw = null } = {}) {
        const item = this.#make('li', { className: `status-${tone}` });
        item.append(this.#make('time', { textContent: new Date().toLocaleTimeString() }), ' ', words);
        if (raw !== null) item.append(' ', this.#make('code', { textContent: raw }));
        this.#append(this.#el.status, item);
    }

    showLocalVideo(stream, label) {
        this.#el.localVideo.srcObject = stream;
        this.#el.localLabel.textContent = label;
        this.#el.localTile.hidden = !stream || stream.getVideoTracks().length === 0;
    }

    /** Creates or updates the entry of one peer; fields: presence, connection, chat. */
    showPeer(peerId, fields) {
        let item = this.#peerItem(peerId);
        if (!item) {
            item = this.#make('li');
            item.dataset.peer = peerId;
            item.append(this.#make('span', { className: 'peer-name', textContent: peerId }), ' ',
                this.#make('span', { className: 'peer-state' }));
            this.#el.peers.append(item);
        }
        Object.assign(item.dataset, fields);
        item.querySelector('.peer-state').textContent = this.#peerWords(item.dataset);
        this.#el.noPeers.hidden = this.#el.peers.children.length > 0;
    }

    /** Shows a peer as gone and removes its video. */
    markPeerGone(peerId) {
        if (this.#peerItem(peerId)) this.showPeer(peerId, { presence: 'gone', connection: 'closed', chat: 'closed' });
        this.removeRemoteVideo(peerId);
    }

    clearPeers() {
        this.#el.peers.replaceChildren();
        this.#el.noPeers.hidden = false;
        for (const tile of this.#el.videos.querySelectorAll('figure[data-peer]')) tile.remove();
    }

    showRemoteVideo(peerId, stream) {
        let tile = this.#videoTile(peerId);
        if (!tile) {
            const video = this.#make('video', { autoplay: true, playsInline: true });
            video.dataset.peer = peerId;
            tile = this.#make('figure', { className: 'tile' });
            tile.dataset.peer = peerId;
            tile.append(video, this.#make('figcaption', { textContent: peerId }));
            this.#el.videos.append(tile);
        }
        const video = tile.querySelector('video');
        if (video.srcObject !== stream) video.srcObject = stream;
        video.play().catch((error) => {
            // Playback with sound may be refused until the page has been used.
            if (error.name !== 'NotAllowedError') return;
            this.status(`Click the page to play the media of ${peerId}.`, { tone: 'error' });
            this.#doc.addEventListener('click', () => video.play().catch(() => {}), { once: true });
        });
    }

    removeRemoteVideo(peerId) {
        const tile = this.#videoTile(peerId);
        if (!tile) return;
        tile.querySelector('video').srcObject = null;
        tile.remove();
    }

    addChat(from, text, { own = false } = {}) {
        const item = this.#make('li', { className: own ? 'chat-own' : 'chat-other' });
        item.dataset.from = from;
        item.append(this.#make('strong', { textContent: from }), ': ', this.#make('span', { className: 'chat-text', textContent: text }));
        this.#append(this.#el.chatLog, item);
    }

    /** Appends to a scrolling log, following its end unless the reader has scrolled back. */
    #append(log, item) {
        const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 8;
        log.append(item);
        if (atEnd) log.scrollTop = log.scrollHeight;
    }

    #peerWords({ presence, connection, chat }) {
        if (presence === 'gone') return 'left';
        if (presence === 'waiting') return 'waiting for an offer';
        const words = [connection || 'new'];
        words.push(chat === 'open' ? 'chat open' : 'no chat yet');
        return words.join(', ');
    }

    #peerItem(peerId) {
        return [...this.#el.peers.children].find((item) => item.dataset.peer === peerId) ?? null;
    }

    #videoTile(peerId) {
        return [...this.#el.videos.querySelectorAll('figure[data-peer]')].find((tile) => tile.dataset.peer === peerId) ?? null;
    }

    #make(tag, properties = {}) {
        return Object.assign(this.#doc.createElement(tag), properties);
    }
}
