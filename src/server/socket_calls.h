// The few calls the listener makes to the operating system itself, below what the network
// library offers: sending a file from the kernel, corking a socket, asking what a socket still
// holds, and the limit of open files that bounds the connections.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tavrin::server::listener {

// Whether `send_file_part` sends files without copying them through this process; where the
// system has no such call, files are read and written instead.
#if defined(__linux__)
inline constexpr bool FILE_SENDING_IN_KERNEL = true;
#else
inline constexpr bool FILE_SENDING_IN_KERNEL = false;
#endif

// Sends up to `count` bytes of `file` from `offset` straight to `socket` and moves `offset`
// past them: the bytes sent, or -1 with errno (EAGAIN when the socket takes no more now).
ssize_t send_file_part(int socket, int file, std::uint64_t& offset, std::size_t count);

// The bytes a socket still holds for its peer (sent but not yet acknowledged, or not yet sent),
// or -1 where the system cannot tell.
long unsent_bytes(int socket);

// While corked, a socket sends only full segments: the reply's head goes out with the start of
// the file, and the file in the largest pieces the connection takes. Uncorking sends the rest.
void cork(int socket, bool on);

// A class keeps hundreds of connections open; the default soft limit of open files (often
// 1024) would refuse them long before the hard limit the system allows. Returns the soft limit
// in force afterwards (0 when unknown).
std::uint64_t raise_open_file_limit();

// The connection cap for `wanted` connections under `open_file_limit` (0: unknown).
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit);

}  // namespace tavrin::server::listener
