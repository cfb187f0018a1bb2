// Makes file permissions hold for a test that runs as root (or as root of a
// user namespace): drops the capabilities that read, write and search any
// file, for this process and for every program it starts. Call it in a
// child process made for the test; there is no way back.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

inline void DropFileOverride()
{
    constexpr int Dropped[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    for (const int cap : Dropped) {
        ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);  // fails without the right to: then there was nothing to drop
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    for (const int cap : Dropped) {
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    ::syscall(SYS_capset, &header, data);
}
