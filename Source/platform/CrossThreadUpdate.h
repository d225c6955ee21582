#pragma once

#include <QObject>

class QSocketNotifier;
class QWidget;

// Asks for a repaint of one widget from any thread without allocating or
// locking: request() adds to an eventfd counter, and a socket notifier on the
// GUI thread drains it and calls update(). Several requests before the GUI
// thread gets round to it become one repaint.
//
// Threads: request() on the I/O or pass thread (or any other); the notifier
// and update() on the thread that owns the widget. The kernel's eventfd
// counter is the only thing they share.
class CrossThreadUpdate : public QObject {
    Q_OBJECT
public:
    explicit CrossThreadUpdate(QWidget *target);
    ~CrossThreadUpdate() override;

    void request() noexcept;

private:
    void drain();

    QWidget *target;
    int eventFd = -1;
    QSocketNotifier *notifier = nullptr;
};
