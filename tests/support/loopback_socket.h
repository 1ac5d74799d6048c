// A plain TCP connection to a server of the test on 127.0.0.1, for tests that speak to the
// listener byte by byte.
#pragma once

namespace tavrin::testing {

// The connected socket, or -1 (the socket is closed again). With `receive_buffer`, the socket's
// receive buffer is set to that size before connecting; with `patience_seconds`, a read gives up
// after that long; with `source` (a loopback address such as "127.0.0.2"), the connection comes
// from that address, as from another client.
int connect_loopback(unsigned short port, int receive_buffer = 0, int patience_seconds = 0,
                     const char* source = nullptr);

}  // namespace tavrin::testing
