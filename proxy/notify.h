// notify.h - tells a service manager that the proxy is ready to serve.
//
// A manager that starts the proxy as a service of the notify kind (systemd's
// Type=notify) names a datagram socket in $NOTIFY_SOCKET and counts the start as
// done only when "READY=1" arrives there; a proxy that ends before, because its port
// cannot be bound, fails the start itself. The message is one datagram, so no
// library is needed.
//
// Thread safety: called once, by the main thread, before any other thread runs.
#pragma once

// Sends "READY=1" to the AF_UNIX datagram socket named by $NOTIFY_SOCKET: a path
// (starting with "/") or an abstract name (starting with "@"). Does nothing when the
// variable is unset or empty. A failure (a name of neither form, or too long, or a
// socket that cannot be reached) is reported with one line on standard error,
// "sendto() NOTIFY_SOCKET: ...", and otherwise ignored: serving does not depend on it.
void notify_ready();
