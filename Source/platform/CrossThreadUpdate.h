#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Brings a display up to date from any thread without allocating or locking:
// request() adds to an eventfd counter, and a socket notifier on the GUI
// thread drains it and runs the refresh (for a widget, usually its update()).
// Several requests before the GUI thread gets round to it become one refresh.
//
// Threads: request() on the I/O or pass thread (or any other); the notifier
// and the refresh on the thread that owns `owner`. The kernel's eventfd
// counter is the only thing they share.
class CrossThreadUpdate : public QObject {
    Q_OBJECT
public:
    CrossThreadUpdate(QObject *owner, std::function<void()> refresh);
    ~CrossThreadUpdate() override;

    void request() noexcept;

private:
    void drain();

    std::function<void()> refresh;
    int eventFd = -1;
    QSocketNotifier *notifier = nullptr;
};
