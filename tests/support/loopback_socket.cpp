/*
 * Opens a blocking IPv4 connection to the loopback address and hands the raw descriptor to the
 * caller, who has to close it.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrin::testing {

int connect_loopback(unsigned short port, int receive_buffer, int patience_seconds, const char* source) {
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle < 0) return -1;
    // Set before connecting because TCP agrees on its window scaling during the handshake.
    if (receive_buffer > 0) ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
        sockaddr_in from{};
        // The port stays zero, so the kernel picks a free one on that source address.
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(handle, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(handle);
        return -1;
    }
    if (patience_seconds > 0) {
        // A read that runs out of time returns -1 with EAGAIN, which differs from the 0 of a
        // closed connection.
        timeval wait{patience_seconds, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    return handle;
}

}  // namespace tavrin::testing
