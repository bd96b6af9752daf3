// A loopback port that refuses every connection, and that no test running beside this one can
// take: it lies below the range the kernel hands out for a listen on port 0, and no test
// listens on it. A port that a test merely released could be listening again a moment later,
// in another test's server.
export const REFUSED_PORT = 1;

// A free port for a child sidecar to listen on, from a range below the one the kernel hands
// out for a listen on port 0: another test's server, listening on port 0, cannot take it
// between this check and the child's own listen.
export async function portForChild(net) {
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * 10000);
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}
