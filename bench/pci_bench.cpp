// Command round trips to simulated PCI cards' controllers: through corvane's Commands stream on a PCI link, and
// the same exchange made directly through the device I/O layer (write the command, poll the card's read FIFO
// until the reply's prompt), so the two can be compared in one run. Prints latency (median, 99th percentile),
// round trips per second, and the device calls a direct round trip takes.
//
//   pci_bench --server 10.77.0.1:23 --direct DREVONIX1 --through DREVONIX2[,DREVONIX3...] [--seconds 3]
//
// The device names are those of drevonix-host's cards in $DREVONIX_DEVICE_DIR; the direct card must not be one
// that corvane has open.
#include "commandclients.h"
#include "deviceio.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

bool isPrompt(char c)
{
    return c == ':' || c == '?' || c == '>';
}

// The card device opened for overlapped calls, as the PCI link opens it; each call with its own event.
class DirectClient : public Client
{
public:
    explicit DirectClient(const std::string &name)
    {
        const std::u16string path = u"\\\\.\\" + std::u16string(name.begin(), name.end());
        device = platform::CreateFileW(path.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                       platform::OPEN_EXISTING, platform::FILE_FLAG_OVERLAPPED, nullptr);
        ok = device != platform::INVALID_HANDLE_VALUE;
        if (!ok)
            std::fprintf(stderr, "cannot open %s: error %u\n", name.c_str(), platform::GetLastError());
    }
    ~DirectClient() override
    {
        if (device != platform::INVALID_HANDLE_VALUE)
            platform::CloseHandle(device);
    }
    bool roundTrip() override
    {
        if (!ok)
            return false;
        const std::string data = Command + "\r";
        for (std::size_t written = 0; written < data.size();) {
            const long n = call([&](platform::OVERLAPPED *o, platform::DWORD *count) {
                return platform::WriteFile(device, data.data() + written, platform::DWORD(data.size() - written),
                                           count, o);
            });
            if (n < 0)
                return false;
            written += std::size_t(n);
        }
        char buffer[512];
        for (;;) {
            const long n = call([&](platform::OVERLAPPED *o, platform::DWORD *count) {
                return platform::ReadFile(device, buffer, sizeof(buffer), count, o);
            });
            if (n < 0)
                return false;
            if (n > 0 && isPrompt(buffer[n - 1]))
                return true;
        }
    }

private:
    // One overlapped call; the count it moved, -1 on failure.
    template <typename Issue>
    long call(Issue &&issue)
    {
        platform::OVERLAPPED o{};
        o.hEvent = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
        platform::DWORD count = 0;
        bool ok = issue(&o, &count);
        if (!ok && platform::GetLastError() == platform::ERROR_IO_PENDING)
            ok = platform::GetOverlappedResult(device, &o, &count, platform::TRUE);
        platform::CloseHandle(o.hEvent);
        return ok ? long(count) : -1;
    }

    platform::HANDLE device = platform::INVALID_HANDLE_VALUE;
};

struct Figures
{
    double median = 0;
    double p99 = 0;
    double count = 0;
    double perSecond = 0;
};

// Sequential round trips on one client, latencies in microseconds.
Figures measure(Client &client, double seconds)
{
    for (int i = 0; i < 50; ++i)
        client.roundTrip(); // warm-up
    std::vector<double> samples;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!client.roundTrip())
            break;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {percentile(samples, 0.5), percentile(samples, 0.99), double(samples.size()),
            elapsed > 0 ? double(samples.size()) / elapsed : 0};
}

void print(const char *label, const Figures &f)
{
    std::printf("  %-28s %9.1f %8.1f %9.0f %9.0f\n", label, f.median, f.p99, f.perSecond, f.count);
}

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> items;
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return items;
}

} // namespace

int main(int argc, char **argv)
{
    std::string server, direct;
    std::vector<std::string> through;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--server")
            server = value;
        else if (key == "--direct")
            direct = value;
        else if (key == "--through")
            through = split(value);
        else if (key == "--seconds")
            seconds = std::stod(value);
    }
    if (server.empty() || direct.empty() || through.empty()) {
        std::fprintf(stderr, "usage: pci_bench --server HOST:PORT --direct DEVICE --through DEVICE[,DEVICE...] "
                             "[--seconds S]\n");
        return 2;
    }

    std::printf("command round trips (%s) to simulated PCI cards, %.1f s per figure\n\n", Command.c_str(), seconds);
    std::printf("  one stream                    median us   p99 us  trips/s   samples\n");
    const auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
    for (const std::string &name : through) {
        ServerClient client(channel, name);
        print(("through corvane, " + name).c_str(), measure(client, seconds));
    }
    DirectClient client(direct);
    const auto before = platform::deviceIoCounts();
    const Figures d = measure(client, seconds);
    const auto after = platform::deviceIoCounts();
    print(("device I/O layer, " + direct).c_str(), d);
    const double trips = d.count + 50;
    std::printf("\n  direct: %.1f reads and %.1f writes a round trip (the reads poll until the reply is there)\n",
                double(after.reads - before.reads) / trips, double(after.writes - before.writes) / trips);
    return 0;
}
