#include "platform/CrossThreadUpdate.h"

#include <QSocketNotifier>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

CrossThreadUpdate::CrossThreadUpdate(QObject *owner, std::function<void()> refresh)
    : QObject(owner), refresh(std::move(refresh))
{
    eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd < 0)
        qFatal("eventfd: cannot create the repaint channel");
    notifier = new QSocketNotifier(eventFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &CrossThreadUpdate::drain);
}

CrossThreadUpdate::~CrossThreadUpdate()
{
    delete notifier;
    ::close(eventFd);
}

void CrossThreadUpdate::request() noexcept
{
    const std::uint64_t one = 1;
    // A full counter (2^64 - 2 pending requests) cannot happen; a failed
    // write would only lose a repaint that another request brings anyway.
    [[maybe_unused]] ssize_t written = ::write(eventFd, &one, sizeof one);
}

void CrossThreadUpdate::drain()
{
    std::uint64_t pending = 0;
    if (::read(eventFd, &pending, sizeof pending) == sizeof pending && pending > 0)
        refresh();
}
