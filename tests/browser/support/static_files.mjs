// A minimal static file server on a free loopback port, standing in for any
// web server a person would put the page on.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.png': 'image/png',
};

export async function serveDirectory(root) {
    const server = http.createServer(async (request, response) => {
        const { pathname } = new URL(request.url, 'http://localhost');
        // Normalising the absolute request path drops any "..", so the file stays under root.
        const file = path.join(root, path.posix.normalize(decodeURIComponent(pathname)));
        const target = pathname.endsWith('/') ? path.join(file, 'index.html') : file;
        try {
            const body = await fs.readFile(target);
            response.writeHead(200, { 'content-type': TYPES[path.extname(target)] ?? 'application/octet-stream' });
            response.end(body);
        } catch {
            response.writeHead(404, { 'content-type': 'text/plain' });
            response.end('not found\n');
        }
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
    });
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () => new Promise((resolve) => {
            server.closeAllConnections?.();
            server.close(() => resolve());
        }),
    };
}
