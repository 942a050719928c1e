// Types of simple-server-client (index.js).

/** "connecting" and "reconnecting" until the server answered HELLO (and the room is rejoined); "closed" before connect() and after the final end. */
export type ConnectionState = "connecting" | "open" | "reconnecting" | "closed";

/**
 * A close code or an HTTP status (numbers); "ERROR" for an error reply of the server;
 * "STATE" for a call made in the wrong state; "ARGUMENT" for bad input;
 * "PROTOCOL" for a message the protocol does not allow.
 */
export type SignallingErrorCode = number | "ERROR" | "STATE" | "ARGUMENT" | "PROTOCOL";

export class SignallingError extends Error {
    constructor(code: SignallingErrorCode, reason: string, message?: string);
    readonly name: "SignallingError";
    readonly code: SignallingErrorCode;
    /** The close reason, the HTTP body, the text after "ERROR ", or a short cause. */
    readonly reason: string;
}

/** An entry of RTCConfiguration.iceServers. */
export interface IceServer {
    urls: string | string[];
    username?: string;
    credential?: string;
}

/** What the client uses of a WebSocket: the browser's, Node.js 22's, or the ws package's. */
export interface WebSocketLike {
    readonly readyState: number;
    binaryType: string;
    onopen: ((event: any) => void) | null;
    onmessage: ((event: any) => void) | null;
    onerror: ((event: any) => void) | null;
    onclose: ((event: any) => void) | null;
    send(data: any): void;
    close(code?: number, reason?: string): void;
}

export type WebSocketConstructor = new (url: string) => WebSocketLike;

export interface SignallingClientOptions {
    /** The peer id to register: non-empty, without whitespace. */
    id: string;
    /** A JWT, sent as ?token= on the WebSocket URL and the TURN request. */
    token?: string;
    /** Default: globalThis.WebSocket (browsers, Node.js 22); on Node.js 20 pass one, such as the ws package's. */
    WebSocket?: WebSocketConstructor;
    /** Reconnect after an abnormal end; default true. */
    reconnect?: boolean;
    /** Exponential backoff with full jitter; defaults 500 and 30000 ms. */
    backoff?: { initialMs?: number; maxMs?: number };
}

export interface ReconnectingInfo {
    /** 1 for the first try after a loss. */
    attempt: number;
    delayMs: number;
    /** What ended the connection or refused the last try: a close code or an HTTP status. */
    code: number;
    reason: string;
}

export interface ClosedInfo {
    /** A close code, or an HTTP status that refused a reconnect. */
    code: number;
    reason: string;
}

export interface SignallingEvents {
    /** Session data: text as a string, binary as an ArrayBuffer. */
    message: (data: string | ArrayBuffer) => void;
    "peer-joined": (id: string) => void;
    "peer-left": (id: string) => void;
    "room-message": (from: string, text: string) => void;
    /** The partner left, or the connection was lost. */
    "session-ended": () => void;
    reconnecting: (info: ReconnectingInfo) => void;
    reconnected: () => void;
    /** The final end: no reconnect follows. */
    closed: (info: ClosedInfo) => void;
    /** An error reply not tied to a pending call, or a message the protocol does not allow. */
    error: (error: SignallingError) => void;
}

export class SignallingClient {
    constructor(url: string | URL, options: SignallingClientOptions);
    readonly id: string;
    /** The room this client is in, or is rejoining; null otherwise. */
    readonly room: string | null;
    readonly state: ConnectionState;
    /** Connects and registers; resolves once the server answered HELLO. */
    connect(): Promise<void>;
    /** SESSION: resolves on SESSION_OK, rejects with a SignallingError on an error reply. */
    call(peerId: string): Promise<void>;
    /** To the session partner, verbatim. Throws a SignallingError outside a session. */
    send(data: string | ArrayBuffer | Uint8Array): void;
    /** ROOM: resolves with the ids of the members already there. */
    join(roomId: string): Promise<string[]>;
    /** ROOM_PEER_MSG: a text to one member of the room; a refusal comes as an "error" event. */
    sendTo(peerId: string, text: string): void;
    /** ROOM_PEER_LIST: the ids of the other members. */
    members(): Promise<string[]>;
    /** GET /turn-credentials: the server's TURN servers, or [] where it offers none. */
    turnCredentials(): Promise<IceServer[]>;
    /** Closes with 1000; no reconnect follows. */
    close(): void;
    on<E extends keyof SignallingEvents>(event: E, handler: SignallingEvents[E]): this;
    off<E extends keyof SignallingEvents>(event: E, handler: SignallingEvents[E]): this;
}
