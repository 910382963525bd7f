// platform/posix/system_calls.h: the few system calls whose results the Linux layer has to make
// up for (which of a socket's two queues holds the older datagram, a datagram longer than the
// buffer, a write that would wait), reached through this seam so that a unit test can link its own versions and make a
// call return what a kernel would, with no namespace and no root.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// poll() with a zero timeout.
int SystemPollNow(pollfd *fds, nfds_t count);
// recvmsg().
ssize_t SystemReceiveMessage(int fd, msghdr *message, int flags);
// write().
ssize_t SystemWrite(int fd, const void *data, size_t size);
