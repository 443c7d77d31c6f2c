// Thread naming for the ports that run on POSIX threads.

#include <pthread.h>

#include "hook_port.h"

namespace qk::keylock::port {

void set_current_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace qk::keylock::port
