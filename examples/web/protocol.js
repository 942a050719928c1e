'use strict';
// The texts the signalling server sends, read into plain objects and put into
// plain words, and the JSON signals (offer, answer, candidate) that peers send
// each other through it. No I/O here.

// The server cuts commands at exactly these characters, so an id that holds
// any of them can never be registered or named.
const SERVER_WHITESPACE = /[\t\n\v\f\r\x1c-\x20\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

function hasServerWhitespace(text) {
    return SERVER_WHITESPACE.test(text);
}

function splitIds(list) {
    return list.split(' ').filter((id) => id !== '');
}

/** Reads one text from the server (outside a session) into { kind, ... }. */
function parseServerText(text) {
    if (text === 'HELLO') return { kind: 'hello' };
    if (text === 'SESSION_OK') return { kind: 'session-ok' };
    const space = text.indexOf(' ');
    const keyword = space < 0 ? text : text.slice(0, space);
    const rest = space < 0 ? '' : text.slice(space + 1);
    switch (keyword) {
        case 'ROOM_OK':
            return { kind: 'room-ok', members: splitIds(rest) };
        case 'ROOM_PEER_LIST':
            return { kind: 'peer-list', members: splitIds(rest) };
        case 'ROOM_PEER_JOINED':
            return { kind: 'peer-joined', peerId: rest };
        case 'ROOM_PEER_LEFT':
            return { kind: 'peer-left', peerId: rest };
        case 'ROOM_PEER_MSG': {
            // The sender's id holds no blank, so the first blank ends it.
            const cut = rest.indexOf(' ');
            if (cut < 0) break;
            return { kind: 'peer-message', from: rest.slice(0, cut), payload: rest.slice(cut + 1) };
        }
        case 'ERROR':
            return { kind: 'error', detail: rest };
    }
    return { kind: 'unknown', text };
}

const ERROR_WORDS = [
    [/^peer (.+) is not in the room$/su, (id) => `Peer ${id} is not in this room.`],
    [/^peer (.+) not found$/su, (id) => `There is no peer ${id} on the server.`],
    [/^peer (.+) busy$/su, (id) => `Peer ${id} is busy: already in a call or in a room.`],
    [/^invalid room id (.+)$/su, (id) => `The room name ${id} is not allowed: no blanks, and not "session".`],
    [/^invalid msg, already in room$/u, () => 'Inside a room the server takes only room messages.'],
];

/** Plain words for the text after "ERROR ". */
function describeError(detail) {
    for (const [form, words] of ERROR_WORDS) {
        const match = form.exec(detail);
        if (match) return words(match[1]);
    }
    return `The server reported an error: ${detail}`;
}

/** Plain words for the end of the connection to the server. */
function describeClose({ code, reason, wasOpen, url }) {
    if (code === 1002 && reason === 'invalid peer uid')
        return 'The server refused the peer id: it is already in use, or it contains blanks.';
    if (code === 1002 && reason === 'invalid protocol')
        return 'The server refused the greeting of this page.';
    if (!wasOpen) {
        const hint = url.startsWith('wss://')
            ? ` If the server uses a development certificate, open https://${new URL(url).host}/health once in this browser and accept the certificate, then connect again.`
            : ' Check that the server runs and whether it expects wss:// (TLS, the default) or ws:// (--disable-ssl).';
        return `Could not connect to ${url}.${hint}`;
    }
    const why = reason ? `: ${reason}` : '';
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
