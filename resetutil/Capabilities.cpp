#include "Capabilities.h"

#include <cstdlib>
#include <initializer_list>
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivro::rst {

namespace {

bool readCapabilities(__user_cap_data_struct (&data)[2]) noexcept {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return ::syscall(SYS_capget, &header, data) == 0;
}

unsigned bit(int capability) noexcept {
    return 1u << (capability % 32);
}

} // namespace

bool mayUseCapability(int capability) {
    if (::geteuid() == 0)
        return true;
    __user_cap_data_struct data[2]{};
    if (!readCapabilities(data))
        return false;
    return (data[capability / 32].effective & bit(capability)) != 0;
}

void passCapabilityToChild(int capability) noexcept {
    if (::geteuid() == 0)
        return; // root keeps its capabilities across exec anyway
    __user_cap_data_struct data[2]{};
    if (!readCapabilities(data) || (data[capability / 32].permitted & bit(capability)) == 0)
        return;
    // A capability must be inheritable before it may be ambient.
    data[capability / 32].inheritable |= bit(capability);
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capset, &header, data) != 0)
        return;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0);
}

bool forgetUnsafeEnvironment() {
    if (::getauxval(AT_SECURE) == 0)
        return false;
    for (const char* name :
         {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME", "QT_QPA_GENERIC_PLUGINS",
          "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GIO_EXTRA_MODULES"})
        ::unsetenv(name);
    return true;
}

} // namespace kivro::rst
