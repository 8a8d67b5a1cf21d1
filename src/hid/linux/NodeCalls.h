// The system calls that open and close hidraw nodes and make a handle's
// eventfd, in one place that tests can replace: to make one of them fail,
// or wait, or to see which thread made it.
#pragma once

namespace hid {

struct NodeCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*eventfd)(unsigned int initial, int flags);

    // The real ones.
    static const NodeCalls& system();
};

}  // namespace hid
