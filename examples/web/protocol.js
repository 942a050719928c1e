'use strict';
// Plain words for what the signalling client library reports (the server's
// error replies and the ends of the connection), and the JSON signals (offer,
// answer, candidate) that peers send each other through the server. No I/O
// here; the protocol itself is the library's (signalling_client.js).

const ERROR_WORDS = [
    [/^peer (.+) is not in the room$/su, (id) => `Peer ${id} is not in this room.`],
    [/^peer (.+) not found$/su, (id) => `There is no peer ${id} on the server.`],
    [/^peer (.+) busy$/su, (id) => `Peer ${id} is busy: already in a call or in a room.`],
    [/^invalid room id (.+)$/su, (id) => `The room name ${id} is not allowed: no blanks, and not "session".`],
    [/^invalid msg, already in room$/u, () => 'Inside a room the server takes only room messages.'],
    [/^room (.+) not allowed$/su, (id) => `The token does not allow the room ${id}.`],
    [/^room (.+) is full$/su, (id) => `The room ${id} is full.`],
];

/** Plain words for the text after "ERROR ". */
function describeError(detail) {
    for (const [form, words] of ERROR_WORDS) {
        const match = form.exec(detail);
        if (match) return words(match[1]);
    }
    return `The server reported an error: ${detail}`;
}

/** Plain words for the end of the connection, or for a failed connect: code and reason of a SignallingError or of the closed event. */
function describeClose({ code, reason }, url, { connecting = false } = {}) {
    if (code === 1002 && reason === 'invalid peer uid')
        return 'The server refused the peer id: it is already in use, or it contains blanks.';
    if (code === 1002 && reason === 'invalid protocol')
        return 'The server refused the greeting of this page.';
    if (code === 1008 && reason === 'peer id not allowed')
        return 'The token does not allow this peer id.';
    if (code === 4000)
        return 'Another page registered with this peer id and token, and replaced this one.';
    if (code === 401)
        return `The server refused the token${reason ? `: ${reason}` : ''}.`;
    if (typeof code === 'number' && code >= 400 && code < 600)
        return `The server refused the connection (HTTP ${code}${reason ? `: ${reason}` : ''}).`;
    if (connecting && code === 1006) {
        // Browsers hide why an upgrade failed: a refused token looks the same.
        const hint = url.startsWith('wss://')
            ? ` If the server uses a development certificate, open https://${new URL(url).host}/health once in this browser and accept the certificate, then connect again.`
            : ' Check that the server runs and whether it expects wss:// (TLS, the default) or ws:// (--disable-ssl), and the token if it asks for one.';
        return `Could not connect to ${url}.${hint}`;
    }
    const why = reason ? `: ${reason}` : '';
    if (code === 1006) return `The connection to the server was lost (code ${code}${why}).`;
    return `The server closed the connection (code ${code}${why}).`;
}

const SIGNAL_TYPES = new Set(['offer', 'answer', 'candidate']);

/** A relayed text as a signal { type, sdp | candidate, from? }, or null when it is none. */
function decodeSignal(text) {
    if (typeof text !== 'string') return null;
    let value;
    try {
        value = JSON.parse(text);
    } catch {
        return null;
    }
    if (value === null || typeof value !== 'object' || !SIGNAL_TYPES.has(value.type)) return null;
    if (value.type === 'candidate') return value.candidate && typeof value.candidate === 'object' ? value : null;
    return typeof value.sdp === 'string' ? value : null;
}

/** STUN/TURN servers from a field: empty for none, URLs separated by blanks or commas, or a JSON list of RTCIceServer. */
function parseIceServers(text) {
    const trimmed = text.trim();
    if (trimmed === '') return [];
    if (trimmed.startsWith('[')) {
        const servers = JSON.parse(trimmed);
        if (!Array.isArray(servers)) throw new Error('the ICE server list is not a JSON array');
        return servers;
    }
    return trimmed.split(/[\s,]+/u).map((url) => ({ urls: url }));
}
