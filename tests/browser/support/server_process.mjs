// Runs the built signalling server on a free loopback port and keeps what it
// prints, so that a test can wait for console lines.
import { spawn } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';

const HOST = '127.0.0.1';
const START_TIMEOUT_MS = 30_000;

function freePort() {
    return new Promise((resolve, reject) => {
        const probe = net.createServer();
        probe.once('error', reject);
        probe.listen(0, HOST, () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

function healthStatus(port, tls) {
    return new Promise((resolve) => {
        const get = tls ? https.get : http.get;
        const request = get({ host: HOST, port, path: '/health', rejectUnauthorized: false, timeout: 2_000 }, (response) => {
            response.resume();
            resolve(response.statusCode);
        });
        request.on('timeout', () => request.destroy());
        request.on('error', () => resolve(null));
    });
}

class ServerProcess {
    #child;
    #stdout = '';
    #stderr = '';
    #exit = null;
    #waiters = new Set();

    constructor(binary, args) {
        this.args = args;
        this.#child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
        this.#child.stdout.setEncoding('utf8');
        this.#child.stderr.setEncoding('utf8');
        this.#child.stdout.on('data', (chunk) => {
            this.#stdout += chunk;
            for (const check of this.#waiters) check();
        });
        this.#child.stderr.on('data', (chunk) => {
            this.#stderr += chunk;
        });
        this.exited = new Promise((resolve) => {
            this.#child.on('exit', (code, signal) => {
                this.#exit = { code, signal };
                for (const check of this.#waiters) check();
                resolve(this.#exit);
            });
        });
    }

    get stdout() {
        return this.#stdout;
    }

    /** Server output for a failure report, relayed descriptions cut short. */
    get transcript() {
        const status = this.#exit ? `exited with ${this.#exit.signal ?? `status ${this.#exit.code}`}` : 'running';
        const shorten = (text) => text.split('\n')
            .map((line) => (line.length > 300 ? `${line.slice(0, 300)}… (${line.length - 300} more characters)` : line))
            .join('\n');
        return `server ${this.args.join(' ')} (${status})\n--- standard output ---\n${shorten(this.#stdout)}\n--- standard error ---\n${shorten(this.#stderr)}`;
    }

    /** Resolves with the match once a line of standard output matches `pattern`. */
    waitForLine(pattern, { timeout = 30_000 } = {}) {
        const find = () => this.#stdout.split('\n').find((line) => pattern.test(line));
        return new Promise((resolve, reject) => {
            let timer = null;
            const done = (settle) => {
                clearTimeout(timer);
                this.#waiters.delete(check);
                settle();
            };
            const check = () => {
                const line = find();
                if (line !== undefined) done(() => resolve(line));
                else if (this.#exit) done(() => reject(new Error(`the server ended before printing a line matching ${pattern}\n${this.transcript}`)));
            };
            timer = setTimeout(() => done(() => reject(
                new Error(`no line matching ${pattern} on the server's standard output within ${timeout / 1000} s\n${this.transcript}`))), timeout);
            this.#waiters.add(check);
            check();
        });
    }

    async stop() {
        if (!this.#exit) this.#child.kill('SIGTERM');
        await this.exited;
    }

    /** Ends the server at once, as a crash would: its peers see their connections drop. */
    async kill() {
        if (!this.#exit) this.#child.kill('SIGKILL');
        await this.exited;
    }
}

/**
 * Starts `binary` on a free port of 127.0.0.1, over TLS with the pair in `certDir`, or plain when `certDir` is null;
 * `args` are further options, `port` a port to use instead of a free one (to start a server again where it was).
 * Returns once the health route answers. A port taken between choosing and binding makes the server exit: try another.
 */
export async function startServer(binary, { certDir = null, args: options = [], port: fixedPort = null } = {}) {
    const tls = certDir !== null;
    let lastFailure = '';
    for (let attempt = 0; attempt < 5; attempt += 1) {
        const port = fixedPort ?? await freePort();
        const args = ['--addr', HOST, '--port', String(port), ...(tls ? ['--cert-path', certDir] : ['--disable-ssl']), ...options];
        const server = new ServerProcess(binary, args);
        const deadline = Date.now() + START_TIMEOUT_MS;
        while (Date.now() < deadline) {
            const ended = await Promise.race([server.exited, delay(100, null)]);
            if (ended) break;
            if ((await healthStatus(port, tls)) === 200) {
                return Object.assign(server, { port, url: `${tls ? 'wss' : 'ws'}://${HOST}:${port}` });
            }
        }
        lastFailure = server.transcript;
        await server.stop();
    }
    throw new Error(`the server did not start in 5 attempts; last one:\n${lastFailure}`);
}
