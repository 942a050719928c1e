// The package as a user gets it: `npm pack`, installed from the tarball,
// imported by name, and the README's examples type-checked against the
// installed declarations. Also that the demo page's copy is current.
// Needs `npm ci` in clients/js (typescript, ws and their types).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { TARGET, classicScript } from '../tools/make_classic_script.mjs';

const PACKAGE_DIR = fileURLToPath(new URL('..', import.meta.url));
const TSC = path.join(PACKAGE_DIR, 'node_modules', 'typescript', 'bin', 'tsc');

function run(command, args, cwd) {
    try {
        return execFileSync(command, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (error) {
        assert.fail(`${command} ${args.join(' ')} failed:\n${error.stdout}\n${error.stderr}`);
    }
}

describe('the package', () => {
    // Inside the package folder, so that the examples' own imports (ws and
    // the types) resolve from its development dependencies, while
    // simple-server-client resolves to the installed tarball.
    let project;

    before(() => {
        project = fs.mkdtempSync(path.join(PACKAGE_DIR, '.package-test-'));
        fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'user', private: true, type: 'module' }));
        const [{ filename }] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', project], PACKAGE_DIR));
        run('npm', ['install', '--offline', '--no-audit', '--no-fund', path.join(project, filename)], project);
    });

    after(() => {
        if (project) fs.rmSync(project, { recursive: true, force: true });
    });

    it('holds the module, its declarations and the README, and nothing else', () => {
        const installed = path.join(project, 'node_modules', 'simple-server-client');
        assert.deepEqual(fs.readdirSync(installed).sort(), ['README.md', 'index.d.ts', 'index.js', 'package.json']);
        const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
        assert.deepEqual(manifest.dependencies ?? {}, {}, 'no runtime dependencies');
    });

    it('imports by name', () => {
        const script = `
            import { SignallingClient, SignallingError } from 'simple-server-client';
            const error = new SignallingError('ERROR', "peer 'bob' not found", 'refused');
            const client = new SignallingClient('ws://127.0.0.1:1', { id: 'alice', WebSocket: class {} });
            console.log(JSON.stringify([error instanceof Error, error.code, error.reason, client.id, client.state, client.room]));`;
        const output = run(process.execPath, ['--input-type=module', '-e', script], project);
        assert.deepEqual(JSON.parse(output), [true, 'ERROR', "peer 'bob' not found", 'alice', 'closed', null]);
    });

    it('type-checks the README\'s examples against its declarations', () => {
        const readme = fs.readFileSync(path.join(PACKAGE_DIR, 'README.md'), 'utf8');
        const examples = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gmu)].map((match) => match[1]);
        assert.ok(examples.length >= 2, 'the README has its examples');
        examples.forEach((code, i) => fs.writeFileSync(path.join(project, `example_${i + 1}.mjs`), code));
        fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
            compilerOptions: {
                strict: true,
                noEmit: true,
                allowJs: true,
                checkJs: true,
                target: 'es2022',
                module: 'nodenext',
                moduleResolution: 'nodenext',
                lib: ['es2022', 'dom'],
                types: ['node'],
            },
            include: ['example_*.mjs'],
        }));
        run(process.execPath, [TSC, '-p', project], project);
    });
});

it('the demo page\'s copy of the library is current', () => {
    const wanted = classicScript(fs.readFileSync(path.join(PACKAGE_DIR, 'index.js'), 'utf8'));
    assert.ok(fs.readFileSync(TARGET, 'utf8') === wanted,
        `${TARGET} is out of date: run node clients/js/tools/make_classic_script.mjs`);
});
