#pragma once

#include <QWidget>

// A plain view with no behaviour of its own.
class gridView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};
