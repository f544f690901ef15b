// drevonix-host: loads the drevonix driver for simulated cards and serves their devices.
//
//   drevonix-host [--driver LIBRARY] [--frequency HZ] [--config FILE] [--card CARD]...
//
// CARD is a card model letter, A to E, optionally followed by ':' and its memory ranges in bytes, separated by
// ',' ("none" for no range): "B" (a 512-byte window, the default), "B:128", "B:none", "C:128", "D:128,512".
// A config file holds one CARD a line ('#' starts a comment). Each device is a socket named as the device in
// $DREVONIX_DEVICE_DIR (default /run/drevonix). Commands on standard input, one a line, each answered by a line
// that starts with "ok" or "error":
//   list | add CARD | remove N | stop N | start N | hold N on|off
//   status N BYTE | message N TEXT | reply N TEXT | record N HEX... | commands N | written N | quit
// N is the card's number in the list (not its device number). "commands N" answers with the commands the card's
// controller has taken so far (the newest 4096), each in double quotes, with '"', '\\' and bytes outside
// printable ASCII written as \xHH; "written N" with the bytes written to the card that its controller has not
// taken yet (a held one takes none), quoted the same way. Without input the host runs until SIGINT or SIGTERM.

#include "card.h"
#include "deviceserver.h"

#include "drevonix/hostprotocol.h"
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct HostCard
{
    int number;
    std::string description;
    std::unique_ptr<card::Card> card;
    std::shared_ptr<kmdf::DeviceNode> node;
};

std::mutex hostLock; // the cards; commands run one at a time
std::vector<HostCard> cards;
int nextCard = 1;

std::mutex serversLock;
std::map<std::string, std::unique_ptr<DeviceServer>> servers;
std::string directory;

std::mutex outputLock;

void say(const std::string &line)
{
    std::lock_guard guard(outputLock);
    std::cout << line << std::endl;
}

std::string hexStatus(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", unsigned(c));
            out += escape;
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

std::optional<card::Options> parseCard(const std::string &description)
{
    if (description.empty())
        return std::nullopt;
    card::Options o;
    const char letter = char(std::toupper(static_cast<unsigned char>(description[0])));
    if (letter < 'A' || letter > 'E')
        return std::nullopt;
    o.model = card::Model(letter - 'A');
    if (description.size() == 1)
        return o;
    if (description[1] != ':')
        return std::nullopt;
    o.windows.clear();
    std::stringstream ranges(description.substr(2));
    std::string item;
    while (std::getline(ranges, item, ',')) {
        if (item == "none")
            continue;
        char *end = nullptr;
        const unsigned long length = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != 0 || length == 0 || length > 65536)
            return std::nullopt;
        o.windows.push_back(std::uint32_t(length));
    }
    return o;
}

std::string describe(const HostCard &c)
{
    std::string line = std::to_string(c.number) + " " + c.description;
    const auto names = c.node->names();
    line += " " + (names.empty() ? std::string("-") : names.front());
    line += c.node->removed() ? " removed" : c.node->started() ? " started" : " stopped";
    return line;
}

HostCard *findCard(const std::string &number)
{
    for (auto &c : cards)
        if (std::to_string(c.number) == number)
            return &c;
    return nullptr;
}

std::string addCard(const std::string &description)
{
    auto options = parseCard(description);
    if (!options)
        return "error bad card: " + description;
    HostCard c{nextCard++, description, std::make_unique<card::Card>(*options), nullptr};
    c.node = kmdf::Platform::addDevice(c.card->busDevice());
    std::string result;
    if (!NT_SUCCESS(c.node->addStatus())) {
        result = "error card " + std::to_string(c.number) + ": add failed " + hexStatus(c.node->addStatus());
    } else {
        // A card that fails to start loses its device, as the plug-and-play side tears a failed stack down.
        const NTSTATUS started = c.node->start();
        if (!NT_SUCCESS(started))
            c.node->remove();
        result = NT_SUCCESS(started) ? "ok " + describe(c)
                                     : "error card " + std::to_string(c.number) + ": start failed " + hexStatus(started);
    }
    cards.push_back(std::move(c));
    return result;
}

std::vector<std::uint8_t> unhex(const std::string &text, bool &ok)
{
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch)))
            digits.push_back(ch);
    ok = digits.size() % 2 == 0 && digits.size() <= 1024;
    for (std::size_t i = 0; ok && i < digits.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        ok = *end == 0;
        bytes.push_back(std::uint8_t(v));
    }
    return bytes;
}

std::string command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb, number;
    in >> verb;
    if (verb.empty())
        return "";
    std::lock_guard guard(hostLock);
    if (verb == "list") {
        std::string out = "ok " + std::to_string(cards.size()) + " cards";
        for (const auto &c : cards)
            out += "\n  " + describe(c);
        return out;
    }
    if (verb == "add") {
        std::string description;
        in >> description;
        return addCard(description);
    }
    static const std::set<std::string> cardVerbs = {"remove",  "stop",  "start",    "hold",   "status",
                                                    "message", "reply", "commands", "record", "written"};
    if (!cardVerbs.count(verb))
        return "error unknown command: " + line;
    in >> number;
    HostCard *c = findCard(number);
    if (!c)
        return "error no card " + number;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb == "remove") {
        c->node->remove();
        return "ok " + describe(*c);
    }
    if (verb == "stop") {
        c->node->stop();
        return "ok " + describe(*c);
    }
    if (verb == "start") {
        const NTSTATUS status = c->node->start();
        if (!NT_SUCCESS(status) && !c->node->removed() && !c->node->started()) {
            if (status != STATUS_INVALID_DEVICE_STATE)
                c->node->remove();
        }
        return NT_SUCCESS(status) ? "ok " + describe(*c) : "error start failed " + hexStatus(status);
    }
    if (verb == "hold" && (rest == "on" || rest == "off")) {
        c->card->hold(rest == "on");
        return "ok";
    }
    if (verb == "status") {
        char *end = nullptr;
        const long v = std::strtol(rest.c_str(), &end, 0);
        if (rest.empty() || *end != 0 || v < 0 || v > 255)
            return "error bad status byte: " + rest;
        c->card->sendStatus(std::uint8_t(v));
        return "ok";
    }
    if (verb == "message") {
        c->card->sendMessage(rest);
        return "ok";
    }
    if (verb == "reply") {
        c->card->sendReply(std::vector<std::uint8_t>(rest.begin(), rest.end()));
        return "ok";
    }
    if (verb == "commands") {
        std::string out = "ok";
        for (const auto &taken : c->card->commands())
            out += " " + quoted(taken);
        return out;
    }
    if (verb == "written") {
        const auto bytes = c->card->writeFifoBytes();
        return "ok " + quoted(std::string(bytes.begin(), bytes.end()));
    }
    if (verb == "record") {
        bool ok;
        auto bytes = unhex(rest, ok);
        if (!ok)
            return "error bad record: hex digits, at most 512 bytes";
        c->card->sendRecord(bytes);
        return "ok";
    }
    return "error unknown command: " + line;
}

void watchNames(const std::string &name, bool present)
{
    std::lock_guard guard(serversLock);
    if (present)
        servers[name] = std::make_unique<DeviceServer>(directory, name);
    else
        servers.erase(name);
}

int usage()
{
    std::fprintf(stderr, "usage: drevonix-host [--driver LIBRARY] [--frequency HZ] [--config FILE] [--card CARD]...\n"
                         "  CARD: A..E, optionally ':' and memory range lengths (\"B\", \"B:128\", \"C:none\")\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string driverPath = DREVONIX_DEFAULT_DRIVER;
    std::vector<std::string> descriptions;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--driver" && hasValue) {
            driverPath = argv[++i];
        } else if (a == "--card" && hasValue) {
            descriptions.push_back(argv[++i]);
        } else if (a == "--frequency" && hasValue) {
            kmdf::Platform::setPerformanceFrequency(std::strtoull(argv[++i], nullptr, 10));
        } else if (a == "--config" && hasValue) {
            std::ifstream file(argv[++i]);
            if (!file) {
                std::fprintf(stderr, "drevonix-host: cannot read %s\n", argv[i]);
                return 1;
            }
            std::string line;
            while (std::getline(file, line)) {
                line = line.substr(0, line.find('#'));
                std::istringstream words(line);
                std::string description;
                if (words >> description)
                    descriptions.push_back(description);
            }
        } else {
            return usage();
        }
    }
    for (const auto &s : descriptions)
        if (!parseCard(s)) {
            std::fprintf(stderr, "drevonix-host: bad card: %s\n", s.c_str());
            return usage();
        }

    // SIGINT and SIGTERM end the host; only the main thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    directory = drevonix::wire::deviceDirectory();
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "drevonix-host: cannot create %s: %s\n", directory.c_str(), std::strerror(errno));
        return 1;
    }
    // One host per device directory.
    const std::string lockPath = directory + "/.lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "drevonix-host: %s is in use by another drevonix-host\n", directory.c_str());
        return 1;
    }

    void *library = ::dlopen(driverPath.c_str(), RTLD_NOW);
    auto entry = library ? reinterpret_cast<kmdf::DriverEntryRoutine>(::dlsym(library, "DriverEntry")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "drevonix-host: cannot load the driver %s: %s\n", driverPath.c_str(), ::dlerror());
        return 1;
    }
    kmdf::Platform::watchNames(watchNames);
    const NTSTATUS loaded = kmdf::Platform::loadDriver(entry);
    if (!NT_SUCCESS(loaded)) {
        std::fprintf(stderr, "drevonix-host: the driver's entry failed: %s\n", hexStatus(loaded).c_str());
        return 1;
    }
    {
        std::lock_guard guard(hostLock);
        for (const auto &s : descriptions)
            say(addCard(s));
    }
    say("ready " + directory);

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "quit") {
                say("ok");
                ::kill(::getpid(), SIGTERM);
                return;
            }
            const std::string answer = command(line);
            if (!answer.empty())
                say(answer);
        }
    }).detach();

    int signal = 0;
    sigwait(&stopSignals, &signal);

    DeviceServer::disconnectAll();
    {
        std::lock_guard guard(hostLock);
        for (auto &c : cards)
            c.node->remove();
        cards.clear();
    }
    {
        std::lock_guard guard(serversLock);
        servers.clear();
    }
    std::cout.flush();
    std::fflush(stderr);
    // The input thread may still sit in a read: leave without running destructors under it.
    ::_exit(0);
}
