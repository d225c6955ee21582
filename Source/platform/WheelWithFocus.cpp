#include "platform/WheelWithFocus.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>

namespace {

class WheelFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel || static_cast<QWidget *>(watched)->hasFocus())
            return QObject::eventFilter(watched, event);
        // Filtered out and ignored: the application hands the wheel to the
        // parent, as it does when a widget does not use it.
        event->ignore();
        return true;
    }
};

} // namespace

void takeWheelOnlyWithFocus(QWidget *root)
{
    auto *filter = new WheelFilter(root);
    for (QWidget *control : root->findChildren<QWidget *>()) {
        // A pop-up's list is a window of its own, whose scroll bars keep
        // the wheel.
        if (control->window() != root->window()
            || (!qobject_cast<QComboBox *>(control) && !qobject_cast<QAbstractSlider *>(control)
                && !qobject_cast<QAbstractSpinBox *>(control)))
            continue;
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(filter);
    }
}
