// A loopback proxy that holds every piece of data a fixed time before passing
// it on, in both directions: a long round trip on one machine.
//   latency-proxy TARGET_PORT DELAY_MS [STATS_FILE]
// Listens on a free port of 127.0.0.1 and prints it on the first line; each
// connection is forwarded to 127.0.0.1:TARGET_PORT. STATS_FILE, when given,
// always holds "connections N most M": open now, and most at once so far.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::chrono::milliseconds delay;
std::string statsFile;
std::mutex statsMutex;
int openNow = 0, mostAtOnce = 0;

void count(int change) {
    std::lock_guard lock(statsMutex);
    openNow += change;
    mostAtOnce = std::max(mostAtOnce, openNow);
    if (statsFile.empty()) return;
    if (FILE* f = std::fopen((statsFile + ".tmp").c_str(), "w")) {
        std::fprintf(f, "connections %d most %d\n", openNow, mostAtOnce);
        std::fclose(f);
        std::rename((statsFile + ".tmp").c_str(), statsFile.c_str());
    }
}

// One direction: what is read from `from` is written to `to` `delay` later.
void pump(int from, int to) {
    struct Piece {
        Clock::time_point due;
        std::vector<char> bytes;  // empty: the end
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Piece> queue;
    std::thread writer([&] {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !queue.empty(); });
                piece = std::move(queue.front());
                queue.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (size_t done = 0; done < piece.bytes.size();) {
                const ssize_t n = ::write(to, piece.bytes.data() + done, piece.bytes.size() - done);
                if (n <= 0) {
                    ::shutdown(from, SHUT_RD);  // the other side is gone: stop reading too
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
    });
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        Piece piece{Clock::now() + delay, {}};
        if (n > 0) piece.bytes.assign(buffer.data(), buffer.data() + n);
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(piece));
        }
        ready.notify_one();
        if (n <= 0) break;
    }
    writer.join();
}

void serve(int client, int targetPort) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(targetPort));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        const int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        count(+1);
        std::thread up(pump, client, server);
        pump(server, client);
        up.join();
        count(-1);
    }
    ::close(server);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that hangs up mid-way ends its connection, not the proxy.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET_PORT DELAY_MS [STATS_FILE]\n", argv[0]);
        return 64;
    }
    const int targetPort = std::atoi(argv[1]);
    delay = std::chrono::milliseconds(std::atoi(argv[2]));
    if (argc > 3) statsFile = argv[3];
    count(0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("latency-proxy");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client >= 0) std::thread(serve, client, targetPort).detach();
    }
}
