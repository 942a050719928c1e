'use strict';
// One WebRTC connection to one remote peer: media both ways where there is
// any, and a data channel for the chat.
//
// Offers can cross: two members of a room may each be told of the other and
// both start. Negotiation therefore follows the "perfect negotiation" pattern:
// on a collision the polite side drops its own offer and answers, the
// impolite side ignores the other's offer. Exactly one side of a pair must be
// polite.
class PeerLink {
    #pc;
    #polite;
    #localStream;
    #sendSignal;
    #events;
    #channels = new Set();
    #makingOffer = false;
    #ignoreOffer = false;
    #localTracksAdded = false;
    #pending = Promise.resolve();
    #closed = false;

    /**
     * remoteId: the other peer's id; polite: see above; iceServers: RTCIceServer list (may be empty);
     * localStream: camera/microphone or null; sendSignal(signal): hands a signal to the server;
     * events: { state(link, connectionState), channel(link, open), track(link, stream), chat(link, text), problem(link, words) }.
     */
    constructor({ remoteId, polite, iceServers, localStream, sendSignal, events }) {
        this.remoteId = remoteId;
        this.#polite = polite;
        this.#localStream = localStream;
        this.#sendSignal = sendSignal;
        this.#events = events;
        const pc = new RTCPeerConnection({ iceServers });
        this.#pc = pc;
        pc.onicecandidate = ({ candidate }) => {
            if (candidate) this.#sendSignal({ type: 'candidate', candidate: candidate.toJSON() });
        };
        pc.onnegotiationneeded = () => this.#offer();
        pc.onconnectionstatechange = () => this.#events.state(this, pc.connectionState);
        pc.ontrack = ({ track, streams }) => this.#events.track(this, streams[0] ?? new MediaStream([track]));
        pc.ondatachannel = ({ channel }) => this.#adopt(channel);
    }

    get connectionState() {
        return this.#pc.connectionState;
    }

    get chatOpen() {
        return [...this.#channels].some((channel) => channel.readyState === 'open');
    }

    /** Starts the negotiation from this side. */
    start() {
        const kinds = this.#addLocalTracks();
        // Ask for audio and video even without own devices, so that the
        // other side's media fits into this one negotiation.
        for (const kind of ['audio', 'video']) {
            if (!kinds.has(kind)) this.#pc.addTransceiver(kind, { direction: 'recvonly' });
        }
        this.#adopt(this.#pc.createDataChannel('chat'));
    }

    /** Applies a signal from the other peer. */
    receive(signal) {
        // One at a time: a candidate must wait until the description sent
        // before it has been applied.
        this.#pending = this.#pending
            .then(() => this.#apply(signal))
            .catch((error) => this.#problem(`negotiation failed: ${error.message}`));
    }

    /** Sends a chat line; false when no channel is open yet. */
    sendChat(text) {
        // Each side sends on one channel and listens on all of them, so a
        // second channel left over from crossed offers never doubles a line.
        const channel = [...this.#channels].find((candidate) => candidate.readyState === 'open');
        if (!channel) return false;
        channel.send(text);
        return true;
    }

    close() {
        this.#closed = true;
        for (const channel of this.#channels) {
            channel.onopen = channel.onclose = channel.onmessage = null;
            channel.close();
        }
        this.#channels.clear();
        const pc = this.#pc;
        pc.onicecandidate = pc.onnegotiationneeded = pc.onconnectionstatechange = pc.ontrack = pc.ondatachannel = null;
        pc.close();
    }

    #addLocalTracks() {
        const kinds = new Set();
        if (this.#localTracksAdded || !this.#localStream) return kinds;
        this.#localTracksAdded = true;
        for (const track of this.#localStream.getTracks()) {
            this.#pc.addTrack(track, this.#localStream);
            kinds.add(track.kind);
        }
        return kinds;
    }

    async #offer() {
        if (this.#closed) return;
        try {
            this.#makingOffer = true;
            await this.#pc.setLocalDescription();
            this.#sendSignal(this.#pc.localDescription.toJSON());
        } catch (error) {
            this.#problem(`could not make an offer: ${error.message}`);
        } finally {
            this.#makingOffer = false;
        }
    }

    async #apply(signal) {
        if (this.#closed) return;
        const pc = this.#pc;
        if (signal.type === 'candidate') {
            try {
                await pc.addIceCandidate(signal.candidate);
            } catch (error) {
                // Candidates of an offer this side ignored cannot apply.
                if (!this.#ignoreOffer) throw error;
            }
            return;
        }
        const collision = signal.type === 'offer' && (this.#makingOffer || pc.signalingState !== 'stable');
        this.#ignoreOffer = !this.#polite && collision;
        if (this.#ignoreOffer) return;
        await pc.setRemoteDescription({ type: signal.type, sdp: signal.sdp });
        if (signal.type !== 'offer') return;
        // Added after the offer, own tracks take the transceivers it brought,
        // so the answer carries them without another round.
        this.#addLocalTracks();
        await pc.setLocalDescription();
        this.#sendSignal(pc.localDescription.toJSON());
    }

    #adopt(channel) {
        this.#channels.add(channel);
        channel.onopen = () => this.#events.channel(this, this.chatOpen);
        channel.onclose = () => {
            this.#channels.delete(channel);
            this.#events.channel(this, this.chatOpen);
        };
        channel.onmessage = ({ data }) => this.#events.chat(this, String(data));
    }

    #problem(words) {
        if (!this.#closed) this.#events.problem(this, words);
    }
}
