// Modem lines for pseudo-terminals, for tests only (loaded with LD_PRELOAD; never part of a shipped binary).
//
// A pty carries bytes and termios settings but has no modem lines: the modem-line ioctls fail on it, so a serial
// port that is a pty never shows clear-to-send. This library answers those ioctls for pty slave descriptors from
// a state that the other end keeps in files, and passes every other call through unchanged:
//
//   $CORVANE_MODEM_DIR/pts<N>   the lines that the device on /dev/pts/N drives active, as words: cts dsr dcd ri
//
// A missing file means no line is active (nothing attached). The lines this side drives (dtr, rts) are kept per
// pty in this process: on at first, as a port raises them when it opens. Without CORVANE_MODEM_DIR nothing is
// answered here.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction nextIoctl()
{
    static const IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

// Unix98 pty slaves have the majors 136 to 143; the number of /dev/pts/N follows from major and minor.
int ptyNumber(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return -1;
    const unsigned int majorNumber = major(st.st_rdev);
    if (majorNumber < 136 || majorNumber > 143)
        return -1;
    return int((majorNumber - 136) * 256 + minor(st.st_rdev));
}

// The lines the device drives, from its state file.
int deviceLines(const char *directory, int pty)
{
    const std::string path = std::string(directory) + "/pts" + std::to_string(pty);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[256];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    static const struct
    {
        const char *name;
        int bit;
    } names[] = {{"cts", TIOCM_CTS}, {"dsr", TIOCM_DSR}, {"dcd", TIOCM_CAR}, {"ri", TIOCM_RNG}};
    int lines = 0;
    for (char *save = nullptr, *word = strtok_r(text, " \t\r\n,", &save); word;
         word = strtok_r(nullptr, " \t\r\n,", &save)) {
        for (const auto &n : names)
            if (strcasecmp(word, n.name) == 0)
                lines |= n.bit;
    }
    return lines;
}

constexpr int HostLines = TIOCM_DTR | TIOCM_RTS;

std::mutex hostMutex;
std::map<int, int> hostLines; // per pty: the lines this side drives
unsigned long lineQueries = 0; // the requests for the lines of a pty answered so far

int hostLinesOf(int pty)
{
    const auto it = hostLines.find(pty);
    return it == hostLines.end() ? HostLines : it->second;
}

// Answers one modem-line request for a pty; false when it is not one of them.
bool answer(int pty, const char *directory, unsigned long request, int *arg)
{
    std::lock_guard<std::mutex> lock(hostMutex);
    switch (request) {
    case TIOCMGET:
        *arg = deviceLines(directory, pty) | hostLinesOf(pty);
        ++lineQueries;
        return true;
    case TIOCMSET:
        hostLines[pty] = *arg & HostLines;
        return true;
    case TIOCMBIS:
        hostLines[pty] = hostLinesOf(pty) | (*arg & HostLines);
        return true;
    case TIOCMBIC:
        hostLines[pty] = hostLinesOf(pty) & ~(*arg & HostLines);
        return true;
    default:
        return false;
    }
}

} // namespace

// Lets a test see that the library is in place.
extern "C" int corvane_modem_lines_loaded()
{
    return 1;
}

// How often the lines of a pty have been asked for: lets a test see how often a wait looks at clear-to-send.
extern "C" unsigned long corvane_modem_lines_queries()
{
    std::lock_guard<std::mutex> lock(hostMutex);
    return lineQueries;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);

    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        const char *directory = std::getenv("CORVANE_MODEM_DIR");
        const int pty = directory && *directory ? ptyNumber(fd) : -1;
        if (pty >= 0) {
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            if (answer(pty, directory, request, static_cast<int *>(arg)))
                return 0;
        }
    }
    const IoctlFunction next = nextIoctl();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
