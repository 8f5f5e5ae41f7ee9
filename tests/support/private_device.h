// A device node for the tests that need one, made where nobody else can meet it: the test
// process moves into a mount namespace of its own, mounts a small tmpfs on a directory of its
// scratch folder and makes the node inside.  No real device is ever named or touched, and the
// mount goes with the process.  `ok` is false when the system does not allow this (no root,
// no namespaces); the test then skips.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace kovtest {

struct PrivateDevice {
    std::string dir;   // the tmpfs
    std::string node;  // a character device node in it
    bool ok = false;

    explicit PrivateDevice(const std::string& scratch)
        : dir(scratch + "/private"), node(dir + "/null") {
        if (mkdir(dir.c_str(), 0755) != 0 || unshare(CLONE_NEWNS) != 0) return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (mount("kovtest", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return;
        mounted = true;
        ok = mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
    ~PrivateDevice() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
    PrivateDevice(const PrivateDevice&) = delete;
    PrivateDevice& operator=(const PrivateDevice&) = delete;

    // Still the device node it was made as.
    bool still_a_device() const {
        struct stat st;
        return lstat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    }

   private:
    bool mounted = false;
};

}  // namespace kovtest
