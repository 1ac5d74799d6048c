// The plain and the TLS session, made once from the session's four parts.
#include "server/session.h"

#include "server/session_files.h"
#include "server/session_reply.h"
#include "server/session_request.h"
#include "server/session_streaming.h"

namespace tavrin::server::listener {

template class Session<PlainStream>;
template class Session<TlsStream>;

}  // namespace tavrin::server::listener
