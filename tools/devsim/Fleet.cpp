#include "Fleet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <queue>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivro::sim {

namespace {

constexpr char Esc = 27;
constexpr char Cr = 13;
constexpr int Backlog = 64;
// Sockets a worker keeps for itself besides its devices' listeners: connections, files, pipes.
constexpr int SpareFiles = 256;
constexpr size_t MaxRequestBytes = 64;

int64_t nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

void storeMin(std::atomic<int64_t>& target, int64_t value) {
    int64_t seen = target.load();
    while ((seen < 0 || value < seen) && !target.compare_exchange_weak(seen, value)) {
    }
}

void storeMax(std::atomic<int64_t>& target, int64_t value) {
    int64_t seen = target.load();
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// Counted by every worker in memory they share with the parent, which reads it for the summary.
struct Shared {
    int64_t startNs = 0;
    std::atomic<int64_t> connections{0};
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> powerOn{0};
    std::atomic<int64_t> open{0};
    std::atomic<int64_t> maxOpen{0};
    std::atomic<int64_t> overlaps{0};
    std::atomic<int64_t> shortPauses{0};
    std::atomic<int64_t> minGapNs{-1};
    std::atomic<int64_t> minPowerOnGapNs{-1};
    // The last power-on request and the gap to it are read and written together.
    std::atomic_flag powerOnLock = ATOMIC_FLAG_INIT;
    int64_t lastPowerOnNs = 0;
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "shared counters must work across processes");

enum class State : uint8_t { On, Off, Cycle };

const char* stateText(State state) {
    switch (state) {
    case State::On:
        return "ON";
    case State::Off:
        return "OFF";
    case State::Cycle:
        return "CYCLE";
    }
    return "OFF";
}

struct Device {
    uint32_t address = 0;
    uint16_t port = 0;
    int listener = -1;
    int open = 0;
    int64_t lastCloseNs = 0;
    int delayMs = 0;
    State state = State::Off;
    State after = State::Off; // what the state turns into at untilNs (a cycle or pulse ending)
    int64_t untilNs = 0;
};

struct Connection {
    int device = -1;
    uint32_t generation = 0;
    std::string buffer;
    int64_t acceptNs = 0;
    int64_t requestNs = 0;
    char letter = '-';
    bool answered = false; // the request is in: further bytes are ignored
};

struct Reply {
    int64_t dueNs;
    int fd;
    uint32_t generation;
    std::string text;
    bool operator>(const Reply& other) const { return dueNs > other.dueNs; }
};

volatile sig_atomic_t g_stop = 0;

void onStop(int) {
    g_stop = 1;
}

class Worker {
public:
    Worker(const FleetConfig& config, Shared& shared, int first, int count)
        : m_config(config), m_shared(shared), m_first(first) {
        m_devices.resize(size_t(count));
    }

    // Listens on every device of its slice. Empty when it does; the reason otherwise.
    std::string listen() {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return std::string("epoll: ") + std::strerror(errno);
        const State initial = m_config.initialState == "ON" ? State::On : State::Off;
        const int spread = m_config.delayMaxMs - m_config.delayMinMs;
        for (size_t i = 0; i < m_devices.size(); ++i) {
            Device& device = m_devices[i];
            const int n = m_first + int(i);
            device.address = FleetAddress(m_config, n);
            device.port = FleetPort(m_config, n);
            device.state = initial;
            device.delayMs = m_config.delayMinMs +
                             (m_config.devices > 1 ? int(int64_t(spread) * n / (m_config.devices - 1)) : 0);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return std::string("socket: ") + std::strerror(errno);
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(device.port);
            where.sin_addr.s_addr = htonl(device.address);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
                ::listen(fd, Backlog) != 0) {
                const int error = errno;
                ::close(fd);
                return "cannot listen on " + FleetAddressText(device.address) + ':' +
                       std::to_string(device.port) + ": " + std::strerror(error);
            }
            device.listener = fd;
            watch(fd, uint64_t(i) | ListenerBit, EPOLLIN);
        }
        if (!m_config.timelinePath.empty())
            m_timeline =
                ::open(m_config.timelinePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (!m_config.recordPath.empty())
            m_record = ::open(m_config.recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return {};
    }

    // Until SIGTERM or SIGINT, which are let through only while it waits.
    void run() {
        sigset_t waiting;
        ::sigemptyset(&waiting);
        epoll_event events[256];
        while (!g_stop) {
            int timeoutMs = -1;
            if (!m_replies.empty())
                timeoutMs = int(std::max<int64_t>(0, (m_replies.top().dueNs - nowNs() + 999999) / 1000000));
            const int ready = ::epoll_pwait(m_epoll, events, 256, timeoutMs, &waiting);
            if (ready < 0 && errno != EINTR)
                break;
            for (int i = 0; i < ready; ++i) {
                const uint64_t data = events[i].data.u64;
                if (data & ListenerBit)
                    acceptAll(int(data & ~ListenerBit));
                else
                    readFrom(int(data));
            }
            sendDue();
            flush();
        }
        flush();
    }

private:
    static constexpr uint64_t ListenerBit = uint64_t(1) << 62;

    void watch(int fd, uint64_t data, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = data;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }

    void acceptAll(int index) {
        Device& device = m_devices[size_t(index)];
        for (;;) {
            const int fd = ::accept4(device.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int64_t now = nowNs();
            if (size_t(fd) >= m_connections.size())
                m_connections.resize(size_t(fd) + 64);
            Connection& connection = m_connections[size_t(fd)];
            const uint32_t generation = connection.generation + 1;
            connection = Connection{};
            connection.generation = generation;
            connection.device = index;
            connection.acceptNs = now;
            m_shared.connections.fetch_add(1);
            if (device.open > 0)
                m_shared.overlaps.fetch_add(1);
            if (device.lastCloseNs > 0) {
                const int64_t gap = now - device.lastCloseNs;
                storeMin(m_shared.minGapNs, gap);
                if (gap < int64_t(m_config.pauseMs) * 1000 * 1000)
                    m_shared.shortPauses.fetch_add(1);
            }
            ++device.open;
            storeMax(m_shared.maxOpen, m_shared.open.fetch_add(1) + 1);
            watch(fd, uint64_t(fd), EPOLLIN | EPOLLRDHUP);
        }
    }

    void readFrom(int fd) {
        Connection& connection = m_connections[size_t(fd)];
        char chunk[256];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                finish(fd);
                return;
            }
            if (got < 0)
                return;
            if (!connection.answered && connection.buffer.size() < MaxRequestBytes)
                connection.buffer.append(chunk, size_t(std::min<ssize_t>(got, ssize_t(MaxRequestBytes))));
            if (!connection.answered && connection.buffer.find(Cr) != std::string::npos) {
                answer(fd, connection);
                if (connection.device < 0)
                    return; // answered and closed
            }
        }
    }

    void answer(int fd, Connection& connection) {
        connection.answered = true;
        const int64_t now = nowNs();
        connection.requestNs = now;
        const std::string request = connection.buffer.substr(0, connection.buffer.find(Cr) + 1);
        Device& device = m_devices[size_t(connection.device)];
        m_shared.requests.fetch_add(1);
        const size_t second =
            request.size() >= 3 && request[0] == Esc ? request.find(Esc, 1) : std::string::npos;
        if (second != std::string::npos && second + 3 == request.size())
            connection.letter = request[second + 1];
        if (connection.letter == 'n' || connection.letter == 'r' || connection.letter == 'p' ||
            connection.letter == 'c')
            countPowerOn(now);
        if (m_record >= 0) {
            static const char hex[] = "0123456789abcdef";
            std::string line = FleetAddressText(device.address) + ':' + std::to_string(device.port) + ' ';
            for (const char c : request) {
                line += hex[(uint8_t(c) >> 4) & 15];
                line += hex[uint8_t(c) & 15];
            }
            m_recordBuffer += line + '\n';
        }
        std::string reply;
        if (second != std::string::npos && request.compare(1, second - 1, m_config.password) == 0 &&
            second + 3 == request.size())
            reply = apply(device, request[second + 1], now);
        if (device.delayMs > 0) {
            m_replies.push({now + int64_t(device.delayMs) * 1000 * 1000, fd, connection.generation, reply});
            return;
        }
        send(fd, reply);
    }

    void countPowerOn(int64_t now) {
        m_shared.powerOn.fetch_add(1);
        while (m_shared.powerOnLock.test_and_set(std::memory_order_acquire)) {
        }
        if (m_shared.lastPowerOnNs > 0)
            storeMin(m_shared.minPowerOnGapNs, std::max<int64_t>(0, now - m_shared.lastPowerOnNs));
        m_shared.lastPowerOnNs = std::max(now, m_shared.lastPowerOnNs);
        m_shared.powerOnLock.clear(std::memory_order_release);
    }

    // The normal device's state machine (as DeviceSimulator's): the reply is the state after the letter.
    std::string apply(Device& device, char letter, int64_t now) {
        if (device.untilNs > 0 && now >= device.untilNs) {
            device.state = device.after;
            device.untilNs = 0;
        }
        const auto forAWhile = [&](State state, int ms, State after) {
            device.state = state;
            device.after = after;
            device.untilNs = now + int64_t(std::max(ms, 0)) * 1000 * 1000;
        };
        switch (letter) {
        case 'n':
            device.state = State::On;
            device.untilNs = 0;
            break;
        case 'f':
            device.state = State::Off;
            device.untilNs = 0;
            break;
        case 'c':
            forAWhile(State::Cycle, m_config.cycleMs, State::On);
            break;
        case 'r':
            if (device.state == State::Off) {
                device.state = State::On;
                device.untilNs = 0;
            } else {
                forAWhile(State::Cycle, m_config.cycleMs, State::On);
            }
            break;
        case 'p':
            if (device.state != State::Cycle) {
                const State before = device.state;
                forAWhile(before == State::On ? State::Off : State::On, m_config.pulseMs, before);
            }
            break;
        default:
            break;
        }
        return stateText(device.state);
    }

    void sendDue() {
        const int64_t now = nowNs();
        while (!m_replies.empty() && m_replies.top().dueNs <= now) {
            const Reply reply = m_replies.top();
            m_replies.pop();
            if (size_t(reply.fd) < m_connections.size() &&
                m_connections[size_t(reply.fd)].generation == reply.generation &&
                m_connections[size_t(reply.fd)].device >= 0)
                send(reply.fd, reply.text);
        }
    }

    // The reply, then the device closes (an empty reply: it closes without a word).
    void send(int fd, const std::string& reply) {
        if (!reply.empty()) {
            // The reply is a few bytes into an empty socket buffer: it goes at once or the peer is gone.
            [[maybe_unused]] const ssize_t written = ::write(fd, reply.data(), reply.size());
        }
        finish(fd);
    }

    void finish(int fd) {
        Connection& connection = m_connections[size_t(fd)];
        if (connection.device < 0)
            return;
        const int64_t now = nowNs();
        Device& device = m_devices[size_t(connection.device)];
        ::close(fd);
        --device.open;
        device.lastCloseNs = now;
        m_shared.open.fetch_sub(1);
        if (m_timeline >= 0) {
            const auto us = [this](int64_t ns) {
                return std::to_string(ns > 0 ? (ns - m_shared.startNs) / 1000 : -1);
            };
            m_timelineBuffer += FleetAddressText(device.address) + ':' + std::to_string(device.port) + ' ' +
                                connection.letter + ' ' + us(connection.acceptNs) + ' ' +
                                us(connection.requestNs) + ' ' + us(now) + '\n';
        }
        connection.device = -1;
    }

    // Whole lines at a time, so the workers' lines never mix within one.
    void flush() {
        const auto out = [](int fd, std::string& buffer) {
            if (fd < 0 || buffer.empty())
                return;
            [[maybe_unused]] const ssize_t written = ::write(fd, buffer.data(), buffer.size());
            buffer.clear();
        };
        out(m_timeline, m_timelineBuffer);
        out(m_record, m_recordBuffer);
    }

    const FleetConfig& m_config;
    Shared& m_shared;
    const int m_first;
    std::vector<Device> m_devices;
    std::vector<Connection> m_connections;
    std::priority_queue<Reply, std::vector<Reply>, std::greater<>> m_replies;
    int m_epoll = -1;
    int m_timeline = -1;
    int m_record = -1;
    std::string m_timelineBuffer;
    std::string m_recordBuffer;
};

FleetSummary readSummary(const Shared& shared) {
    FleetSummary summary;
    summary.connections = shared.connections.load();
    summary.requests = shared.requests.load();
    summary.powerOnRequests = shared.powerOn.load();
    summary.maxOpen = shared.maxOpen.load();
    summary.overlaps = shared.overlaps.load();
    summary.shortPauses = shared.shortPauses.load();
    const int64_t gap = shared.minGapNs.load();
    summary.minGapUs = gap < 0 ? -1 : gap / 1000;
    const int64_t powerOnGap = shared.minPowerOnGapNs.load();
    summary.minPowerOnGapUs = powerOnGap < 0 ? -1 : powerOnGap / 1000;
    return summary;
}

void say(const std::string& line) {
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

// As many open files as the system lets this process have.
int raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1 << 20) ? (1 << 20) : int(limit.rlim_cur);
}

} // namespace

uint32_t FleetAddress(const FleetConfig& config, int n) {
    return config.firstAddress + uint32_t(n / config.portsPerAddress);
}

uint16_t FleetPort(const FleetConfig& config, int n) {
    return uint16_t(config.firstPort + n % config.portsPerAddress);
}

std::string FleetAddressText(uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
           std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

std::string SummaryLine(const FleetSummary& summary) {
    const auto ms = [](int64_t us) {
        if (us < 0)
            return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", double(us) / 1000);
        return std::string(text);
    };
    return "summary connections=" + std::to_string(summary.connections) +
           " requests=" + std::to_string(summary.requests) +
           " power-on=" + std::to_string(summary.powerOnRequests) +
           " max-open=" + std::to_string(summary.maxOpen) + " overlaps=" + std::to_string(summary.overlaps) +
           " short-pauses=" + std::to_string(summary.shortPauses) + " min-gap-ms=" + ms(summary.minGapUs) +
           " min-power-on-gap-ms=" + ms(summary.minPowerOnGapUs);
}

int RunFleet(const FleetConfig& config, std::string& error) {
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        error = std::string("shared memory: ") + std::strerror(errno);
        return 1;
    }
    Shared* shared = new (memory) Shared;
    shared->startNs = nowNs();

    const int files = raiseFileLimit();
    const int perWorker =
        config.devicesPerWorker > 0 ? config.devicesPerWorker : std::max(1, files - SpareFiles);

    // The signals reach the parent and the workers only where each waits for them.
    sigset_t signals;
    ::sigemptyset(&signals);
    for (const int number : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD})
        ::sigaddset(&signals, number);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);

    std::vector<pid_t> workers;
    std::vector<int> readyPipes;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int first = 0; first < config.devices; first += perWorker) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe[0]);
            // A worker does not outlive the fleet it belongs to.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            struct sigaction stop {};
            stop.sa_handler = onStop;
            ::sigaction(SIGTERM, &stop, nullptr);
            ::sigaction(SIGINT, &stop, nullptr);
            ::signal(SIGUSR1, SIG_IGN);
            ::signal(SIGCHLD, SIG_DFL);
            Worker worker(config, *shared, first, std::min(perWorker, config.devices - first));
            const std::string failed = worker.listen();
            const std::string word = failed.empty() ? std::string("ok") : failed;
            [[maybe_unused]] const ssize_t written = ::write(pipe[1], word.data(), word.size());
            ::close(pipe[1]);
            if (failed.empty())
                worker.run();
            ::_exit(failed.empty() ? 0 : 1);
        }
        ::close(pipe[1]);
        if (pid < 0) {
            ::close(pipe[0]);
            error = std::string("fork: ") + std::strerror(errno);
            break;
        }
        workers.push_back(pid);
        readyPipes.push_back(pipe[0]);
    }
    const auto stopWorkers = [&workers] {
        for (const pid_t pid : workers)
            ::kill(pid, SIGTERM);
        for (const pid_t pid : workers)
            ::waitpid(pid, nullptr, 0);
    };
    for (const int fd : readyPipes) {
        char word[512] = {};
        const ssize_t got = ::read(fd, word, sizeof word - 1);
        ::close(fd);
        if (error.empty() && (got <= 0 || std::string(word, size_t(got)) != "ok"))
            error = got > 0 ? std::string(word, size_t(got)) : std::string("a worker did not start");
    }
    if (!error.empty()) {
        stopWorkers();
        return 1;
    }

    const int addresses = (config.devices + config.portsPerAddress - 1) / config.portsPerAddress;
    for (int a = 0; a < addresses; ++a) {
        const int first = a * config.portsPerAddress;
        const int last = std::min(config.devices, first + config.portsPerAddress) - 1;
        say("fleet " + FleetAddressText(FleetAddress(config, first)) + ':' +
            std::to_string(FleetPort(config, first)) + '-' + std::to_string(FleetPort(config, last)) +
            " normal");
    }
    say("ready");

    for (;;) {
        int number = 0;
        ::sigwait(&signals, &number);
        if (number == SIGUSR1) {
            say(SummaryLine(readSummary(*shared)));
            continue;
        }
        if (number == SIGCHLD) {
            // A worker that ends by itself has failed: the fleet is not whole any more.
            int status = 0;
            bool ended = false;
            for (const pid_t pid : workers)
                ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended)
                continue;
            error = "a worker ended unexpectedly";
            stopWorkers();
            say(SummaryLine(readSummary(*shared)));
            return 1;
        }
        stopWorkers();
        say(SummaryLine(readSummary(*shared)));
        return 0;
    }
}

} // namespace kivro::sim
