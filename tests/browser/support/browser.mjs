// Debian's Chromium, driven headless, and a handle on one open copy of the
// web client that waits on what the page shows.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const { chromium } = await import('playwright-core').catch((error) => {
    throw new Error(`cannot load playwright-core (${error.message}): run "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci" in tests/browser`);
});

export const CHROMIUM = process.env.CHROMIUM_BINARY || '/usr/bin/chromium';
export const WAIT_MS = 30_000;

const FLAGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    // A low frame rate keeps the encoders of several pages from starving
    // each other on a small machine.
    '--use-fake-device-for-media-stream=fps=10',
    '--use-fake-ui-for-media-stream',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--ignore-certificate-errors',
];

/** Starts Chromium with a profile of its own, removed again by close(). */
export async function launchBrowser() {
    if (!fs.existsSync(CHROMIUM)) {
        throw new Error(`no Chromium at ${CHROMIUM}: install the Debian package chromium (bash tools/setup.sh does)`);
    }
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'web-client-profile-'));
    // A persistent context is the way to hand Chromium a --user-data-dir of our choosing.
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        args: FLAGS,
        viewport: { width: 1100, height: 760 },
    });
    return {
        context,
        async close() {
            await context.close().catch(() => {});
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

function cssString(text) {
    return JSON.stringify(text);
}

/** One open copy of the page, named after the peer id it uses. */
export class ClientPage {
    #log = [];

    static async open(context, url, name) {
        const client = new ClientPage(await context.newPage(), name);
        try {
            await client.page.goto(url);
            await client.page.waitForFunction(() => document.getElementById('state')?.textContent === 'Not connected.', null, { timeout: WAIT_MS, polling: 100 });
        } catch (error) {
            throw new Error(`${name}: the page ${url} did not start: ${error.message.split('\n')[0]}\n\n${await client.report()}`);
        }
        return client;
    }

    constructor(page, name) {
        this.page = page;
        this.name = name;
        page.on('console', (message) => this.#log.push(`[console.${message.type()}] ${message.text()}`));
        page.on('pageerror', (error) => this.#log.push(`[uncaught] ${error.stack ?? error}`));
        page.on('crash', () => this.#log.push('[crash] the page crashed'));
    }

    async connect(serverUrl) {
        await this.page.bringToFront();
        await this.page.fill('#server-url', serverUrl);
        await this.page.fill('#peer-id', this.name);
        // No STUN or TURN server: ICE stays on this machine.
        await this.page.fill('#ice-servers', '');
        await this.page.click('#connect');
        await this.waitForState(`Registered as ${this.name}.`);
    }

    async call(peerId) {
        await this.page.bringToFront();
        await this.page.fill('#callee-id', peerId);
        await this.page.click('#call');
    }

    async joinRoom(roomId) {
        await this.page.bringToFront();
        await this.page.fill('#room-id', roomId);
        await this.page.click('#join');
        await this.waitForState(`In room ${roomId} as ${this.name}.`);
    }

    async sendChat(text) {
        await this.waitFor('#chat-send:not([disabled])', 'the chat can send');
        await this.page.bringToFront();
        await this.page.fill('#chat-input', text);
        await this.page.click('#chat-send');
    }

    async waitForState(prefix) {
        await this.page.waitForFunction((expected) => document.getElementById('state').textContent.startsWith(expected), prefix, { timeout: WAIT_MS, polling: 100 })
            .catch((error) => this.#fail(`the state line to begin with "${prefix}"`, error));
    }

    async waitFor(selector, what, { state = 'attached' } = {}) {
        await this.page.waitForSelector(selector, { state, timeout: WAIT_MS })
            .catch((error) => this.#fail(`${what} (${selector} ${state})`, error));
    }

    async waitForPeer(peerId, fields, what) {
        const selector = `#peer-list li[data-peer=${cssString(peerId)}]`
            + Object.entries(fields).map(([key, value]) => `[data-${key}=${cssString(value)}]`).join('');
        await this.waitFor(selector, what);
    }

    /** Waits until the video of `peerId` has decoded frames. */
    async waitForVideo(peerId) {
        await this.page.waitForFunction((id) => {
            const video = [...document.querySelectorAll('video[data-peer]')].find((element) => element.dataset.peer === id);
            return video !== undefined && video.videoWidth > 0;
        }, peerId, { timeout: WAIT_MS, polling: 100 })
            .catch((error) => this.#fail(`decoded video from ${peerId}`, error));
    }

    async waitForNoVideo(peerId) {
        await this.waitFor(`video[data-peer=${cssString(peerId)}]`, `the video of ${peerId} to be removed`, { state: 'detached' });
    }

    async waitForChat(from, text) {
        await this.page.waitForFunction(([sender, line]) => [...document.querySelectorAll('#chat-log li')]
            .some((item) => item.dataset.from === sender && item.querySelector('.chat-text').textContent === line),
        [from, text], { timeout: WAIT_MS, polling: 100 })
            .catch((error) => this.#fail(`the chat line "${text}" from ${from}`, error));
    }

    async waitForStatus(words) {
        await this.page.waitForFunction((expected) => [...document.querySelectorAll('#status-log li')]
            .some((item) => item.textContent.includes(expected)), words, { timeout: WAIT_MS, polling: 100 })
            .catch((error) => this.#fail(`the status line "${words}"`, error));
    }

    async close() {
        await this.page.close();
    }

    /** What the page showed and logged, for a failure report. */
    async report() {
        let shown = '(page closed)';
        if (!this.page.isClosed()) {
            shown = await this.page.evaluate(() => [
                `state: ${document.getElementById('state').textContent}`,
                `peers: ${[...document.querySelectorAll('#peer-list li')].map((li) => JSON.stringify({ ...li.dataset })).join(' ') || 'none'}`,
                `videos: ${[...document.querySelectorAll('video[data-peer]')].map((v) => `${v.dataset.peer} ${v.videoWidth}x${v.videoHeight}`).join(', ') || 'none'}`,
                'status log:',
                ...[...document.querySelectorAll('#status-log li')].map((li) => `  ${li.textContent}`),
            ].join('\n')).catch((error) => `(cannot read the page: ${error.message})`);
        }
        return `--- page ${this.name} ---\n${shown}\nconsole:\n${this.#log.map((line) => `  ${line}`).join('\n') || '  (empty)'}`;
    }

    #fail(what, error) {
        throw new Error(`${this.name}: waited ${WAIT_MS / 1000} s for ${what}: ${error.message.split('\n')[0]}`);
    }
}
