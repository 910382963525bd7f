// platform/posix/posix_helper_thread.cpp: starting the platform's helper threads on Linux.
#include <pthread.h>

#include "platform/posix/helper_thread.h"

int StartHelperThreadOnce(int *started, void *(*body)(void *)) {
    if (*started) return 1;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0) return 0;
    pthread_detach(thread);
    *started = 1;
    return 1;
}
