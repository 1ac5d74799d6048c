#include "server/socket_calls.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>

namespace tavrin::server::listener {

#if defined(__linux__)
ssize_t send_file_part(int socket, int file, std::uint64_t& offset, std::size_t count) {
    // sendfile has no flag to keep a client that left from raising SIGPIPE, which would end the
    // process: the signal is held back on this thread for the call, and taken if it came.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto position = static_cast<off_t>(offset);
    const auto sent = ::sendfile(socket, file, &position, count);
    const int error = errno;
    sigset_t pending;
    if (sent < 0 && error == EPIPE && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&pipe_signal, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    if (sent > 0) offset = static_cast<std::uint64_t>(position);
    return sent;
}

long unsent_bytes(int socket) {
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void cork(int socket, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}
#else
ssize_t send_file_part(int, int, std::uint64_t&, std::size_t) {
    errno = ENOSYS;
    return -1;
}
void cork(int, bool) {}
long unsent_bytes(int) { return -1; }
#endif

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const auto before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

// The connection cap leaves file handles over for the files being sent, uploads being staged,
// certificates and the providers' connections: a cap at the handle limit itself would let idle
// connections take the handles that a served request needs.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit) {
    static constexpr std::uint64_t HANDLES_KEPT_FREE = 1024;
    if (open_file_limit == 0) return wanted;
    const auto usable =
        open_file_limit > 2 * HANDLES_KEPT_FREE ? open_file_limit - HANDLES_KEPT_FREE : open_file_limit / 2;
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, usable));
}

}  // namespace tavrin::server::listener
