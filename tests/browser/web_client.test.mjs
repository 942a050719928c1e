// End-to-end test of the web client (examples/web) against the built server,
// in headless Chromium with fake camera and microphone. ICE stays on the
// machine: no STUN or TURN server is configured.
//
// Environment: SIMPLE_SERVER_BINARY (the built server, required),
// BROWSER_TEST_ARTIFACTS (where screenshots go; default: the working
// directory), CHROMIUM_BINARY (default /usr/bin/chromium).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { ClientPage, launchBrowser } from './support/browser.mjs';
import { startServer } from './support/server_process.mjs';
import { serveDirectory } from './support/static_files.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const WEB_DIR = path.join(ROOT, 'examples', 'web');
const BINARY = process.env.SIMPLE_SERVER_BINARY;
const ARTIFACTS = process.env.BROWSER_TEST_ARTIFACTS || process.cwd();
const TEST_TIMEOUT_MS = 120_000;

if (!BINARY || !fs.existsSync(BINARY)) {
    throw new Error(`set SIMPLE_SERVER_BINARY to the built simple_server (now: ${BINARY ?? 'unset'})`);
}

const ADDRESS = String.raw`\('127\.0\.0\.1', \d+\)`;

function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&');
}

/** A server console line: `parts` are literal texts, ADDRESS matches a remote address. */
function line(...parts) {
    return new RegExp(`^${parts.map((part) => (part === ADDRESS ? ADDRESS : escapeRegExp(part))).join('')}$`, 'u');
}

async function expectLines(server, patterns) {
    for (const pattern of patterns) await server.waitForLine(pattern);
}

/** Runs `body`; a failure carries what every page and the server showed. */
async function withReport(setup, clients, body) {
    try {
        await body();
    } catch (error) {
        const pages = await Promise.all(clients.map((client) => client.report()));
        error.message += `\n\n${pages.join('\n\n')}\n\n${setup.server.transcript}`;
        throw error;
    }
}

const SETUPS = [
    {
        name: 'ws:// with the page opened from the file system',
        async start() {
            const server = await startServer(BINARY);
            return { server, pageUrl: pathToFileURL(path.join(WEB_DIR, 'index.html')).href, defaultServer: 'ws://localhost:8443', close() {} };
        },
    },
    {
        name: 'wss:// with the page served over http',
        async start() {
            const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-client-cert-'));
            execFileSync('bash', [path.join(ROOT, 'generate_cert.sh'), certDir], { stdio: ['ignore', 'ignore', 'pipe'] });
            const files = await serveDirectory(WEB_DIR);
            const server = await startServer(BINARY, { certDir }).catch(async (error) => {
                await files.close();
                throw error;
            });
            return {
                server,
                pageUrl: `${files.url}index.html`,
                defaultServer: 'ws://127.0.0.1:8443',
                async close() {
                    await files.close();
                    fs.rmSync(certDir, { recursive: true, force: true });
                },
            };
        },
    },
];

let browser;

before(async () => {
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
});

for (const { name, start } of SETUPS) {
    describe(`web client, ${name}`, () => {
        let setup;
        const tag = name.startsWith('wss') ? 'wss' : 'ws';

        before(async () => {
            setup = await start();
        });

        after(async () => {
            await setup?.server.stop();
            await setup?.close();
        });

        it('calls a peer: media and chat both ways, server errors shown, the partner\'s departure shown', { timeout: TEST_TIMEOUT_MS }, async () => {
            const alice = await ClientPage.open(browser.context, setup.pageUrl, 'alice');
            const bob = await ClientPage.open(browser.context, setup.pageUrl, 'bob');
            const clients = [alice, bob];
            await withReport(setup, clients, async () => {
                const shownDefault = await alice.page.inputValue('#server-url');
                if (shownDefault !== setup.defaultServer) {
                    throw new Error(`the default server address is ${shownDefault}, expected ${setup.defaultServer}`);
                }
                await alice.connect(setup.server.url);
                await bob.connect(setup.server.url);

                // Refusals of the server, in plain words; neither changes alice's state.
                await alice.call('nobody');
                await alice.waitForStatus("There is no peer 'nobody' on the server.");
                await alice.waitForState('Registered as alice.');
                const impostor = await ClientPage.open(browser.context, setup.pageUrl, 'second alice');
                clients.push(impostor);
                await impostor.page.fill('#server-url', setup.server.url);
                await impostor.page.fill('#peer-id', 'alice');
                await impostor.page.click('#connect');
                await impostor.waitForStatus('The server refused the peer id');
                await impostor.waitForState('Not connected.');
                await impostor.close();

                await alice.call('bob');
                await alice.waitForState('In a call with bob.');
                await bob.waitForState('In a call with alice.');
                for (const [self, other] of [[alice, 'bob'], [bob, 'alice']]) {
                    await self.waitForPeer(other, { connection: 'connected', chat: 'open' }, `a WebRTC connection and chat with ${other}`);
                }
                await alice.waitForVideo('bob');
                await bob.waitForVideo('alice');
                await alice.sendChat('hello bob');
                await bob.waitForChat('alice', 'hello bob');
                await bob.sendChat('hello alice');
                await alice.waitForChat('bob', 'hello alice');
                await alice.page.screenshot({ path: path.join(ARTIFACTS, `web-client-call-${tag}.png`), fullPage: true });

                await expectLines(setup.server, [
                    line("Registered peer 'alice' at ", ADDRESS),
                    line("Registered peer 'bob' at ", ADDRESS),
                    line("'alice' command 'SESSION nobody'"),
                    line("'alice' command 'SESSION bob'"),
                    line("Session from 'alice' (", ADDRESS, ") to 'bob' (", ADDRESS, ')'),
                    /^alice -> bob: \{"type":"offer","sdp":"v=0/u,
                    /^bob -> alice: \{"type":"answer","sdp":"v=0/u,
                    /^alice -> bob: \{"type":"candidate","candidate":\{/u,
                    /^bob -> alice: \{"type":"candidate","candidate":\{/u,
                ]);

                // The server ends alice's connection when her partner leaves.
                await bob.close();
                await alice.waitForPeer('bob', { presence: 'gone' }, 'bob shown as gone');
                await alice.waitForNoVideo('bob');
                await alice.waitForStatus('The call with bob has ended');
                await alice.waitForState('Not connected.');
                await expectLines(setup.server, [
                    line('Cleaned up bob session'),
                    line('Also cleaned up alice session'),
                    line('Closing connection to alice'),
                    line("Disconnected from peer 'bob' at ", ADDRESS),
                ]);
            });
            await alice.close();
        });

        it('connects three peers in a room to each other and shows one leaving', { timeout: TEST_TIMEOUT_MS }, async () => {
            const ids = ['carol', 'dave', 'erin'];
            const clients = [];
            for (const id of ids) clients.push(await ClientPage.open(browser.context, setup.pageUrl, id));
            const [carol, dave, erin] = clients;
            await withReport(setup, clients, async () => {
                for (const client of clients) {
                    await client.connect(setup.server.url);
                    await client.joinRoom('r1');
                }
                await carol.waitForStatus('Joined room r1; nobody else is here yet.');
                await dave.waitForStatus('Joined room r1. Already here: carol;');
                for (const self of clients) {
                    for (const other of ids.filter((id) => id !== self.name)) {
                        await self.waitForPeer(other, { presence: 'present', connection: 'connected', chat: 'open' },
                            `a WebRTC connection and chat with ${other}`);
                        await self.waitForVideo(other);
                    }
                }
                await erin.sendChat('hello room');
                await carol.waitForChat('erin', 'hello room');
                await dave.waitForChat('erin', 'hello room');

                await carol.page.click('#refresh');
                await carol.waitForStatus('Members besides you: ');
                const listed = await carol.page.evaluate(() => [...document.querySelectorAll('#status-log li')]
                    .map((item) => item.textContent).find((text) => text.includes('Members besides you: ')));
                for (const id of ['dave', 'erin']) {
                    if (!listed.includes(id)) throw new Error(`carol's member list "${listed}" lacks ${id}`);
                }

                await expectLines(setup.server, [
                    ...ids.map((id) => line(`'${id}' command 'ROOM r1'`)),
                    line('room r1: dave -> carol: ROOM_PEER_JOINED dave'),
                    line('room r1: erin -> carol: ROOM_PEER_JOINED erin'),
                    line('room r1: erin -> dave: ROOM_PEER_JOINED erin'),
                    // Members already in the room offer to the newcomer.
                    /^room r1: carol -> dave: ROOM_PEER_MSG carol \{"type":"offer","sdp":"v=0/u,
                    /^room r1: dave -> carol: ROOM_PEER_MSG dave \{"type":"answer","sdp":"v=0/u,
                    /^room r1: carol -> erin: ROOM_PEER_MSG carol \{"type":"offer"/u,
                    /^room r1: dave -> erin: ROOM_PEER_MSG dave \{"type":"offer"/u,
                    /^room r1: erin -> dave: ROOM_PEER_MSG erin \{"type":"candidate"/u,
                    /^room r1: -> carol: ROOM_PEER_LIST (dave erin|erin dave)$/u,
                ]);

                await erin.close();
                for (const self of [carol, dave]) {
                    await self.waitForStatus('erin left the room.');
                    await self.waitForPeer('erin', { presence: 'gone' }, 'erin shown as gone');
                    await self.waitForNoVideo('erin');
                }
                await carol.waitForPeer('dave', { presence: 'present', connection: 'connected' }, 'dave still connected');
                await expectLines(setup.server, [
                    line('room r1: erin -> carol: ROOM_PEER_LEFT erin'),
                    line('room r1: erin -> dave: ROOM_PEER_LEFT erin'),
                    line("Disconnected from peer 'erin' at ", ADDRESS),
                ]);
            });
            for (const client of [carol, dave]) await client.close();
        });
    });
}
