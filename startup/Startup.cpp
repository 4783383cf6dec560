#include "Startup.h"
#include "XDisplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kivro::startup {

namespace {

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The platform Qt will use: "-platform NAME" on the command line wins over QT_QPA_PLATFORM.
std::string_view requestedPlatform(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return argv[i + 1];
    }
    const char* value = std::getenv("QT_QPA_PLATFORM");
    return value ? value : "";
}

// Only the X11 and Wayland platforms need a display server; offscreen, minimal, vnc, linuxfb and the rest
// do not. QT_QPA_PLATFORM may list several ("wayland;xcb") and give options after a colon.
bool platformNeedsDisplay(std::string_view platforms) {
    if (platforms.empty())
        return true;
    while (!platforms.empty()) {
        const std::size_t end = platforms.find(';');
        std::string_view entry = platforms.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty() && entry != "xcb" && !entry.starts_with("wayland"))
            return false;
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
    }
    return true;
}

// Whether Qt would come to its X11 platform: it is the default, and a list may name it after others.
bool platformMayUseX(std::string_view platforms) {
    if (platforms.empty())
        return true;
    while (!platforms.empty()) {
        const std::size_t end = platforms.find(';');
        const std::string_view entry = platforms.substr(0, end);
        if (entry.substr(0, entry.find(':')) == "xcb")
            return true;
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
    }
    return false;
}

bool hasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    }
    return false;
}

} // namespace

const char* version() {
    return KIVRO_VERSION;
}

std::optional<int> answerBeforeQt(const ProgramText& program, int argc, char** argv) {
    if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
        std::fputs(program.help, stdout);
        return 0;
    }
    if (hasArgument(argc, argv, "--version")) {
        std::printf("%s %s\n", program.name, version());
        return 0;
    }
    const std::string_view platforms = requestedPlatform(argc, argv);
    if (!platformNeedsDisplay(platforms))
        return std::nullopt;
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "%s: no display: neither DISPLAY nor WAYLAND_DISPLAY is set (QT_QPA_PLATFORM=offscreen "
                     "runs it without a screen)\n",
                     program.name);
        return 1;
    }
    // With a Wayland display Qt may not need X at all; without one, an X server that does not take us
    // ends in Qt's abort.
    if (isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY") && platformMayUseX(platforms)) {
        if (const std::string fault = xDisplayFault(); !fault.empty()) {
            std::fprintf(stderr, "%s: no display: %s (QT_QPA_PLATFORM=offscreen runs it without a screen)\n",
                         program.name, fault.c_str());
            return 1;
        }
    }
    return std::nullopt;
}

} // namespace kivro::startup
