// The symbolic name of an errno value, so that the guest script can compare
// the kernel's answer with the one the virtual board gives ("ENODEV", not 19).
#pragma once

#include <errno.h>
#include <stdio.h>

inline const char *ErrName(int e)
{
    switch (e) {
        case 0: return "OK";
        case EPERM: return "EPERM";
        case ENOENT: return "ENOENT";
        case EIO: return "EIO";
        case ENXIO: return "ENXIO";
        case EBADF: return "EBADF";
        case EAGAIN: return "EAGAIN";
        case EACCES: return "EACCES";
        case EBUSY: return "EBUSY";
        case ENODEV: return "ENODEV";
        case EINVAL: return "EINVAL";
        case ENOTTY: return "ENOTTY";
        case EOPNOTSUPP: return "EOPNOTSUPP";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EREMOTEIO: return "EREMOTEIO";
        default: {
            static char buf[24];
            snprintf(buf, sizeof buf, "errno%d", e);
            return buf;
        }
    }
}
