// A TCP relay on a free loopback port in front of the server, so that a test
// can break one client's connection the way a network does, without touching
// the server or the other clients.
import net from 'node:net';

export async function startProxy(targetPort, host = '127.0.0.1') {
    const pairs = new Set(); // { client, upstream } of each connection that is passed through
    const stranded = new Set(); // server sides kept open after their client side was cut
    let refusing = false;
    const server = net.createServer((client) => {
        if (refusing) {
            client.resetAndDestroy();
            return;
        }
        const upstream = net.connect(targetPort, host);
        const pair = { client, upstream };
        pairs.add(pair);
        client.pipe(upstream);
        upstream.pipe(client);
        const end = () => {
            if (!pairs.delete(pair)) return;
            client.destroy();
            upstream.destroy();
        };
        for (const socket of [client, upstream]) {
            socket.on('error', end);
            socket.on('close', end);
        }
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, host, resolve);
    });
    const take = () => {
        const taken = [...pairs];
        pairs.clear();
        for (const { client, upstream } of taken) {
            client.unpipe(upstream);
            upstream.unpipe(client);
        }
        return taken;
    };
    return {
        url: `ws://${host}:${server.address().port}`,
        /** Cuts every connection through the relay, both ways: the server notices at once. */
        drop() {
            for (const { client, upstream } of take()) {
                client.resetAndDestroy();
                upstream.resetAndDestroy();
            }
        },
        /** Cuts the client sides only: the server goes on holding its ends, and their peers, until release(). */
        strand() {
            for (const { client, upstream } of take()) {
                client.resetAndDestroy();
                upstream.on('error', () => {});
                stranded.add(upstream);
            }
        },
        /** While refusing, every new connection is cut at once, as by a network that is down. */
        refuse(on) {
            refusing = on;
        },
        release() {
            for (const upstream of stranded) upstream.destroy();
            stranded.clear();
        },
        close() {
            this.drop();
            this.release();
            return new Promise((resolve) => server.close(() => resolve()));
        },
    };
}
