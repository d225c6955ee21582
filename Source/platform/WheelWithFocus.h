#pragma once

class QWidget;

// Makes the pop-ups, sliders and number fields under root take the mouse
// wheel only while they have the keyboard focus. Without it, a wheel turned
// over one goes on to its parent as if the control were not there, so that
// the wheel changes nothing the pointer merely passes over. Their focus
// policy becomes Qt::StrongFocus: a wheel no longer gives them the focus.
void takeWheelOnlyWithFocus(QWidget *root);
