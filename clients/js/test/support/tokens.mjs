// HS256 tokens for a server started with --token-secret-file, made with
// node:crypto alone.
import { createHmac, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const base64url = (data) => Buffer.from(data).toString('base64url');

/** A fresh key in a file of its own; remove() deletes it. */
export function makeKeyFile() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'client-js-key-'));
    const file = path.join(dir, 'token.key');
    const key = randomBytes(32).toString('hex');
    fs.writeFileSync(file, key, { mode: 0o600 });
    return { file, key, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

/** A token for `sub`, valid for an hour unless `claims` says otherwise. */
export function makeToken(key, sub, claims = {}) {
    const header = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const payload = base64url(JSON.stringify({ sub, exp: Math.floor(Date.now() / 1000) + 3600, ...claims }));
    const signature = createHmac('sha256', key).update(`${header}.${payload}`).digest('base64url');
    return `${header}.${payload}.${signature}`;
}
