// A loopback port that refuses every connection, and that no test running beside this one can
// take: it lies below the range the kernel hands out for a listen on port 0, and no test
// listens on it. A port that a test merely released could be listening again a moment later,
// in another test's server.
export const REFUSED_PORT = 1;
