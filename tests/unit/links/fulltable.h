#pragma once

#include <QDir>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

inline int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Takes every descriptor the process has left, under a limit a little above what it has open, and gives all back
// in the end, the limit too.
class FullTable
{
public:
    FullTable()
    {
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = std::min<rlim_t>(old.rlim_cur, QDir(QStringLiteral("/proc/self/fd")).count() + 64);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~FullTable()
    {
        giveBack(int(taken.size()));
        ::setrlimit(RLIMIT_NOFILE, &old);
    }
    FullTable(const FullTable &) = delete;
    FullTable &operator=(const FullTable &) = delete;

    void takeAll()
    {
        for (int fd = openNull(); fd >= 0; fd = openNull())
            taken.push_back(fd);
    }
    void giveBack(int count)
    {
        for (; count > 0 && !taken.empty(); --count) {
            ::close(taken.back());
            taken.pop_back();
        }
    }

private:
    rlimit old{};
    std::vector<int> taken;
};
