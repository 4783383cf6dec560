#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivro::sim {

// A fleet of normal devices for trying large numbers: tens of thousands of listening ports on several
// loopback addresses, served without Qt by epoll in one or more worker processes (one process may hold
// only so many sockets). It checks the rule every console keeps, one request at a time per device with a
// pause between two, as it goes: per device it sees every connection open and close, and counts a
// connection that comes while another one to the same device is open (an overlap) or sooner than the pause
// after the last one closed.
struct FleetConfig {
    uint32_t firstAddress = 0x7f000001; // 127.0.0.1, host byte order
    uint16_t firstPort = 20000;
    int portsPerAddress = 10000;
    int devices = 0;
    // Each device answers after its own delay: spread evenly from delayMinMs to delayMaxMs by its number.
    int delayMinMs = 0;
    int delayMaxMs = 0;
    std::string password;
    std::string initialState = "OFF";
    int cycleMs = 2000;
    int pulseMs = 2000;
    // A connection sooner than this after the device's last one closed counts as a short pause.
    int pauseMs = 100;
    // At most this many devices per worker process; 0: as many as the limit on open files allows.
    int devicesPerWorker = 0;
    // One line per connection, "ADDR:PORT LETTER ACCEPT_US REQUEST_US CLOSE_US" (microseconds since the
    // start; LETTER '-' when no whole request came). Empty: none.
    std::string timelinePath;
    // One line per request, "ADDR:PORT HEXBYTES". Empty: none.
    std::string recordPath;
};

// What the fleet has seen so far, over all its workers.
struct FleetSummary {
    int64_t connections = 0;
    int64_t requests = 0;
    int64_t powerOnRequests = 0;  // n, r, p and c
    int64_t maxOpen = 0;          // connections open at once, over the whole fleet
    int64_t overlaps = 0;         // a connection to a device that had one open
    int64_t shortPauses = 0;      // a connection sooner than pauseMs after the device's last one closed
    int64_t minGapUs = -1;        // the shortest time from a device's close to its next connection
    int64_t minPowerOnGapUs = -1; // the shortest time between two power-on requests, fleet-wide
};

// The address and port of device n (0-based).
uint32_t FleetAddress(const FleetConfig& config, int n);
uint16_t FleetPort(const FleetConfig& config, int n);
std::string FleetAddressText(uint32_t address);

// Plays the fleet until SIGTERM or SIGINT: prints one "fleet ADDR:FIRST-LAST normal" line per address and
// "ready", a "summary ..." line on SIGUSR1 and once more at the end. Returns the exit status (1 when it
// could not listen, with the reason in `error`).
int RunFleet(const FleetConfig& config, std::string& error);

std::string SummaryLine(const FleetSummary& summary);

} // namespace kivro::sim
