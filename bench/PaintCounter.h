#pragma once

#include <QEvent>
#include <QObject>

// Counts the paint events of the widget it filters: for the waterfall, the
// rows that reached the screen (several queued updates may merge into one
// paint).
class PaintCounter : public QObject {
public:
    using QObject::QObject;
    long paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};
