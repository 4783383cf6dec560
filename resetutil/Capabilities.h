#pragma once

namespace kivro::rst {

// Linux capabilities of this process, read and handed on without libcap.
bool mayUseCapability(int capability); // root, or the capability in the effective set

// For a child just forked, before it runs a program we chose: puts a capability this process holds into the
// ambient set so that the program keeps it. A program given capabilities with setcap would otherwise start
// the iproute2 tool without them. Only async-signal-safe calls; failures are left for the tool to report.
void passCapabilityToChild(int capability) noexcept;

// Started with capabilities from setcap (the kernel's secure mode), the program must not load code that
// the user names through the environment: plugin folders and toolkit modules are forgotten before Qt
// starts. Returns true when it ran in that mode.
bool forgetUnsafeEnvironment();

} // namespace kivro::rst
