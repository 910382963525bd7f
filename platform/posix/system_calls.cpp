// platform/posix/system_calls.cpp: the seam of system_calls.h, straight to the kernel.
#include "platform/posix/system_calls.h"

#include <unistd.h>

int SystemPollNow(pollfd *fds, nfds_t count) { return poll(fds, count, 0); }

ssize_t SystemReceiveMessage(int fd, msghdr *message, int flags) { return recvmsg(fd, message, flags); }

ssize_t SystemWrite(int fd, const void *data, size_t size) { return write(fd, data, size); }
