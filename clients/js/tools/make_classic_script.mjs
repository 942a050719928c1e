// Writes the demo page's copy of the library, examples/web/signalling_client.js:
// index.js as a classic script, since browsers refuse module scripts on a
// page opened from the file system. With --check it only tells whether the
// copy is current (exit status 1 when not).
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

const SOURCE = fileURLToPath(new URL('../index.js', import.meta.url));
export const TARGET = fileURLToPath(new URL('../../../examples/web/signalling_client.js', import.meta.url));

export function classicScript(source) {
    const body = source.replace(/^export (?=class |function |const )/gmu, '');
    const left = /^\s*(import|export)\b/mu.exec(body);
    if (left) throw new Error(`index.js has a statement a classic script cannot hold: ${left[0].trim()}`);
    return [
        '// Generated from clients/js/index.js by clients/js/tools/make_classic_script.mjs:',
        '// edit those and run the tool. A classic script, so that the page also works',
        '// opened from the file system; it defines the global SimpleServerClient.',
        'const SimpleServerClient = (() => {',
        "'use strict';",
        '',
        body.trimEnd(),
        '',
        'return { SignallingClient, SignallingError };',
        '})();',
        '',
    ].join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const wanted = classicScript(fs.readFileSync(SOURCE, 'utf8'));
    if (process.argv.includes('--check')) {
        const current = fs.existsSync(TARGET) && fs.readFileSync(TARGET, 'utf8') === wanted;
        if (!current) console.error(`${TARGET} is not current: run node clients/js/tools/make_classic_script.mjs`);
        process.exit(current ? 0 : 1);
    }
    fs.writeFileSync(TARGET, wanted);
}
