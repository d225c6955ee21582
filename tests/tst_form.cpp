#include "Harness.h"
#include "Processes.h"

#include <QAbstractSlider>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QMessageBox>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <QtTest/qtestspontaneevent.h>

#include <functional>
#include <map>

// Generous: only a broken build waits this long.
constexpr int deadline = 30000;

// The form gives the controller every outlet under its name, the tabs and the
// plot sizes the views are drawn for, and ranges that keep the filters sound.
class tst_form : public QObject {
    Q_OBJECT
private slots:
    void outlets_data();
    void outlets();
    void tabsAndViews();
    void windowHoldsItsContent_data();
    void windowHoldsItsContent();
    void longDeviceDescriptions_data();
    void longDeviceDescriptions();
    void largerWindowKeepsTheLayout_data();
    void largerWindowKeepsTheLayout();
    void scopeInTheMiddleOfItsPage();
    void windowFitsTheScreen_data();
    void windowFitsTheScreen();
    void filterRanges_data();
    void filterRanges();
    void commandShortcuts_data();
    void commandShortcuts();
    void controlStatesFollowControls_data();
    void controlStatesFollowControls();
    void popupsShowTheirItems_data();
    void popupsShowTheirItems();
    void wheelActsOnlyWithFocus_data();
    void wheelActsOnlyWithFocus();
    void webPageCommand();
    void webPageFailureIsShown_data();
    void webPageFailureIsShown();

private:
    TemporarySettings settings;
};

void tst_form::outlets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    const std::pair<const char *, const char *> rows[] = {
        {"filters", "QCheckBox"},        {"audioDevicePopUp", "QComboBox"},
        {"slideFc", "QSlider"},          {"slideBp", "QSlider"},
        {"filterFc", "QSpinBox"},        {"filterBp", "QSpinBox"},
        {"filterType", "QComboBox"},     {"bw1", "QLabel"},
        {"bw2", "QLabel"},               {"bw3", "QLabel"},
        {"bw4", "QLabel"},               {"bw5", "QLabel"},
        {"bw6", "QLabel"},               {"plotType", "QComboBox"},
        {"msDiv", "QComboBox"},          {"averageSamples", "QComboBox"},
        {"fftChann", "QComboBox"},       {"waterFall", "waterFallView"},
        {"updateSpeed", "QCheckBox"},    {"tabV", "QTabWidget"},
        {"centerFreq", "QDoubleSpinBox"}, {"paused", "QPushButton"},
        {"windowF", "QComboBox"},        {"bandWidth", "QSlider"},
        {"offOne", "QLabel"},            {"offTwo", "QLabel"},
        {"markerOut", "QCheckBox"},      {"audioChannel", "QComboBox"},
        {"oScopeView", "oscopeView"},    {"gridSwitch", "QCheckBox"},
        {"offS", "QSlider"},             {"sView", "specView"},
        {"volume1", "QSlider"},          {"v1", "QLabel"},
        {"runSwitch", "QCheckBox"},
    };
    for (const auto &[name, kind] : rows)
        QTest::newRow(name) << QString(name) << QString(kind);
}

void tst_form::outlets()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    Harness h;
    QWidget *w = h.window.findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QVERIFY(w->inherits(kind.toLatin1()));
}

void tst_form::tabsAndViews()
{
    Harness h;
    QCOMPARE(h.window.objectName(), QString("mainWindow"));
    QCOMPARE(h.ui.tabV->count(), 2);
    QCOMPARE(h.ui.tabV->tabText(0), QString("WaterFall"));
    QCOMPARE(h.ui.tabV->tabText(1), QString("Oscilloscope"));
    QCOMPARE(h.ui.sView->parentWidget(), h.ui.tabV->widget(0));
    QCOMPARE(h.ui.waterFall->parentWidget(), h.ui.tabV->widget(0));
    QCOMPARE(h.ui.oScopeView->parentWidget(), h.ui.tabV->widget(1));
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));
    // A tab widget lays a page out when it shows it.
    QCOMPARE(h.ui.sView->size(), QSize(1000, 220));
    QCOMPARE(h.ui.waterFall->size(), QSize(1000, 400));
    h.ui.tabV->setCurrentIndex(1);
    QCOMPARE(h.ui.oScopeView->size(), QSize(800, 500));
    h.ui.tabV->setCurrentIndex(0);
    // The waterfall sits directly on top of the spectrum plot.
    QCOMPARE(h.ui.waterFall->geometry().bottom() + 1, h.ui.sView->geometry().top());
    QCOMPARE(h.ui.waterFall->x(), h.ui.sView->x());
    // The six span positions and their labels.
    QCOMPARE(h.ui.bandWidth->minimum(), 1);
    QCOMPARE(h.ui.bandWidth->maximum(), 6);
    QCOMPARE(h.ui.offS->minimum(), 0);
}

namespace {

// A widget's rectangle in its window's coordinates.
QRect inWindow(const QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

} // namespace

void tst_form::windowHoldsItsContent_data()
{
    QTest::addColumn<QString>("deviceName");
    QTest::newRow("short device name") << "Test input 1";
    QTest::newRow("long device name") << "Monitor of Built-in Audio Digital Stereo (HDMI)";
}

// The window opens as wide as the plots and their margins: the controls fit
// above the plots, and no empty strip is left beside them.
void tst_form::windowHoldsItsContent()
{
    QFETCH(QString, deviceName);
    FakeAudioDevice devices({{7, deviceName, 2}});
    Harness h(&devices);
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));
    const QRect tabs = inWindow(h.ui.tabV);
    QCOMPARE(h.window.width() - 1 - tabs.right(), tabs.left());
    for (const QGroupBox *group : h.window.findChildren<QGroupBox *>()) {
        QVERIFY2(inWindow(group).left() >= tabs.left(), qPrintable(group->objectName()));
        QVERIFY2(inWindow(group).right() <= tabs.right(), qPrintable(group->objectName()));
    }
    // The window manager is told the window has this one width, and this
    // height at most: it opens as tall as its content with all its rows.
    QCOMPARE(h.window.minimumWidth(), h.window.width());
    QCOMPARE(h.window.maximumSize(), h.window.size());
    QVERIFY(h.window.minimumHeight() < h.window.height());
}

void tst_form::longDeviceDescriptions_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("elided");
    QTest::newRow("47 characters") << 47 << false;
    QTest::newRow("150 characters") << 150 << true;
    QTest::newRow("1000 characters") << 1000 << true;
}

// A source description of any length leaves the window as wide as its
// plots, every control inside it, and shows elided, the full text in the
// item's tooltip and, for the current source, in the pop-up's.
void tst_form::longDeviceDescriptions()
{
    QFETCH(int, length);
    QFETCH(bool, elided);

    QSize designed;
    QRect designedPopUp;
    {
        Harness plain;
        plain.start();
        plain.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain.window, deadline));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        designed = plain.window.size();
        designedPopUp = inWindow(plain.ui.audioDevicePopUp);
    }
    QString description = "Monitor of Built-in Audio Digital Stereo (HDMI)";
    while (description.size() < length)
        description += QString(" port %1").arg(description.size());
    description.truncate(length);
    const QString other = description.left(length - 1) + '2';
    FakeAudioDevice devices({{7, "Microphone", 1}, {8, description, 2}, {9, other, 2}});
    Harness h(&devices);
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));

    // The relayout that the items' new texts asked for, done now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCOMPARE(h.window.size(), designed);
    QCOMPARE(inWindow(h.ui.audioDevicePopUp), designedPopUp);
    for (const QWidget *control : {static_cast<QWidget *>(h.ui.runSwitch), static_cast<QWidget *>(h.ui.bandWidth),
                                   static_cast<QWidget *>(h.ui.paused), static_cast<QWidget *>(h.ui.filters)})
        QVERIFY2(QRect(QPoint(0, 0), h.window.size()).contains(inWindow(control)), qPrintable(control->objectName()));

    QComboBox *popup = h.ui.audioDevicePopUp;
    QCOMPARE(popup->count(), 3);
    const QStringList full{"Microphone", description, other};
    for (int i = 0; i < popup->count(); ++i)
        QCOMPARE(popup->itemData(i, Qt::ToolTipRole).toString(), full[i]);
    QCOMPARE(popup->itemText(0), QString("Microphone"));
    QCOMPARE(popup->itemText(1) != description, elided);
    // Elided in the middle: the two descriptions that differ in their last
    // character still differ.
    QVERIFY(popup->itemText(1) != popup->itemText(2));
    QVERIFY(popup->itemText(1).startsWith("Monitor of Built-in"));

    for (int i = 0; i < popup->count(); ++i) {
        popup->setCurrentIndex(i);
        QCOMPARE(popup->toolTip(), full[i]);
    }
    popup->showPopup();
    QTRY_VERIFY_WITH_TIMEOUT(popup->view()->isVisible(), deadline);
    QVERIFY2(popup->view()->window()->width() <= h.window.width(),
             qPrintable(QString("the list is %1 pixels wide").arg(popup->view()->window()->width())));
    popup->hidePopup();
}

void tst_form::largerWindowKeepsTheLayout_data()
{
    QTest::addColumn<int>("tab");
    QTest::newRow("WaterFall") << 0;
    QTest::newRow("Oscilloscope") << 1;
}

// A window manager may make the window larger all the same (maximised, or
// tiled): the controls and the plots stay as they are, together under the
// menu bar, and the space added stays outside them.
void tst_form::largerWindowKeepsTheLayout()
{
    QFETCH(int, tab);
    Harness h;
    h.start();
    h.ui.tabV->setCurrentIndex(tab);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));
    QList<const QWidget *> parts = {h.ui.tabV, h.ui.waterFall, h.ui.sView, h.ui.oScopeView};
    for (const QGroupBox *group : h.window.findChildren<QGroupBox *>())
        parts << group;
    QMap<const QWidget *, QRect> designed;
    for (const QWidget *part : parts)
        designed[part] = inWindow(part);

    // As the window system resizes it, past the size the window asks for.
    const QSize larger = h.window.size() + QSize(600, 400);
    h.window.windowHandle()->resize(larger);
    QTRY_COMPARE_WITH_TIMEOUT(h.window.size(), larger, deadline);
    QCoreApplication::processEvents();
    for (const QWidget *part : parts)
        QVERIFY2(inWindow(part) == designed[part],
                 qPrintable(QString("%1 moved or resized").arg(part->objectName())));
}

// The scope has the same margin on either side and above as below.
void tst_form::scopeInTheMiddleOfItsPage()
{
    Harness h;
    h.start();
    h.ui.tabV->setCurrentIndex(1);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));
    const QRect scope = h.ui.oScopeView->geometry();
    const QSize page = h.ui.oScopeView->parentWidget()->size();
    QVERIFY2(std::abs(scope.left() - (page.width() - 1 - scope.right())) <= 1,
             qPrintable(QString("scope at x %1 in a page %2 wide").arg(scope.left()).arg(page.width())));
    QVERIFY2(std::abs(scope.top() - (page.height() - 1 - scope.bottom())) <= 1,
             qPrintable(QString("scope at y %1 in a page %2 high").arg(scope.top()).arg(page.height())));
}

void tst_form::windowFitsTheScreen_data()
{
    // The screens' available areas, a 32-pixel panel along the top taken
    // off; at scale 2 in the window's own pixels.
    QTest::addColumn<QRect>("available");
    QTest::newRow("1366x768") << QRect(0, 32, 1366, 736);
    QTest::newRow("1280x800") << QRect(0, 32, 1280, 768);
    QTest::newRow("1920x1080") << QRect(0, 32, 1920, 1048);
    QTest::newRow("2560x1600 at scale 2") << QRect(0, 16, 1280, 784);
    // Narrower than the designed window: its margins give way.
    QTest::newRow("1024x768") << QRect(0, 32, 1024, 736);
    QTest::newRow("1024x1366 tablet in portrait") << QRect(0, 32, 1024, 1334);
}

// On a screen too short for the whole window, the window opens as tall as
// its frame (a title bar's room left) fits the available area: every control
// and the whole plot show, and the waterfall shows its newest rows next to
// the plot, as many as there is room for; the oscilloscope fits its shorter
// page. On a taller screen the window is as designed.
void tst_form::windowFitsTheScreen()
{
    QFETCH(QRect, available);
    constexpr int titleBar = 40;
    Harness h;
    h.start();
    const QSize full = h.window.size();
    h.program.fitWindow(available);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));

    const int height = std::min(full.height(), available.height() - titleBar);
    QCOMPARE(h.window.size(), QSize(std::min(full.width(), available.width()), height));
    QVERIFY(available.contains(QRect(h.window.pos(), h.window.size() + QSize(0, titleBar))));
    const auto everyControlShows = [&] {
        for (const QWidget *w : h.window.centralWidget()->findChildren<QWidget *>())
            if (w->isVisibleTo(&h.window))
                QVERIFY2(QRect(QPoint(0, 0), h.window.size()).contains(inWindow(w)),
                         qPrintable(w->objectName() + " is cut off"));
    };
    everyControlShows();
    // The waterfall takes what its page has above the plot.
    const int rows = std::min(waterFallView::imageHeight, h.ui.waterFall->parentWidget()->height() - specView::plotHeight);
    QVERIFY(rows >= 100);
    QCOMPARE(h.ui.waterFall->size(), QSize(waterFallView::imageWidth, rows));
    QCOMPARE(h.ui.sView->size(), QSize(specView::plotWidth, specView::plotHeight));
    QCOMPARE(h.ui.waterFall->geometry().bottom() + 1, h.ui.sView->geometry().top());

    std::vector<float> line(fft::capacity);
    for (int n = 0; n < waterFallView::imageHeight; ++n) {
        for (int i = 0; i < int(line.size()); ++i)
            line[i] = float((i + 7 * n) % 101);
        h.ui.waterFall->wF(line.data(), 0, 0);
        h.ui.waterFall->repaint();
    }
    const QImage shown = h.ui.waterFall->grab().toImage();
    const QImage &fall = h.ui.waterFall->fall;
    int wrong = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < waterFallView::imageWidth; ++x)
            wrong += shown.pixel(x, y) != fall.pixel(x, waterFallView::imageHeight - rows + y);
    QVERIFY2(wrong == 0, qPrintable(QString("%1 pixels of the newest %2 rows differ").arg(wrong).arg(rows)));

    // Both channels at full scale, +1 above and -1 below: each trace lies
    // inside the view, at its band's edge squeezed to the view's height.
    h.ui.tabV->setCurrentIndex(1);
    everyControlShows();
    oscopeView *scope = h.ui.oScopeView;
    QVERIFY(scope->height() <= scope->parentWidget()->height());
    std::vector<float> block(fft::capacity);
    for (int frame = 0; frame < fft::capacity / 2; ++frame) {
        block[2 * frame] = 1.0f;
        block[2 * frame + 1] = -1.0f;
    }
    scope->pplot(block.data(), 200, 2, 1);
    const QImage traces = scope->grab().toImage();
    const double squeeze = std::min(1.0, scope->height() / double(oscopeView::designedHeight));
    for (const double level : {450.0, 50.0}) {
        const int y = int(scope->height() - level * squeeze);
        int green = 0;
        for (int dy = -1; dy <= 1; ++dy)
            green = std::max(green, qGreen(traces.pixel(oscopeView::columns / 2, std::clamp(y + dy, 0, scope->height() - 1))));
        QVERIFY2(green > 100, qPrintable(QString("no trace at y %1 of a scope %2 high").arg(y).arg(scope->height())));
    }
}

void tst_form::filterRanges_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("start");
    QTest::newRow("slideFc") << "slideFc" << 20 << 20000 << 2500;
    QTest::newRow("filterFc") << "filterFc" << 20 << 20000 << 2500;
    QTest::newRow("slideBp") << "slideBp" << 10 << 5000 << 100;
    QTest::newRow("filterBp") << "filterBp" << 10 << 5000 << 100;
}

void tst_form::filterRanges()
{
    QFETCH(QString, control);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, start);
    Harness h;
    QObject *o = h.window.findChild<QObject *>(control);
    QVERIFY(o);
    QCOMPARE(o->property("minimum").toInt(), minimum);
    QCOMPARE(o->property("maximum").toInt(), maximum);
    QCOMPARE(o->property("value").toInt(), start);
    // Out-of-range input is held inside the range, so a filter never sees 0
    // or a corner at or above half the sample rate.
    o->setProperty("value", 0);
    QCOMPARE(o->property("value").toInt(), minimum);
    o->setProperty("value", 22050);
    QCOMPARE(o->property("value").toInt(), maximum);
}

void tst_form::commandShortcuts_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::newRow("print") << "actionPrint" << QKeySequence(QKeySequence::Print);
    QTest::newRow("copy") << "actionCopy" << QKeySequence(QKeySequence::Copy);
    QTest::newRow("save image") << "actionSaveImage" << QKeySequence(QKeySequence::Save);
    QTest::newRow("export data") << "actionExportData" << QKeySequence(Qt::CTRL | Qt::Key_E);
    QTest::newRow("inspect audio file") << "actionGetFile" << QKeySequence(QKeySequence::Open);
    // QKeySequence::Quit of the Linux desktops; the offscreen platform has none.
    QTest::newRow("quit") << "actionQuit" << QKeySequence(Qt::CTRL | Qt::Key_Q);
    QTest::newRow("web page") << "actionLaunchWebSite" << QKeySequence();
    QTest::newRow("find peak") << "actionFindPeak" << QKeySequence(Qt::Key_P);
}

void tst_form::commandShortcuts()
{
    QFETCH(QString, action);
    QFETCH(QKeySequence, shortcut);
    Harness h;
    auto *a = h.window.findChild<QAction *>(action);
    QVERIFY(a);
    QCOMPARE(a->shortcut(), shortcut);
    QVERIFY(!a->text().isEmpty());
    // Every command sits in one of the window's menus.
    QVERIFY(!a->associatedObjects().isEmpty());
}

// The audio and pass threads never read a widget: each control they depend on
// is mirrored into an atomic copy whenever it changes, whoever changes it.
void tst_form::controlStatesFollowControls_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("fftChann") << "fftChann" << 1 << 1;
    QTest::newRow("audioChannel") << "audioChannel" << 2 << 2;
    QTest::newRow("msDiv") << "msDiv" << 2 << 2;
    QTest::newRow("filterType") << "filterType" << 2 << 2;
    QTest::newRow("plotType") << "plotType" << 1 << 1;
    QTest::newRow("averageSamples") << "averageSamples" << 3 << 3;
    QTest::newRow("windowF") << "windowF" << 3 << 3;
    QTest::newRow("paused") << "paused" << 1 << 1;
    QTest::newRow("updateSpeed") << "updateSpeed" << 1 << 1;
    QTest::newRow("markerOut") << "markerOut" << 1 << 1;
    QTest::newRow("tab Oscilloscope: WaterFall copy") << "tabV" << 1 << 0;
}

void tst_form::controlStatesFollowControls()
{
    QFETCH(QString, control);
    QFETCH(int, value);
    QFETCH(int, expected);
    Harness h;
    fft &c = *h.controller;
    const std::map<QString, std::function<int()>> copies = {
        {"fftChann", [&] { return c.fftChannIndex.load(); }},
        {"audioChannel", [&] { return c.audioChannelIndex.load(); }},
        {"msDiv", [&] { return c.msDivIndex.load(); }},
        {"filterType", [&] { return c.filterTypeIndex.load(); }},
        {"plotType", [&] { return c.plotTypeIndex.load(); }},
        {"averageSamples", [&] { return c.averageSamplesIndex.load(); }},
        {"windowF", [&] { return c.windowFunction.load(); }},
        {"paused", [&] { return int(c.pausedOn.load()); }},
        {"updateSpeed", [&] { return int(c.updateSpeedOn.load()); }},
        {"markerOut", [&] { return int(c.markerOutOn.load()); }},
        {"tabV", [&] { return int(c.waterFallShown.load()); }},
    };
    QObject *o = h.window.findChild<QObject *>(control);
    QVERIFY(o);
    if (auto *popup = qobject_cast<QComboBox *>(o))
        popup->setCurrentIndex(value);
    else if (auto *button = qobject_cast<QAbstractButton *>(o))
        button->setChecked(value != 0);
    else
        qobject_cast<QTabWidget *>(o)->setCurrentIndex(value);
    QCOMPARE(copies.at(control)(), expected);
    if (control == "tabV")
        QVERIFY(c.oscilloscopeShown);
}

namespace {

// Counts the wheel events that reach a widget.
class WheelCounter : public QObject {
public:
    int wheels = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        wheels += event->type() == QEvent::Wheel;
        return QObject::eventFilter(watched, event);
    }
};

// The value a wheel would change: a pop-up's selection, a slider's or a
// number field's value.
QVariant controlValue(const QWidget *control)
{
    return control->property(qobject_cast<const QComboBox *>(control) ? "currentIndex" : "value");
}

} // namespace

void tst_form::popupsShowTheirItems_data()
{
    QTest::addColumn<QString>("popup");
    Harness h;
    for (const QComboBox *popup : h.window.findChildren<QComboBox *>())
        QTest::newRow(popup->objectName().toLatin1()) << popup->objectName();
}

// Each item's text fits the box whichever is selected: "Blackman-Harris 3"
// and "Blackman-Harris 4" must not both read "Blackman-Harri".
void tst_form::popupsShowTheirItems()
{
    QFETCH(QString, popup);
    // Source descriptions as a server gives them, one of them long.
    FakeAudioDevice devices({{7, "Monitor of Built-in Audio Digital Stereo (HDMI)", 2}, {8, "Microphone", 1}});
    Harness h(&devices);
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));
    auto *box = h.window.findChild<QComboBox *>(popup);
    QVERIFY(box && box->count() >= 2);
    // Where the box draws the selected item's text (the style draws it one
    // pixel inside that field at either end).
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.frame = box->hasFrame();
    option.subControls = QStyle::SC_All;
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
    for (int i = 0; i < box->count(); ++i) {
        const int needed = box->fontMetrics().horizontalAdvance(box->itemText(i));
        QVERIFY2(needed <= field.width() - 2, qPrintable(QString("\"%1\" needs %2 pixels, the box shows %3")
                                                            .arg(box->itemText(i)).arg(needed).arg(field.width() - 2)));
    }
}

// Every pop-up, slider and number field of the form (not the scroll bars of
// a pop-up's list, which is a window of its own).
void tst_form::wheelActsOnlyWithFocus_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("focused");
    Harness h;
    for (const QWidget *w : h.window.findChildren<QWidget *>()) {
        if (w->window() != &h.window
            || (!qobject_cast<const QComboBox *>(w) && !qobject_cast<const QAbstractSlider *>(w)
                && !qobject_cast<const QAbstractSpinBox *>(w)))
            continue;
        const QByteArray name = w->objectName().toLatin1();
        QTest::addRow("%s, not focused", name.constData()) << QString(name) << false;
        QTest::addRow("%s, focused", name.constData()) << QString(name) << true;
    }
}

// A wheel turned over a control changes it only once the control has been
// chosen (clicked or tabbed to); otherwise it goes on to the control's
// parent, and a pointer passing over the Device pop-up on its way to the
// plot no longer switches the input.
void tst_form::wheelActsOnlyWithFocus()
{
    QFETCH(QString, control);
    QFETCH(bool, focused);
    // Absolute levels: the volume slider is enabled.
    storeSettings(3, 0, 1);
    Harness h;
    h.start();
    h.window.show();
    h.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&h.window, deadline));
    auto *w = h.window.findChild<QWidget *>(control);
    QVERIFY(w && w->isEnabled());
    // A control of a tab's page is turned with its page shown, the focus on
    // the tabs that showed it.
    for (int page = 0; page < h.ui.tabV->count(); ++page)
        if (h.ui.tabV->widget(page)->isAncestorOf(w)) {
            h.ui.tabV->setCurrentIndex(page);
            h.ui.tabV->setFocus();
        }
    QVERIFY2(h.ui.tabV->currentWidget()->isAncestorOf(w) || !h.ui.tabV->isAncestorOf(w), "the control is on screen");
    // Room to move either way: the first item of a pop-up (the wheel turned
    // towards the user selects the next), the middle of a range.
    if (qobject_cast<QComboBox *>(w)) {
        QVERIFY(static_cast<QComboBox *>(w)->count() >= 2);
        static_cast<QComboBox *>(w)->setCurrentIndex(0);
    } else {
        w->setProperty("value", (w->property("minimum").toDouble() + w->property("maximum").toDouble()) / 2);
    }
    if (focused)
        w->setFocus();
    QCOMPARE(w->hasFocus(), focused);
    const QVariant before = controlValue(w);
    WheelCounter parentWheels;
    w->parentWidget()->installEventFilter(&parentWheels);

    // As the window system delivers it: to the widget under the pointer,
    // the control or a part of it (a number field's text).
    const QPoint inWindow = w->mapTo(&h.window, w->rect().center());
    QWidget *under = h.window.childAt(inWindow);
    QVERIFY(under == w || w->isAncestorOf(under));
    const QPoint position = under->mapFrom(&h.window, inWindow);
    QWheelEvent wheel(position, under->mapToGlobal(position), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(under, &wheel);

    QCOMPARE(controlValue(w) != before, focused);
    QCOMPARE(parentWheels.wheels, focused ? 0 : 1);
    // Nor does the wheel give the control the focus.
    QCOMPARE(w->hasFocus(), focused);
}

// Records the addresses the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl &url) { opened << url; }

public:
    QList<QUrl> opened;
};

// The texts of the message boxes shown while `act` runs, each closed at once.
QStringList messagesDuring(const std::function<void()> &act)
{
    QStringList shown;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown << box->text();
            box->done(0);
        }
    });
    poll.start();
    act();
    return shown;
}

// By default the command opens the README installed with the program, so it
// works offline; this test program runs from the build tree, where nothing
// is installed, and still gets a README that exists.
void tst_form::webPageCommand()
{
    Harness h;
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QVERIFY(h.ui.actionLaunchWebSite->isEnabled());
    const QStringList messages = messagesDuring([&] { h.ui.actionLaunchWebSite->trigger(); });
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(messages, QStringList());
    QCOMPARE(catcher.opened.size(), 1);
    const QUrl page = catcher.opened.front();
    QVERIFY(page.isLocalFile());
    QVERIFY(page.path().endsWith("/README.md"));
    QVERIFY2(QFileInfo(page.toLocalFile()).isFile(), qPrintable(page.toString()));
}

void tst_form::webPageFailureIsShown_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<bool>("browser");
    QTest::addColumn<QString>("message"); // empty: none
    QTest::newRow("file and browser") << true << true << "";
    QTest::newRow("missing file") << false << true << "the file does not exist";
    // The offscreen platform has no desktop services: a launcher that fails.
    QTest::newRow("launcher fails") << true << false << "no program on this desktop could show it";
}

// A page that cannot be opened is reported in a message box that names it.
void tst_form::webPageFailureIsShown()
{
    QFETCH(bool, fileExists);
    QFETCH(bool, browser);
    QFETCH(QString, message);
    if (!browser && QGuiApplication::platformName() != "offscreen")
        QSKIP("needs a platform without desktop services");
    QTemporaryDir dir;
    const QString file = dir.filePath("page.html");
    if (fileExists)
        QVERIFY(writeBytes(file, "<p>Tonvista</p>"));
    Harness h;
    UrlCatcher catcher;
    if (browser)
        QDesktopServices::setUrlHandler("file", &catcher, "open");
    const QStringList messages = messagesDuring([&] { h.controller->openWebPage(QUrl::fromLocalFile(file)); });
    QDesktopServices::unsetUrlHandler("file");
    if (message.isEmpty()) {
        QCOMPARE(messages, QStringList());
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(file)});
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.front().contains("“" + file + "”"), qPrintable(messages.front()));
        QVERIFY2(messages.front().contains(message), qPrintable(messages.front()));
        QCOMPARE(catcher.opened, QList<QUrl>());
    }
}

QTEST_MAIN(tst_form)
#include "tst_form.moc"
