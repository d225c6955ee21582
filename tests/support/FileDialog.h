#pragma once

#include <QFileDialog>
#include <QString>

// Chooses a file in an open file dialog as a user typing its path would, and
// accepts. QFileDialog::selectFile leaves a name field that has the focus as
// it is (the user may be typing there), so that once the dialog's window is
// active the choice would be lost and the dialog would stay open: the focus
// is taken off the field first.
inline void chooseFile(QFileDialog *dialog, const QString &path)
{
    if (QWidget *focused = dialog->focusWidget())
        focused->clearFocus();
    dialog->selectFile(path);
    // QFileDialog::accept, protected there.
    static_cast<QDialog *>(dialog)->accept();
}
