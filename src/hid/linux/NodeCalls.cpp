#include "NodeCalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hid {

const NodeCalls& NodeCalls::system() {
    static const NodeCalls calls{
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd) { return ::close(fd); },
        [](unsigned int initial, int flags) { return ::eventfd(initial, flags); },
    };
    return calls;
}

}  // namespace hid
